"""Feature and target drift scans: the drift measures of each feature, or of the target, between a
snapshot's base and comparison datasets, tested against threshold intervals."""
import logging
from contextlib import closing
from typing import Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np

from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.datasets.backend import DataBackend
from vemo_ostrel.core.calculation_handlers import get_calculation_handler
from vemo_ostrel.core.datasets.utils import (
    bin_breakpoints,
    calculate_histogram_bin_breakpoints,
    sample_bin_breakpoints,
)
from vemo_ostrel.core.issues import IssueAggregate
from vemo_ostrel.core.measures import DRIFT_MEASURES, DriftMeasure
from vemo_ostrel.core.measures.drift_measures import jensen_shannon, kolmogorov_smirnov, psi
from vemo_ostrel.core.snapshots.snapshot_scans import _drift
from vemo_ostrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT, AbstractSnapshotScan
from vemo_ostrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from vemo_ostrel.core.snapshots.types import SnapshotScanType

_NO_FEATURES = (
    "Cannot run feature drift as the datasets  have no features in common present in  specified feature list."
)


def _drift_parameters() -> dict:
    return {
        "thresholds": {ameasure.__name__: _drift.DEFAULT_INTERVAL for ameasure in DRIFT_MEASURES},
        "ignore_lower_threshold": True,
        "ignore_upper_threshold": False,
        "drift_measures": [ameasure.__name__ for ameasure in DRIFT_MEASURES],
    }


@_drift.drift_scan(
    SnapshotScanType.ACCURACY_METRICS,
    "Scan for drift issues. This scans for issues in drift of features between the base dataset and the comparison "
    "dataset and in the snapshot.",
    _drift_parameters,
)
class DriftMetricScan(AbstractSnapshotScan):
    """Class for feature drift metrics snapshot scans."""

    SCAN_NAME = "scan_drift_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        drift_metric_functions = _drift.started(cls.log, "drift", snapshot, DRIFT_MEASURES, drift_measures)
        base_names = snapshot.dataset.feature_names
        comparison_names = snapshot.comparison_dataset.feature_names
        if features is not None:
            feature_list = features
        elif snapshot.significant_features:
            feature_list = snapshot.significant_features
        else:
            comparison_set = set(comparison_names)
            feature_list = sorted(name for name in base_names if name in comparison_set)
        if len(feature_list) < 1:
            raise ValueError(_NO_FEATURES)
        for afeature in feature_list:
            if afeature not in base_names or afeature not in comparison_names:
                raise ValueError(f'"{afeature}" not present in both snapshot datasets.')
        cls.log.info("Calculating drift metrics for dataset.")
        calculated_metrics = calculate_drift_measures(
            snapshot=snapshot, features=feature_list, drift_functions=drift_metric_functions, log=cls.log, **kwargs
        )
        cls.log.info("Computed drift metrics for the dataset " + _drift.text_form(calculated_metrics))
        return _drift.tested(cls, drift_metric_functions, calculated_metrics, thresholds, ignore_lower_threshold,
                             ignore_upper_threshold, issue_storage_limit)

    @staticmethod
    def test_metrics(
        drift_measures: List[Callable],
        calculated_measures: Mapping[str, Mapping[str, DriftMeasure]],
        threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
        ignore_thresholds: Tuple[bool, bool] = (False, False),
    ) -> ScanResult:
        measured = (
            (afeature, ameasure_name, ameasure_result.value)
            for afeature, ameasure in calculated_measures.items()
            for ameasure_name, ameasure_result in ameasure.items()
        )
        return _drift.test_values(
            drift_measures, measured, threshold_lookup, ignore_thresholds, "feature_drift", DriftMetricScan.log
        )


@_drift.drift_scan(
    SnapshotScanType.DRIFT_METRICS,
    "Scan for target drift issues. This scans for issues in drift of a target feature between the base dataset and "
    "a comparison dataset.",
    _drift_parameters,
)
class TargetDriftMetricScan(AbstractSnapshotScan):
    """Class for target drift metrics snapshot scans."""

    SCAN_NAME = "scan_target_drift_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        drift_metric_functions = _drift.started(cls.log, "drift", snapshot, DRIFT_MEASURES, drift_measures)
        cls.log.info("Calculating drift metrics for dataset.")
        calculated_metrics = calculate_target_drift_measures(
            snapshot=snapshot, drift_functions=drift_metric_functions, log=cls.log, **kwargs
        )
        cls.log.info("Computed target drift metrics for the snapshot " + _drift.text_form(calculated_metrics))
        return _drift.tested(cls, drift_metric_functions, calculated_metrics, thresholds, ignore_lower_threshold,
                             ignore_upper_threshold, issue_storage_limit, target_name=snapshot.dataset.target_name)

    @staticmethod
    def test_metrics(
        target_name: str,
        drift_measures: List[Callable],
        calculated_measures: Mapping[str, DriftMeasure],
        threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
        ignore_thresholds: Tuple[bool, bool] = (False, False),
    ) -> ScanResult:
        measured = (
            (target_name, ameasure_name, ameasure_result.value)
            for ameasure_name, ameasure_result in calculated_measures.items()
        )
        return _drift.test_values(
            drift_measures, measured, threshold_lookup, ignore_thresholds, "target_drift", TargetDriftMetricScan.log
        )


