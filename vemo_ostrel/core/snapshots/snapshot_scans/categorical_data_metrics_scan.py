"""Categorical data metrics snapshot scan implementation."""

import logging
from typing import TYPE_CHECKING, Callable, Dict, List, Sequence

from vemo_ostrel.core.metrics.categorical_data.metrics import CATEGORICAL_DATA_METRICS_REGISTRY, CategoricalDataMetric
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._metric_scans import (
    MetricFamily,
    PerFeatureMetricScan,
    calculate_family_metrics,
    family_execute,
    threshold_operations,
)

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

_FAMILY = MetricFamily(
    issues="categorical data",
    registry=CATEGORICAL_DATA_METRICS_REGISTRY,
    functions_keyword="categorical_data_metric_functions",
    default_features=lambda dataset: dataset.categorical_features,
    compares=True,
    default_interval=(0.0, 1.0),
    debug_prefix="Categorical data metric '",
    advertised_interval=(0, 1),
    advertised_extras={"features": None, "comparison_dataset": None},
)


class CategoricalDataMetricsScan(PerFeatureMetricScan):
    SCAN_NAME = "scan_categorical_data_metrics"
    SCAN_TYPE = SnapshotScanType.DATA_ISSUES
    DESCRIPTION = (
        "Scan for categorical data issues. This scan analyzes categorical features in the dataset for issues such "
        "as missing categories."
    )
    FAMILY = _FAMILY
    log = logging.getLogger(SCAN_NAME)

    execute = family_execute(SCAN_NAME, lambda: CategoricalDataMetricsScan, True, False)

    @staticmethod
    def calculate_metrics(snapshot: "Snapshot", features: Sequence[str],
                          categorical_data_metric_functions: List[Callable], log: logging.Logger,
                          **kwargs) -> Dict[str, Dict[str, CategoricalDataMetric]]:
        return calculate_family_metrics(_FAMILY, snapshot, features, categorical_data_metric_functions, log, **kwargs)

    test_metrics, update_issues = map(staticmethod, threshold_operations(log, _FAMILY.default_interval, True))
