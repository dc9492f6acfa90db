"""Distribution changes snapshot scan implementation."""

import logging
from typing import TYPE_CHECKING, Callable, Dict, List, Sequence

from vemo_ostrel.core.metrics.distribution_change.metrics import (
    DISTRIBUTION_CHANGE_METRICS_REGISTRY,
    DistributionChangeMetric,
)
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
    issues="distribution change",
    registry=DISTRIBUTION_CHANGE_METRICS_REGISTRY,
    functions_keyword="distribution_change_metric_functions",
    default_features=lambda dataset: dataset.continuous_features,
    compares=True,
    default_interval=(0.0, 0.05),
    debug_prefix="Calculated drift measure '",
    advertised_interval=(0.5, 1.0),
    advertised_extras={"positive_outcome_label": 1, "negative_outcome_label": 0},
)


class DistributionChangeMetricScan(PerFeatureMetricScan):
    SCAN_NAME = "scan_distribution_change_metrics"
    SCAN_TYPE = SnapshotScanType.DISTRIBUTION_CHANGE
    DESCRIPTION = (
        "Scan for distribution chanage issues. This scans the base dataset (more specifically the validation "
        "samples of the dataset) for issues where the value of the specified accuracy metrics are below and/or "
        "above the specified thresholds."
    )
    FAMILY = _FAMILY
    log = logging.getLogger(SCAN_NAME)

    execute = family_execute(SCAN_NAME, lambda: DistributionChangeMetricScan, True, False)

    @staticmethod
    def calculate_metrics(snapshot: "Snapshot", features: Sequence[str],
                          distribution_change_metric_functions: List[Callable], log: logging.Logger,
                          **kwargs) -> Dict[str, Dict[str, DistributionChangeMetric]]:
        return calculate_family_metrics(
            _FAMILY, snapshot, features, distribution_change_metric_functions, log, **kwargs
        )

    test_metrics, update_issues = map(staticmethod, threshold_operations(log, _FAMILY.default_interval, True))