def calculate_drift_measures(
    snapshot, features: List[str], drift_functions: List[Callable], log: logging.Logger, **kwargs
) -> Dict[str, Dict[str, DriftMeasure]]:
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    categorical = base.categorical_features
    # pandas datasets are read from several threads at once, other back-ends one feature at a time
    pandas = _both_pandas(base, comparison)

    def prepare(afeature: str) -> tuple:
        base_sample = base.feature(afeature)
        comparison_sample = comparison.feature(afeature)
        is_categorical = afeature in categorical
        breakpoints = None
        if not is_categorical:
            breakpoints = _breakpoints(base, comparison, afeature, base_sample, comparison_sample, pandas)
        return base_sample, comparison_sample, is_categorical, breakpoints
    drift_measure_values: Dict[str, Dict[str, DriftMeasure]] = {}
    debug = log.isEnabledFor(logging.DEBUG)
    batched = None if pandas else _batched_features(base, comparison, features, set(categorical), drift_functions,
                                                    kwargs, log)
    if batched is not None:
        prepared_features = (feature for feature in batched)
    else:
        prepared_features = _drift.prepared_features(features, prepare, drift_functions, kwargs, pandas,
                                                     categorical, log)
    with closing(prepared_features) as prepared:
        for afeature, feature in prepared:
            values: Dict[str, DriftMeasure] = {}
            drift_measure_values[afeature] = values
            breakpoints = feature.samples[3]
            if breakpoints is not None and debug:
                log.debug("Calculated breakpoints for %s - %s", afeature, breakpoints)
            for ameasure in drift_functions:
                values[ameasure.__name__] = feature.measure(ameasure, kwargs)
                if debug:
                    log.debug("Calculated drift measure '%s' for %s - %s", ameasure.__name__, afeature,
                              _drift.text_form(values))
    return drift_measure_values


def calculate_target_drift_measures(
    snapshot, drift_functions: List[Callable], log: logging.Logger, **kwargs
) -> Dict[str, DriftMeasure]:
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    base_sample = base.target
    comparison_sample = comparison.target
    is_categorical = base.target_categorical
    target_name = base.target_name
    batched = None if _both_pandas(base, comparison) else _batched_features(
        base, comparison, [target_name], {target_name} if is_categorical else set(), drift_functions, kwargs, log)
    if batched is not None:
        feature = batched[0][1]
        log.debug("Calculated breakpoints for %s - %s", target_name, feature.samples[3])
    else:
        breakpoints = None
        if not is_categorical:
            breakpoints = _breakpoints(base, comparison, target_name, base_sample, comparison_sample,
                                       _both_pandas(base, comparison))
            log.debug("Calculated breakpoints for %s - %s", target_name, breakpoints)
        samples = (base_sample, comparison_sample, is_categorical, breakpoints)
        feature = _drift.PreparedFeature(samples, _drift.builtin_drift_values(drift_functions, *samples, kwargs),
                                         target_name, log)
    drift_measure_values: Dict[str, DriftMeasure] = {}
    for ameasure in drift_functions:
        result = feature.measure(ameasure, kwargs)
        drift_measure_values[ameasure.__name__] = result
        log.debug("Calculated drift measure '%s' for %s - %s", ameasure.__name__, target_name, result)
    return drift_measure_values


def _batched_features(base, comparison, features: List[str], categorical, drift_functions: List[Callable], kwargs,
                      log: logging.Logger) -> Optional[List[Tuple[str, "_drift.PreparedFeature"]]]:
    """Every feature prepared at once by the back-end's drift inputs handler, when it has one: a fixed
    number of jobs whatever the number of features. None where the features go one at a time."""
    if kwargs or not features:
        return None
    samples = {name: (base.feature(name), comparison.feature(name)) for name in dict.fromkeys(features)}
    handler = get_calculation_handler("drift_inputs", type(samples[features[0]][0]))
    if handler is None:
        return None
    numeric = [name for name in samples if name not in categorical]
    with_ks = kolmogorov_smirnov in drift_functions
    categorical_names = [name for name in samples if name in categorical]
    inputs = handler(base, comparison, numeric, categorical_names, with_ks, bin_breakpoints)
    prepared = []
    for name in features:
        given = inputs[name]
        is_categorical = name in categorical
        breakpoints = None if is_categorical or given["breakpoints"] is None else np.asarray(given["breakpoints"])
        values = {}
        for ameasure in (psi, jensen_shannon):
            if ameasure in drift_functions:
                values[ameasure] = ameasure.__wrapped__(*given["histograms"], is_categorical=is_categorical,
                                                        breakpoints=breakpoints)
        if "ks" in given:
            values[kolmogorov_smirnov] = DriftMeasure(kolmogorov_smirnov.__name__, given["ks"][1])
        feature_samples = (*samples[name], is_categorical, breakpoints)
        prepared.append((name, _drift.PreparedFeature(feature_samples, values, name, log)))
    return prepared


def _both_pandas(base, comparison) -> bool:
    return base.data_backend == DataBackend.PANDAS and comparison.data_backend == DataBackend.PANDAS


def _breakpoints(base, comparison, name: str, base_sample, comparison_sample, pandas: bool):
    # pandas datasets: the same breakpoints from the columns already in hand, each read once
    if pandas:
        return sample_bin_breakpoints(base_sample, comparison_sample)
    return calculate_histogram_bin_breakpoints(base_dataset=base, comparison_dataset=comparison, feature_name=name)


def create_issue_aggregate_dict(
    drift_measures: List[Callable],
    threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
    ignore_thresholds: Tuple[bool, bool] = (False, False),
    prefix: str = "feature_drift",
) -> Dict[str, IssueAggregate]:
    return _drift.issue_aggregates(drift_measures, threshold_lookup, ignore_thresholds, prefix)


def calculate_threshold_from_value(
    ameasure_value: float,
    ameasure_name: str,
    threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
    ignore_thresholds: Tuple[bool, bool] = (False, False),
) -> Tuple[float, float, Tuple[float, float]]:
    return _drift.threshold_from_value(ameasure_value, ameasure_name, threshold_lookup, ignore_thresholds)
