import uuid
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from vemo_ostrel.core.algorithms.abstract_dataset_decision_tree import (
    SplitMode,
    TreeNode,
    VemoBaseDecisionTree,
    side_conditions,
)
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.calculation_handlers import get_calculation_handler
from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vemo_ostrel.core.datasets.bias_dataset import BiasDataset
from vemo_ostrel.core.metrics.accuracy import accuracy
from vemo_ostrel.core.metrics.metrics import metric_diff
from vemo_ostrel.core.models import Model


def _column_label(predicted: Any) -> Any:
    """The prediction column a cache answers with: its name, or the named column itself."""
    return predicted if isinstance(predicted, str) else getattr(predicted, "name", None)


class VemoMetricDecisionTree(VemoBaseDecisionTree):
    def __init__(
        self,
        x: AbstractDataset,
        model: Optional[Model],
        metric: Callable = accuracy,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        bias_params: Optional[BiasParams] = None,
        **kwargs,
    ):
        super().__init__(x=x, threshold=threshold, min_samples=min_samples, max_depth=max_depth, maximize=maximize,
                         find_most_granular=find_most_granular, split_on_features=split_on_features,
                         dataset_segment=DatasetSegment.VALIDATION, cont_split_mode=SplitMode.PERCENTILES, **kwargs)
        self.x = x
        self.metric = metric
        self.model = model
        self.use_metric_diff = use_metric_diff
        self.bias_params = bias_params
        for key in ("positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"):
            setattr(self, key, None if bias_params is None else getattr(bias_params, key))
        self.protected = x.get_protected_metric_calculation_params() if isinstance(x, BiasDataset) else None
        if x.number_of_validation_samples == 0:
            raise ValueError("The dataset has no validation data.")
        data, predictions, target, exclude = x.get_metric_calculation_params()
        self.handler = get_calculation_handler("predictions", type(x.features_validation))
        self.pred_label = "prediction_" + str(uuid.uuid4())
        if self.handler is not None and model is not None:
            self.pred_data, self.pred_label = self.handler(model, data, prediction_label=self.pred_label,
                                                           target_label=target, exclude_labels=exclude)
        elif self.handler is not None:
            if not x.has_predictions:
                raise ValueError("No model given and the dataset holds no predictions to score.")
            self.pred_data, self.pred_label = data, predictions
        else:
            if model is None:
                raise ValueError("No model given to predict the validation rows.")
            pred_data = data.copy()
            pred_data[x.target_name] = target
            pred_data[self.pred_label] = model.predict(x.features_validation)
            if isinstance(x, BiasDataset):
                pred_data[x.protected_name] = self.protected
            self.pred_data = pred_data
        x.cache_predictions(self.pred_data, self.pred_label, "")
        # back-ends that score many conditions in one pass; counts and scores of the current node's splits
        self.batch_scorer = get_calculation_handler("metric_scores", type(self.pred_data))
        self._prepared: Dict[str, Tuple[int, Any]] = {}

    def calculate_score(self, anode: TreeNode) -> Any:
        return self.score_condition(anode.x_mask)

    def score_split(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> Any:
        return self._score_sides(anode, split_value, split_feature, split_symbol)

    def prepare_splits(self, anode: TreeNode, splits: List[Tuple[str, str, Any]]) -> None:
        self._prepared = {}
        cache = self._own_cache() if self.batch_scorer is not None else None
        if cache is None or not splits:
            return
        conditions = [side for split in splits for side in side_conditions(anode.x_mask, *split)]
        batch = self.batch_scorer(
            metric=self.metric, data=cache.get_data(""), pred=cache.get_predicted(""), label=cache.get_target(""),
            conditions=conditions, use_metric_diff=self.use_metric_diff, protected=cache.get_protected(""),
            privileged=self.privileged, unprivileged=self.unprivileged,
            positive_outcome_label=self.positive_outcome_label, negative_outcome_label=self.negative_outcome_label)
        if batch is not None:
            self._prepared = dict(zip(conditions, zip(*batch)))

    def side_count(self, anode: TreeNode, condition: str) -> int:
        if condition in self._prepared:
            return self._prepared[condition][0]
        return super().side_count(anode, condition)

    def _own_cache(self) -> Optional[PredictionCache]:
        """The dataset's prediction cache, holding this tree's predictions: a dataset keeps one cache,
        so another tree built on it since is undone here instead of scoring that tree's predictions."""
        cache = self.x.get_predictions_cache()
        if cache is not None and _column_label(cache.get_predicted("")) != self.pred_label:
            self.x.cache_predictions(self.pred_data, self.pred_label, "")
            cache = self.x.get_predictions_cache()
        return cache

    def score_from_cache(self, predictions_cache: PredictionCache, condition: str = "") -> Any:
        if self.handler is not None:
            data = predictions_cache.get_data(condition=condition)
        else:
            data = self.x.get_metric_calculation_params(mask=condition)[0]
        return self._metric_value(data, predictions_cache.get_predicted(condition),
                                  predictions_cache.get_target(condition), predictions_cache.get_protected(condition))

    def score_condition(self, condition: str) -> Any:
        if condition in self._prepared:
            return self._prepared[condition][1]
        cache = self._own_cache()
        if cache is not None:
            return self.score_from_cache(cache, condition)
        protected = self.x.get_protected_metric_calculation_params(condition) if isinstance(self.x, BiasDataset) \
            else None
        data, _, target, exclude = self.x.get_metric_calculation_params(condition)
        if self.handler is not None:
            data, predictions = self.handler(self.model, data, prediction_label=self.pred_label, target_label=target,
                                             exclude_labels=exclude)
        else:
            predictions = self.model.predict(data)
        return self._metric_value(data, predictions, target, protected)

    def _metric_value(self, data, pred, label, protected) -> Any:
        inputs = dict(data=data, pred=pred, label=label, positive_outcome_label=self.positive_outcome_label,
                      negative_outcome_label=self.negative_outcome_label, protected=protected,
                      privileged=self.privileged, unprivileged=self.unprivileged)
        if self.use_metric_diff:
            return metric_diff(metric=self.metric, **inputs)[self.metric.__name__]
        return self.metric(**inputs).value

    def _side_lines(self, text: str, left: Optional[Tuple[Any, str]], right: Optional[Tuple[Any, str]]) -> List[str]:
        lines = []
        if left is not None:
            lines.append(f"Score where {text} is {left[0]}")
        if right is not None:
            lines.append(f"Score where not ({text} is {right[0]}")
        return lines

    def get_title(self) -> str:
        return f"{self.metric.__name__} metric RCA Decision Tree"
