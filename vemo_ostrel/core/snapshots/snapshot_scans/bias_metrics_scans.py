"""Bias metrics scan: how far each bias metric lies apart between the privileged and the unprivileged group."""

import logging
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Tuple

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.datasets import BiasDataset
from vemo_ostrel.core.metrics.bias.metrics import BIAS_METRICS_REGISTRY
from vemo_ostrel.core.metrics.metrics import metric_diff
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

_NO_BIAS_DATASET = "Unable to scan for bias issues on this snapshot as it does not contain a bias dataset."


class BiasMetricScan(MetricScan):
    """Class for bias metrics snapshot scans."""

    SCAN_NAME = "scan_bias_metrics"
    SCAN_TYPE = SnapshotScanType.ACCURACY_METRICS
    DESCRIPTION = (
        "Scan for bias issues. This scans the base dataset (more specifically the validation samples of the "
        "dataset) for issues where the value of the specified bias metrics are below and/or above the specified "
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
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **_,
    ) -> ScanResult:
        cls.log.info("Starting scan execution.")
        refuse_unscannable(snapshot, "bias")
        if snapshot.bias_params is None:
            raise ValueError("Unable to scan for bias issues on this snapshot as it has no bias paramaters.")
        if not isinstance(snapshot.dataset, BiasDataset):
            raise ValueError(_NO_BIAS_DATASET)
        bias_params = snapshot.bias_params
        functions = choose_metrics(BIAS_METRICS_REGISTRY, metric_filter)
        return calculated_and_tested(
            BiasMetricScan, cls.log, "bias", functions, "bias_metric_functions",
            {"snapshot": snapshot, "bias_params": bias_params}, thresholds,
            (ignore_lower_threshold, ignore_upper_threshold), issue_storage_limit,
        )  # fmt: skip

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return metric_scan_parameters(BIAS_METRICS_REGISTRY)

    @staticmethod
    def calculate_metrics(snapshot: "Snapshot", bias_params: BiasParams,
                          bias_metric_functions: List[Callable]) -> Dict[str, float]:
        dataset = snapshot.dataset
        inputs = metric_inputs(snapshot, refit_fitted=True, data_with_model=True)
        if not isinstance(dataset, BiasDataset):
            raise ValueError(_NO_BIAS_DATASET)
        protected = dataset.get_protected_metric_calculation_params()
        calculated = {}
        for function in bias_metric_functions:
            name = function.__name__
            difference = metric_diff(
                metric=function,
                data=inputs.data,
                pred=inputs.predictions,
                label=inputs.target,
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
                protected=protected,
                privileged=bias_params.privileged,
                unprivileged=bias_params.unprivileged,
            )[name]
            # A difference that could not be formed stays as it is, for the threshold test to judge.
            calculated[name] = difference if difference is None else abs(difference)
        return calculated

    test_metrics, update_issues = map(staticmethod, threshold_operations(log, (0.5, 1.0), per_feature=False))
