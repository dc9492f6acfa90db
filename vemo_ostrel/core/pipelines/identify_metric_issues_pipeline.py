"""Whole-dataset metric scans: compute the accuracy or bias metrics of the validation rows and test their intervals."""
from __future__ import annotations

import uuid
from logging import Logger
from typing import Any, Callable, List, Mapping, Optional, Tuple

import pandas as pd

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.calculation_handlers import get_calculation_handler
from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset
from vemo_ostrel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from vemo_ostrel.core.metrics.bias import BIAS_METRICS_REGISTRY
from vemo_ostrel.core.metrics.metrics import metric_diff
from vemo_ostrel.core.models import BaseModel
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.pipeline_steps.scan_metric_steps import ThresholdMetricTest
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.pipelines.steps import FitModelStep, _required_bias_params
from vemo_ostrel.core.store import Store

_LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)


class TestMetricIssue(ThresholdMetricTest):
    __test__ = False  # a pipeline step, not a test class

    def __init__(self, threshold_interval: Tuple[float, float], threshold_lookup: Optional[Mapping] = None,
                 metrics_list: Optional[List[Callable]] = None, ignore_lower_threshold: bool = False,
                 ignore_upper_threshold: bool = False):
        super().__init__(threshold_interval, threshold_lookup, metrics_list, ignore_lower_threshold,
                         ignore_upper_threshold)


