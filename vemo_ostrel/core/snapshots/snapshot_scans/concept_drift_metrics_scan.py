"""Concept drift scan: how far the target's distribution within each class of a feature has moved
between a snapshot's base and comparison datasets."""
import logging
from typing import Callable, Dict, List, Mapping, Optional, Tuple

from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.datasets.utils import calculate_conditional_probs
from vemo_ostrel.core.issues import IssueAggregate
from vemo_ostrel.core.measures import CONCEPT_DRIFT_MEASURES
from vemo_ostrel.core.snapshots.snapshot_scans import _drift, drift_metrics_scan
from vemo_ostrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT, AbstractSnapshotScan
from vemo_ostrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from vemo_ostrel.core.snapshots.types import SnapshotScanType

# what the scan advertises; a measure without an interval is still tested against (0.5, 1.0)
_ADVERTISED_INTERVAL = (0.0, 0.2)


def _concept_drift_parameters() -> dict:
    return {
        "thresholds": {ameasure.__name__: _ADVERTISED_INTERVAL for ameasure in CONCEPT_DRIFT_MEASURES},
        "ignore_lower_threshold": True,
        "ignore_upper_threshold": False,
        "concept_drift_measures": [ameasure.__name__ for ameasure in CONCEPT_DRIFT_MEASURES],
    }


@_drift.drift_scan(
    SnapshotScanType.DRIFT_METRICS,
    "Scan for concept drift issues. This scans for issues in drift of a feature between the base dataset and a "
    "comparison dataset.",
    _concept_drift_parameters,
)
class ConceptDriftMetricScan(AbstractSnapshotScan):
    """Class for concept drift metrics snapshot scans."""

    SCAN_NAME = "scan_concept_drift_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = None,
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        number_of_bins: int = 10,
        **kwargs,
    ) -> ScanResult:
        drift_metric_functions = _drift.started(
            cls.log, "concept drift", snapshot, CONCEPT_DRIFT_MEASURES, concept_drift_measures
        )
        cls.log.info("Calculating concept drift metrics for dataset.")
        calculated_metrics = calculate_concept_drift_measures(
            snapshot=snapshot,
            drift_functions=drift_metric_functions,
            log=cls.log,
            number_of_bins=number_of_bins,
            **kwargs,
        )
        text = _drift.text_form(calculated_metrics)
        cls.log.info("Computed concept drift metrics for the snapshot " + text + ".")
        cls.log.debug("Metrics = " + text)
        return _drift.tested(cls, drift_metric_functions, calculated_metrics, thresholds, ignore_lower_threshold,
                             ignore_upper_threshold, issue_storage_limit)

    @staticmethod
    def test_metrics(
        drift_measures: List[Callable],
        calculated_measures: Mapping[str, Mapping[str, float]],
        threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
        ignore_thresholds: Tuple[bool, bool] = (False, False),
    ) -> ScanResult:
        measured = (
            (afeature, ameasure_name, ameasure_value)
            for afeature, ameasures in calculated_measures.items()
            for ameasure_name, ameasure_value in ameasures.items()
        )
        return _drift.test_values(
            drift_measures, measured, threshold_lookup, ignore_thresholds, "concept_drift", ConceptDriftMetricScan.log
        )


def calculate_concept_drift_measures(
    snapshot, drift_functions: List[Callable], log: logging.Logger, number_of_bins: int = 10, **kwargs
) -> Dict[str, Dict[str, float]]:
    concept_drift_measure_values: Dict[str, Dict[str, float]] = {}
    cp = calculate_conditional_probs(snapshot.dataset, snapshot.comparison_dataset, number_of_bins=number_of_bins)
    for afeature, (base_table, comparison_table) in cp.items():
        values: Dict[str, float] = {}
        concept_drift_measure_values[afeature] = values
        distances = _drift.class_distances(drift_functions, base_table, comparison_table)
        for adrift_measure in drift_functions:
            adrift_name, adistance = _drift.concept_drift_value(adrift_measure, base_table, comparison_table, distances)
            values[adrift_name] = adistance
    log.info("Calculated concept drift measures.")
    return concept_drift_measure_values


def create_issue_aggregate_dict(
    drift_measures: List[Callable],
    threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
    ignore_thresholds: Tuple[bool, bool] = (False, False),
    prefix: str = "concept_drift",
) -> Dict[str, IssueAggregate]:
    return _drift.issue_aggregates(drift_measures, threshold_lookup, ignore_thresholds, prefix)


# one implementation serves both drift modules
calculate_threshold_from_value = drift_metrics_scan.calculate_threshold_from_value
