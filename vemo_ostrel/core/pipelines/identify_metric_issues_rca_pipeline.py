"""Root-cause search for metric issues: trees over the validation rows find where a metric leaves its interval."""
from __future__ import annotations

import math
from logging import Logger
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import pandas as pd

from vemo_ostrel.core.algorithms import VemoMetricDecisionTreeDataset, VemoMetricDecisionTreePandas
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset
from vemo_ostrel.core.datasets.backend import DataBackend
from vemo_ostrel.core.datasets.bias_dataset import BiasDataset
from vemo_ostrel.core.issues import IssueAggregate
from vemo_ostrel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from vemo_ostrel.core.metrics.bias import BIAS_METRICS_REGISTRY
from vemo_ostrel.core.models import Model
from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import pipeline_store
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.pipeline_steps.utils import update_segments
from vemo_ostrel.core.pipelines.step import Step

_BIAS_LABELS = ("positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged")


class AbstractMetricsSegmentsStep(Step):
    def __init__(
        self,
        model: Model,
        dataset: AbstractDataset,
        bias_params: Optional[BiasParams] = None,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Optional[Mapping] = None,
        metric_filter: Optional[List[str]] = None,
        metrics_list: Optional[List[Callable]] = None,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        if dataset is None:
            raise ValueError(f"A {type(self).__name__} object needs a Dataset object to read data from.")
        if ignore_upper and ignore_lower:
            raise ValueError("Both thresholds cannot be ignored.")
        self.model = model
        self.dataset = dataset
        self.bias_params = bias_params
        self.group_threshold = min_segment_size
        self.max_tree_depth = max_tree_depth
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.threshold_lookup = threshold_lookup
        self.ignore_upper = ignore_upper
        self.ignore_lower = ignore_lower
        self.encoders = encoders
        self.metric_filter = metric_filter
        self.metrics_list = metrics_list
        self.use_metric_diff = use_metric_diff
        self.find_most_granular = find_most_granular
        self.split_on_features = split_on_features

    def execute(self, log: Logger, pipeline: Pipeline) -> None:
        dataset = self.dataset
        pipeline.add_tag("MetricsSegmentsStep - find metrics below or below a threshold")
        continuous = sorted(dataset.continuous_features)
        categorical = sorted(set(dataset.feature_names) & set(dataset.categorical_features))
        sides = [m for m, ignored in ((False, self.ignore_lower), (True, self.ignore_upper)) if not ignored]

        seg_index = 0
        existing_segments: Dict[str, int] = {}
        for metric in self.metrics_list or []:
            name = metric.__name__
            if self.metric_filter is not None and name not in self.metric_filter:
                continue
            log.info("Metric = " + name)
            interval = self.threshold_interval
            if self.threshold_lookup is not None and name in self.threshold_lookup:
                interval = self.threshold_lookup[name]
            for maximize in sides:
                suffix = "above_threshold" if maximize else "below_threshold"
                threshold = interval[1] if maximize else interval[0]
                log.info(f"Searching for segments {'above' if maximize else 'below'} the threshold {threshold}")
                tree = self._tree(metric, maximize, threshold, categorical, continuous)
                tree.build_decision_tree()
                critical_segments = tree.get_segments()
                all_segments = tree.get_all_segments(include_segments_below_min=True)

                segment_masks: Dict[int, Any] = {}
                segment_business_rules: Dict[int, str] = {}
                for rule, summary in all_segments.items():
                    if rule not in existing_segments:
                        existing_segments[rule] = seg_index
                        seg_index += 1
                    number = existing_segments[rule]
                    segment_masks[number] = summary
                    segment_business_rules[number] = rule

                issue_name = f"{name}_RCA_{suffix}"
                aggregate = IssueAggregate(name=issue_name, metric=metric)
                aggregate.threshold = interval
                pipeline.add_aggregate_issue(aggregate)
                update_segments(
                    segment_masks=segment_masks, segment_business_rules=segment_business_rules,
                    all_segments=all_segments, critical_segments=critical_segments, pipeline=pipeline,
                    issue_name=issue_name, athreshold_interval=interval, metric=metric, issue_aggregate=aggregate,
                )

    def _tree(self, metric: Callable, maximize: bool, threshold: float, categorical: List[str],
              continuous: List[str]):
        dataset = self.dataset
        # a bias metric without group settings would fail deep inside the tree; say what is missing here
        if self.use_metric_diff and self.bias_params is None:
            raise ValueError(f"{type(self).__name__} scores bias metrics and needs bias_params "
                             "(protected attribute, groups and outcome labels); none were given.")
        if dataset.data_backend == DataBackend.PANDAS:
            labels = {key: getattr(self.bias_params, key, None) for key in _BIAS_LABELS}
            config: Dict[str, Any] = dict(
                categorical=categorical, continuous=continuous, threshold=threshold,
                min_samples=self.group_threshold, model=self.model, metric=metric, maximize=maximize,
                max_tree_depth=self.max_tree_depth, max_depth=self.max_tree_depth,
                protected=dataset.protected_validation.to_numpy() if isinstance(dataset, BiasDataset) else None,
                find_most_granular=self.find_most_granular, split_on_features=self.split_on_features,
                use_metric_diff=self.use_metric_diff, **labels,
            )
            if self.encoders is not None:
                config["encoders"] = self.encoders
            x = pd.DataFrame(dataset.features_validation, columns=dataset.feature_names)
            y = pd.DataFrame({dataset.target_name: dataset.target_validation.to_numpy()})
            if self.model is None and dataset.has_predictions:
                config["predictions"] = dataset.prediction_validation.to_numpy()
            return VemoMetricDecisionTreePandas(x=x, y=y, **config)
        extra_args = {"encoders": self.encoders} if self.encoders is not None else {}
        return VemoMetricDecisionTreeDataset(
            x=dataset, model=self.model, metric=metric, maximize=maximize, threshold=threshold,
            min_samples=self.group_threshold, max_depth=self.max_tree_depth, use_metric_diff=self.use_metric_diff,
            find_most_granular=self.find_most_granular, bias_params=self.bias_params,
            split_on_features=self.split_on_features, **extra_args,
        )


class _FamilySegmentsStep(AbstractMetricsSegmentsStep):
    """A segment search over one registry of metrics, scored plainly or as a group difference."""

    METRICS: list = []
    USE_METRIC_DIFF = False

    def __init__(self, model: Model, dataset: AbstractDataset, bias_params: Optional[BiasParams] = None,
                 min_segment_size: Optional[int] = None, max_tree_depth: int = 5, threshold_lower: float = 0.5,
                 threshold_upper: float = 1.0, threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
                 ignore_upper=False, ignore_lower=False, encoders: Optional[Mapping] = None,
                 metric_filter: Optional[List[str]] = None, find_most_granular: bool = False,
                 split_on_features: Optional[Sequence[str]] = None, **kwargs: Any):
        super().__init__(
            model=model, dataset=dataset, bias_params=bias_params, min_segment_size=min_segment_size,
            max_tree_depth=max_tree_depth, threshold_lower=threshold_lower, threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup, ignore_upper=ignore_upper, ignore_lower=ignore_lower,
            encoders=encoders, metric_filter=metric_filter, metrics_list=self.METRICS,
            use_metric_diff=self.USE_METRIC_DIFF, find_most_granular=find_most_granular,
            split_on_features=split_on_features,
        )


class AccuracyMetricsSegmentsStep(_FamilySegmentsStep):
    """Step for finding segments with low accuracy metric values"""

    METRICS = ACCURACY_METRICS_REGISTRY


class BiasMetricsSegmentsStep(_FamilySegmentsStep):
    """Step for finding segments with low bias metric values"""

    METRICS = BIAS_METRICS_REGISTRY
    USE_METRIC_DIFF = True


class _MetricIssuesRCA(Pipeline):
    STEP_CLASS: type = AbstractMetricsSegmentsStep

    def __init__(self, pipeline: Optional[Pipeline] = None, model: Optional[Model] = None, store=None,
                 dataset: Optional[AbstractDataset] = None, bias_params: Optional[BiasParams] = None,
                 threshold_lower: float = 0.5, threshold_upper: float = 1.0, ignore_lower_threshold: bool = False,
                 ignore_upper_threshold: bool = True,
                 threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
                 min_segment_size: Optional[int] = None, encoders: Optional[Mapping] = None,
                 metric_filter: Optional[List[str]] = None, find_most_granular: bool = False,
                 split_on_features: Optional[List[str]] = None, **kwargs: Any):
        self.model = model
        self.dataset = dataset
        self.bias_params = bias_params
        if min_segment_size is None:
            if dataset is None:
                raise ValueError(f"{type(self).__name__} needs a dataset to size its smallest segment; "
                                 "give a dataset or min_segment_size.")
            min_segment_size = float(math.ceil(dataset.number_of_validation_samples * 0.02))
        self.min_segment_size = min_segment_size
        steps = [self.STEP_CLASS(
            model=model, dataset=dataset, bias_params=bias_params, min_segment_size=min_segment_size,
            threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
            metric_filter=metric_filter, find_most_granular=find_most_granular, split_on_features=split_on_features,
        )]
        store = pipeline_store(pipeline, store)
        if dataset is not None:
            store.dataset = dataset
            store.bias_params = bias_params
        store.model = model
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)


class IdentifyAccuracyMetricIssuesRCA(_MetricIssuesRCA):
    """Pipeline automatically finds segments in the data with accuracy metric
      values under a given threshold.
    """

    TYPE = "accuracy-metrics-issue"
    STEP_CLASS = AccuracyMetricsSegmentsStep


class IdentifyBiasMetricIssuesRCA(_MetricIssuesRCA):
    """Pipeline automatically finds segments in the data with bias metric values under
    a given threshold.
    """

    TYPE = "bias-metrics-issue"
    STEP_CLASS = BiasMetricsSegmentsStep