class _CalculateMetrics(Step):
    REGISTRY: list = []
    FAMILY = ""

    def _keep(self, x, pred, label, bias_params, metric_filter, exclude_features, gap: str) -> None:
        self.bias_params = bias_params
        self.metric_filter = metric_filter
        self.exclude_features = [] if exclude_features is None else exclude_features
        if x is None:
            raise ValueError(f"Input feature(s) need to be specified in order to calculate {self.FAMILY} metrics.")
        if label is None:
            raise ValueError(f"Output labels/values need to be specified in order to{gap}calculate {self.FAMILY} "
                             "metrics.")

    def _predict(self, pipeline: Pipeline) -> None:
        if self.pred is not None:
            return
        handler = get_calculation_handler("predictions", type(self.x))
        if handler is not None:
            self.pred = "predictions_" + str(uuid.uuid4())
            self.x, self.pred = handler(pipeline.model, self.x, prediction_label=self.pred, target_label=self.label,
                                        exclude_labels=self.exclude_features)
        else:
            self.pred = pipeline.model.predict(self.x)

    def _selected(self) -> list:
        if self.metric_filter is None:
            return self.REGISTRY
        return [metric for metric in self.REGISTRY if metric.__name__ in self.metric_filter]

    def _value(self, metric: Callable, bias_params: BiasParams) -> float:
        raise NotImplementedError

    def execute(self, log: Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        self._predict(pipeline)
        self.metrics = self._selected()
        values = {}
        for metric in self.metrics:
            bias_params = _required_bias_params(self.bias_params)
            values[metric.__name__] = self._value(metric, bias_params)
        pipeline.store.metrics = values
        log.info(f"Computed {self.FAMILY} metrics for the dataset {pipeline.store.metrics}")


class CalculateAccuracyMetrics(_CalculateMetrics):
    REGISTRY = ACCURACY_METRICS_REGISTRY
    FAMILY = "accuracy"

    def __init__(self, metric_filter: Optional[List[str]] = None, x=None, pred=None, label=None,
                 exclude_features: Optional[List[str]] = None, bias_params: Optional[BiasParams] = None):
        self.x, self.pred, self.label = x, pred, label
        self._keep(x, pred, label, bias_params, metric_filter, exclude_features, "  ")

    def _value(self, metric: Callable, bias_params: BiasParams) -> float:
        return metric(data=self.x, pred=self.pred, label=self.label,
                      positive_outcome_label=bias_params.positive_outcome_label,
                      negative_outcome_label=bias_params.negative_outcome_label,
                      protected=None, privileged=None, unprivileged=None).value


class CalculateBiasMetrics(_CalculateMetrics):
    REGISTRY = BIAS_METRICS_REGISTRY
    FAMILY = "bias"

    def __init__(self, metric_filter: Optional[List[str]] = None, x=None, pred=None, label=None, protected=None,
                 exclude_features: Optional[List[str]] = None, bias_params: Optional[BiasParams] = None):
        self.x, self.pred, self.label, self.protected = x, pred, label, protected
        self._keep(x, pred, label, bias_params, metric_filter, exclude_features, " ")

    def _value(self, metric: Callable, bias_params: BiasParams) -> float:
        diff = metric_diff(metric=metric, data=self.x, pred=self.pred, label=self.label,
                           positive_outcome_label=bias_params.positive_outcome_label,
                           negative_outcome_label=bias_params.negative_outcome_label, protected=self.protected,
                           privileged=bias_params.privileged, unprivileged=bias_params.unprivileged)
        return abs(diff[metric.__name__])


class _MetricsScanPipeline(Pipeline):
    """The Data Pipeline"""

    TAG = ""
    REGISTRY: list = []
    GAP = " "

    def __init__(self, dataset: Optional[AbstractDataset] = None, model: Optional[BaseModel] = None,
                 refit: bool = False, bias_params: Optional[BiasParams] = None, threshold_lower: float = 0.5,
                 threshold_upper: float = 1.0, ignore_lower_threshold: bool = True,
                 ignore_upper_threshold: bool = False, metric_filter: Optional[List[str]] = None,
                 threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None, **kwargs: Any):
        self._check_settings(dataset, ignore_lower_threshold, ignore_upper_threshold)
        self.model = model
        self.metric_filter = metric_filter
        store = Store()
        self.threshold_lookup = threshold_lookup
        store.dataset = dataset
        store.bias_params = bias_params
        self.refit = refit
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold
        store.model = model
        super().__init__(store=store, **kwargs)
        self.add_tag(self.TAG)
        if model is not None and getattr(model, "model_fitted", None) is not None:
            self.log.warning(_LEAK_WARNING)
        # without bias settings there is no protected column to miss
        if bias_params is not None and bias_params.protected not in dataset.feature_names:
            g = self.GAP
            self.log.warning(
                "Vemo removed the column encoding the protected attribute values from the dataset. The models are "
                f"fitted{g}and metrics are computed on a dataset without the protected attribute column. The "
                f"protected attribute values can be found in the{g}protected_train or protected_valid fields of each "
                "dataset"
            )

    def _check_settings(self, dataset, ignore_lower_threshold: bool, ignore_upper_threshold: bool) -> None:
        if ignore_lower_threshold and ignore_upper_threshold:
            raise ValueError("Both the upper and lower threshold cannot be ignored.")
        if dataset is None:
            raise ValueError(f"A {type(self).__name__} object needs a Dataset object to read data from.")

    def _metric_step(self, dataset, x, pred, label, exclude) -> Step:
        raise NotImplementedError

    def init_steps(self) -> None:
        if self.steps:
            return
        dataset = self.store.dataset
        x, pred, label, exclude = dataset.get_metric_calculation_params()
        metric_step = self._metric_step(dataset, x, pred, label, exclude)
        steps: List[Step] = []
        if self.model is not None and pred is None:
            steps.append(FitModelStep(dataset.features_training, dataset.target_training, refit=self.refit))
        steps.append(metric_step)
        steps.append(TestMetricIssue(threshold_interval=self.threshold_interval,
                                     threshold_lookup=self.threshold_lookup, metrics_list=self.REGISTRY,
                                     ignore_lower_threshold=self.ignore_lower_threshold,
                                     ignore_upper_threshold=self.ignore_upper_threshold))
        self.steps = steps

    def get_model(self) -> Optional[BaseModel]:
        return self.model

    def get_model_architecture(self):
        return self.model.model_architecture

    def get_model_fit(self):
        return self.model.model_fitted

    def get_issues_summary(self) -> pd.DataFrame:
        return self.store.issues_summary


class AccuracyMetricsScanPipeline(_MetricsScanPipeline):
    """The Data Pipeline"""

    TYPE = "accuracy-metrics-issue"
    TAG = "scan accuracy metrics pipeline"
    REGISTRY = ACCURACY_METRICS_REGISTRY

    def _metric_step(self, dataset, x, pred, label, exclude) -> Step:
        return CalculateAccuracyMetrics(x=x, metric_filter=self.metric_filter, pred=pred, label=label,
                                        exclude_features=exclude, bias_params=self.store.bias_params)


class BiasMetricsScanPipeline(_MetricsScanPipeline):
    """The Data Pipeline"""

    TYPE = "bias-metrics-issue"
    TAG = "scan bias metrics pipeline"
    REGISTRY = BIAS_METRICS_REGISTRY
    GAP = "  "

    def _check_settings(self, dataset, ignore_lower_threshold: bool, ignore_upper_threshold: bool) -> None:
        if dataset is None:
            raise ValueError(f"A {type(self).__name__} object needs a Dataset object to read data from.")
        if ignore_lower_threshold and ignore_upper_threshold:
            raise ValueError("Both the upper and lower threshold cannot be ignored.")

    def _metric_step(self, dataset, x, pred, label, exclude) -> Step:
        protected = dataset.get_protected_metric_calculation_params()
        return CalculateBiasMetrics(x=x, metric_filter=self.metric_filter, pred=pred, label=label,
                                    protected=protected, exclude_features=exclude,
                                    bias_params=self.store.bias_params)
