"""Mixed datatypes snapshot scan implementation."""

import logging
from typing import TYPE_CHECKING, Callable, Dict, List, Sequence

from vemo_ostrel.core.metrics.mixed_datatypes.metrics import MIXED_DATATYPES_METRICS_REGISTRY, MixedDatatypesMetric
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
    issues="mixed datatypes",
    registry=MIXED_DATATYPES_METRICS_REGISTRY,
    functions_keyword="mixed_datatypes_metric_functions",
    # Every feature column but the id and date ones, in column order.
    default_features=lambda dataset: list(dataset.features),
    compares=False,
    default_interval=(0.0, 1.0),
    debug_prefix="Calculated drift measure '",
    advertised_interval=(0, 1),
    advertised_extras={"positive_outcome_label": 1, "negative_outcome_label": 0},
)


class MixedDatatypesMetricScan(PerFeatureMetricScan):
    SCAN_NAME = "scan_mixed_datatypes_metrics"
    SCAN_TYPE = SnapshotScanType.MIXED_DATATYPES
    DESCRIPTION = (
        "Scan for mixed datatypes issues. This scans the base dataset (more specifically the validation samples of "
        "the dataset) for issues where the value of the specified accuracy metrics are below and/or above the "
        "specified thresholds."
    )
    FAMILY = _FAMILY
    log = logging.getLogger(SCAN_NAME)

    execute = family_execute(SCAN_NAME, lambda: MixedDatatypesMetricScan, False, True)

    @staticmethod
    def calculate_metrics(snapshot: "Snapshot", features: Sequence[str],
                          mixed_datatypes_metric_functions: List[Callable], log: logging.Logger,
                          **kwargs) -> Dict[str, Dict[str, MixedDatatypesMetric]]:
        return calculate_family_metrics(_FAMILY, snapshot, features, mixed_datatypes_metric_functions, log, **kwargs)

    test_metrics, update_issues = map(staticmethod, threshold_operations(log, _FAMILY.default_interval, True))
