"""Accuracy metrics of a snapshot's validation data, tested against their thresholds."""

import logging
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Tuple

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.metrics.accuracy.metrics import ACCURACY_METRICS_REGISTRY
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._metric_scans import (
    MetricScan,
    calculated_and_tested,
    choose_metrics,
    metric_scan_parameters,
    metric_inputs,
    refuse_unscannable,
    threshold_operations,
)
from .abstract_scan import DEFAULT_ISSUE_LIMIT
from .scan_results import ScanResult

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot


class AccuracyMetricScan(MetricScan):
    SCAN_NAME = "scan_accuracy_metrics"
    SCAN_TYPE = SnapshotScanType.ACCURACY_METRICS
    DESCRIPTION = (
        "Scan for accuracy issues. This scans the base dataset (more specifically the validation samples of the "
        "dataset) for issues where the value of the specified accuracy metrics are below and/or above the specified "
        "thresholds."
    )
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot: "Snapshot",
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **_,
    ) -> ScanResult:
        cls.log.info("Starting scan execution.")
        refuse_unscannable(snapshot, "accuracy")
        bias_params = snapshot.bias_params
        if bias_params is None:
            bias_params = BiasParams(
                protected=None,
                privileged=None,
                unprivileged=None,
                positive_outcome_label=positive_outcome_label,
                negative_outcome_label=negative_outcome_label,
            )
        functions = choose_metrics(ACCURACY_METRICS_REGISTRY, metric_filter)
        return calculated_and_tested(
            AccuracyMetricScan, cls.log, "accuracy", functions, "accuracy_metric_functions",
            {"snapshot": snapshot, "bias_params": bias_params}, thresholds,
            (ignore_lower_threshold, ignore_upper_threshold), issue_storage_limit,
        )  # fmt: skip

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return metric_scan_parameters(ACCURACY_METRICS_REGISTRY)

    @staticmethod
    def calculate_metrics(snapshot: "Snapshot", bias_params: BiasParams,
                          accuracy_metric_functions: List[Callable]) -> Dict[str, float]:
        inputs = metric_inputs(snapshot, refit_fitted=False, data_with_model=False)
        calculated = {}
        for function in accuracy_metric_functions:
            calculated[function.__name__] = function(
                data=inputs.data,
                pred=inputs.predictions,
                label=inputs.target,
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
                protected=None,
                privileged=None,
                unprivileged=None,
            ).value
        return calculated

    test_metrics, update_issues = map(staticmethod, threshold_operations(log, (0.5, 1.0), per_feature=False))

