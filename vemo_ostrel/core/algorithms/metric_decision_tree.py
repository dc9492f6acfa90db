from typing import Any, Callable, List, Optional, Sequence

import numpy as np
import pandas as pd

from vemo_ostrel.core._numeric_columns import array_columns
from vemo_ostrel.core.algorithms import _native_splits
from vemo_ostrel.core.algorithms.abstract_decision_tree import TreeNode, VemoBaseDecisionTree, node_cache
from vemo_ostrel.core.metrics.accuracy import accuracy
from vemo_ostrel.core.metrics.metrics import metric_diff
from vemo_ostrel.core.models import Model

_GROUP_KEYS = ("positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged")


class VemoMetricDecisionTree(VemoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        metric: Callable = accuracy,
        model: Optional[Model] = None,
        predictions: Optional[List] = None,
        protected: Optional[List] = None,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        if len(y) != len(x):
            # the target is read by the rows of x: a shorter or longer one would pair rows wrongly
            raise ValueError(f"y must hold one value per row of x ({len(x)}), got {len(y)}")
        super().__init__(x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold,
                         min_samples=min_samples, max_depth=max_depth, maximize=maximize,
                         find_most_granular=find_most_granular, split_on_features=split_on_features, **kwargs)
        self.protected = protected
        self.metric = metric
        self.model = model
        self.predictions = predictions
        self.use_metric_diff = use_metric_diff
        if model is None and predictions is None:
            raise ValueError("No model or model predictions provided in the config.")
        if predictions is None:
            # the frame itself: a user's own pipeline picks and encodes its columns by name; no rows
            # (an empty split): nothing to predict, and a fitted model may refuse an empty input
            predictions = model.predict(x) if len(x) else np.zeros(0)
        # indexed by row positions later: an array, whatever sequence was handed in
        self.predictions = np.asarray(predictions)
        n = self.number_of_samples
        if self.predictions.ndim != 1 or len(self.predictions) != n:
            raise ValueError(f"predictions must hold one value per row of x ({n}), got shape "
                             f"{self.predictions.shape}")
        if protected is not None and len(protected) != n:
            raise ValueError(f"protected must hold one value per row of x ({n}), got {len(protected)}")

    @node_cache()
    def get_predictions(self, anode: TreeNode):
        if self.predictions is None:
            return None
        return self.predictions[anode.x_int_mask]

    @node_cache()
    def get_protected(self, anode: TreeNode) -> np.ndarray:
        return np.asarray(self.protected)[anode.x_int_mask]

    @node_cache()
    def get_target(self, anode: TreeNode) -> np.ndarray:
        return self.get_y_masked(anode)[:, 0]

    def calculate_score(self, anode: TreeNode) -> Any:
        return self._score_masked_segment(anode)

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        left, right = self._split_sides(anode, split_feature, split_function, split_value)
        num_lhs, num_rhs = int(np.sum(left)), int(np.sum(right))
        if num_lhs < 2 or num_rhs < 2:
            return None
        left_score = self._score_masked_segment(anode, left)
        right_score = self._score_masked_segment(anode, right)
        return self._combine_sides(split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                                   right_score)

    def _split_log_lines(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                         right_score) -> List[str]:
        condition = f"{split_feature} {split_symbol} {split_value}"
        return [
            f"{condition} = {num_lhs} members not {condition} = {num_rhs} members",
            f"Score where {condition} is {left_score}",
            f"Score where not ({condition} is {right_score}",
        ]

    def _score_masked_segment(self, anode: TreeNode, masked_segment: Optional[List[bool]] = None) -> float:
        inputs = {
            "data": self.x[anode.x_int_mask],
            "pred": self.get_predictions(anode),
            "label": self.get_target(anode),
        }
        if self.protected is not None:
            inputs["protected"] = self.get_protected(anode)
        if masked_segment is not None:
            inputs = {key: value[masked_segment] for key, value in inputs.items()}
        for key in _GROUP_KEYS:
            if key in self.config:
                inputs[key] = self.config[key]
        # the rows stay an array (handlers are chosen by its type); a metric that cannot take a column
        # names it by its feature name all the same
        with array_columns(self.x_columns):
            if self.use_metric_diff:
                return metric_diff(metric=self.metric, **inputs)[self.metric.__name__]
            return self.metric(**inputs).value

    def _kernel_split_scores(self, anode, plans):
        return _native_splits.metric_side_scores(self, anode, plans)

    def get_title(self) -> str:
        return f"{self.metric.__name__} metric RCA Decision Tree"
