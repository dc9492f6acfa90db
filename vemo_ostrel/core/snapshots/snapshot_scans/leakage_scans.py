"""Target and demographic leakage: features too strongly correlated with the target or the protected attribute."""

import logging
from abc import abstractmethod
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Sequence, Tuple

import numpy as np
from pandas.api.types import is_numeric_dtype

from vemo_ostrel.core._factorize import factorize
from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.datasets import BiasDataset, DataBackend
from vemo_ostrel.core.issues import Issue, IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.measures import CORRELATION_MEASURES, MeasureCallback
from vemo_ostrel.core.measures.measures import _sorted_codes as sorted_codes
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._metric_scans import MetricScan
from .abstract_scan import DEFAULT_ISSUE_LIMIT
from .scan_results import ScanResult

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

__all__ = [
    "AbstractSnapshotLeakageScan",
    "DemographicLeakageScan",
    "TargetLeakageScan",
    "calculate_feature_protected_correlation_measures",
    "calculate_feature_target_correlation_measures",
]

# feature name -> (measure name, signed value)
CalculatedMeasures = Dict[str, Tuple[str, float]]

DEFAULT_LEAKAGE_THRESHOLD = 0.9
# (argument, default measure, message stem for an unknown name), in the order the measures tuple keeps.
_MEASURE_ROLES = (
    ("continuous_continuous_measure", "pearsons", "Unable to find continuous/continuous correlation measure "),
    ("categorical_categorical_measure", "cramersv", "Unable to find categorical/categorical correlation measure "),
    ("categorical_continuous_measure", "rankbiserial", "Unable to find categorical/continuous correlation measure "),
    ("binary_continuous_measure", "pointbiserial", "Unable to find binary/continuous correlation measure "),
)
GLOBAL_SEGMENT_NAME = "all"


def _has_two_categories(dataset, name: str) -> bool:
    return len(dataset.get_feature_categories(name)) == 2


def _distinct_present_count(values) -> int:
    """Distinct non-missing values of a column (NaN, None and NaT are no value)."""
    _, uniques = factorize(values)
    return len(uniques)


def _binary_as_numbers(values):
    """A binary sample as the binary/continuous measure reads it: numbers and booleans pass as they are;
    other values (text, say) become 0 and 1 in the categories' sorted order, NaN where missing."""
    if is_numeric_dtype(getattr(values, "dtype", None)):
        return values
    codes, _ = sorted_codes(values)
    numbers = codes.astype(np.float64)
    numbers[codes < 0] = np.nan
    return numbers


def calculate_feature_target_correlation_measures(
    snapshot: "Snapshot", measures: Sequence[MeasureCallback], is_target_binary: bool
) -> CalculatedMeasures:
    """One (measure name, value) per feature of the training split against the training target.

    The categorical or binary side goes first into a mixed measure; the target goes first
    against a continuous feature.
    """
    continuous_continuous, categorical_categorical, categorical_continuous, binary_continuous = measures
    dataset = snapshot.dataset
    target = dataset.target_training
    target_categorical = dataset.target_categorical
    categorical = set(dataset.categorical_features)
    target_numbers = None  # coded once, when a continuous feature first needs it
    calculated: CalculatedMeasures = {}
    for name in dataset.feature_names:
        feature = dataset.feature_training(name)
        if name in categorical:
            if target_categorical:
                measure = categorical_categorical
            elif _has_two_categories(dataset, name):
                measure, feature = binary_continuous, _binary_as_numbers(feature)
            else:
                measure = categorical_continuous
            first, second = feature, target
        else:
            first, second = target, feature
            if not target_categorical:
                measure = continuous_continuous
            elif is_target_binary:
                if target_numbers is None:
                    target_numbers = _binary_as_numbers(target)
                measure, first = binary_continuous, target_numbers
            else:
                measure = categorical_continuous
        measure_name, value = measure(first, second)
        calculated[name] = (measure_name, value)
    return calculated


def calculate_feature_protected_correlation_measures(
    snapshot: "Snapshot", measures: Sequence[MeasureCallback]
) -> CalculatedMeasures:
    """One (measure name, value) per feature of the training split against the training protected values.

    The protected attribute is categorical; it is binary when its own column holds exactly two
    distinct values over all splits.
    """
    _, categorical_categorical, categorical_continuous, binary_continuous = measures
    dataset = snapshot.dataset
    if not isinstance(dataset, BiasDataset):
        raise TypeError("The snapshot dataset has no demographic data.")
    protected = dataset.protected_training
    if _distinct_present_count(dataset.protected) == 2:
        against_continuous, protected_first = binary_continuous, _binary_as_numbers(protected)
    else:
        against_continuous, protected_first = categorical_continuous, protected
    categorical = set(dataset.categorical_features)
    calculated: CalculatedMeasures = {}
    for name in dataset.feature_names:
        feature = dataset.feature_training(name)
        if name in categorical:
            measure_name, value = categorical_categorical(feature, protected)
        else:
            measure_name, value = against_continuous(protected_first, feature)
        calculated[name] = (measure_name, value)
    return calculated


def _text_form(calculated_measures: CalculatedMeasures) -> str:
    return ", ".join(f"{feature}: {name}={value}" for feature, (name, value) in calculated_measures.items())


class AbstractSnapshotLeakageScan(MetricScan):
    """Validation of the measure names and the threshold test shared by the leakage scans."""

    SCAN_TYPE = SnapshotScanType.LEAKAGE_SOURCES
    ISSUE_NAME: str
    log: logging.Logger

    @classmethod
    def validate_correlation_measures(
        cls,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
    ) -> Tuple[MeasureCallback, MeasureCallback, MeasureCallback, MeasureCallback]:
        requested = (
            continuous_continuous_measure,
            categorical_categorical_measure,
            categorical_continuous_measure,
            binary_continuous_measure,
        )
        # The first registered entry of a name wins, as a walk of the registry would find it.
        registered: Dict[str, MeasureCallback] = {}
        for measure in CORRELATION_MEASURES:
            registered.setdefault(measure.__name__, measure)
        resolved = []
        for name, (_, _, stem) in zip(requested, _MEASURE_ROLES):
            if name not in registered:
                raise ValueError(f'{stem}"{name}"')
            resolved.append(registered[name])
        return tuple(resolved)

    @classmethod
    def get_issue_name(cls) -> str:
        """The stem of the scan's issue name."""
        return cls.ISSUE_NAME

    @classmethod
    def test_correlation_measures(
        cls,
        calculated_measures: Mapping[str, Tuple[str, float]],
        measures: Mapping[str, MeasureCallback],
        leakage_threshold: float = DEFAULT_LEAKAGE_THRESHOLD,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """An issue for each value above the threshold in magnitude (NaN never is); one aggregate per measure."""
        segment_builder = SegmentBuilder()
        issue_builder = IssueBuilder()
        segment = (
            segment_builder.reset()
            .add_name(GLOBAL_SEGMENT_NAME)
            .add_business_rule(GLOBAL_SEGMENT_NAME)
            .add_mask([])
            .build()
        )
        aggregates: Dict[str, IssueAggregate] = {}
        issues: List[Issue] = []
        issue_name = cls.get_issue_name() + "_issue"
        for feature, (measure_name, value) in calculated_measures.items():
            measure = measures[measure_name]
            if measure_name not in aggregates:
                aggregates[measure_name] = IssueAggregate(
                    name=issue_name, threshold=(0, leakage_threshold), measure=measure
                )
            aggregate = aggregates[measure_name]
            if abs(value) > leakage_threshold:
                issue = (
                    issue_builder.reset()
                    .add_issue_name(issue_name)
                    .add_feature_name(feature)
                    .add_segment(GLOBAL_SEGMENT_NAME)
                    .add_upper_threshold(leakage_threshold)
                    .add_measure(measure, value)
                    .build()
                )
                aggregate.add_issue_found(issue)
                issues.append(issue)
            else:
                aggregate.add_issue_tested()
        return ScanResult(
            segments=[segment],
            issues=issues[:issue_storage_limit],
            aggregate_issues=list(aggregates.values()),
            metrics={},
        )

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        parameters: Dict[str, Any] = {"leakage_thresholds": DEFAULT_LEAKAGE_THRESHOLD}
        parameters.update((role, default) for role, default, _ in _MEASURE_ROLES)
        return parameters

    @classmethod
    def _scan_for_leakage(
        cls, snapshot: "Snapshot", leakage_threshold: float, names: Tuple[str, str, str, str], issue_storage_limit: int
    ) -> ScanResult:
        cls.log.info("Starting scan execution.")
        backend = getattr(snapshot.dataset, "data_backend", DataBackend.PANDAS)
        if backend != DataBackend.PANDAS:
            # the correlation measures read columns in memory: refused before any is read, as the other
            # pandas-only scans refuse
            raise NotImplementedError(f"{cls.SCAN_NAME} not implemented for {backend} backend.")
        cls._refuse_dataset(snapshot.dataset)
        resolved = cls.validate_correlation_measures(*names)
        calculated = cls._calculated_measures(snapshot, resolved)
        cls.log.info("Completed scan execution.")
        # Keyed by the names as given, in role order; a name given for two roles is one entry.
        by_name = dict(zip(names, resolved))
        return cls.test_correlation_measures(calculated, by_name, leakage_threshold, issue_storage_limit)

    @classmethod
    def _refuse_dataset(cls, dataset) -> None:
        """Fail on a dataset the kind cannot scan, before any measure name is checked."""

    @classmethod
    @abstractmethod
    def _calculated_measures(cls, snapshot: "Snapshot", resolved: Sequence[MeasureCallback]) -> CalculatedMeasures:
        """The kind's per-feature values, logged before and after."""


def _leakage_execute(section: str) -> classmethod:
    """A kind's `execute`: the same keyword-only arguments for both kinds, missing ones from its section."""

    @use_config_section_for_missing_args(section)
    def execute(
        cls,
        *,
        snapshot: "Snapshot",
        leakage_threshold: float = DEFAULT_LEAKAGE_THRESHOLD,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **_,
    ) -> ScanResult:
        names = (
            continuous_continuous_measure,
            categorical_categorical_measure,
            categorical_continuous_measure,
            binary_continuous_measure,
        )
        return cls._scan_for_leakage(snapshot, leakage_threshold, names, issue_storage_limit)

    return classmethod(execute)


class TargetLeakageScan(AbstractSnapshotLeakageScan):
    """Class for target leakage snapshot scans."""

    SCAN_NAME = "scan_target_leakage"
    log = logging.getLogger(SCAN_NAME)
    DESCRIPTION = (
        "Scan for target leakage issues. This scans for leakage issue  i.e. where a feature is highly "
        "correlated to the target in the dataset."
    )
    ISSUE_NAME = "target_leakage"
    execute = _leakage_execute(SCAN_NAME)

    @classmethod
    def _calculated_measures(cls, snapshot: "Snapshot", resolved: Sequence[MeasureCallback]) -> CalculatedMeasures:
        dataset = snapshot.dataset
        is_target_binary = _has_two_categories(dataset, dataset.target_name)
        cls.log.info("Calculating feature/target correlations metrics for dataset.")
        calculated = calculate_feature_target_correlation_measures(
            snapshot=snapshot, measures=resolved, is_target_binary=is_target_binary
        )
        cls.log.info("Calculated feature/target correlations metrics for dataset %s", _text_form(calculated))
        return calculated


class DemographicLeakageScan(AbstractSnapshotLeakageScan):
    """Class for demographic leakage snapshot scans."""

    SCAN_NAME = "scan_demographic_leakage"
    log = logging.getLogger(SCAN_NAME)
    DESCRIPTION = (
        "Scan for demographic leakage issues. This scans for leakage issue  i.e. where a feature is highly "
        "correlated to the protected features in the dataset."
    )
    ISSUE_NAME = "demographic_leakage"
    execute = _leakage_execute(SCAN_NAME)

    @classmethod
    def _refuse_dataset(cls, dataset) -> None:
        if not isinstance(dataset, BiasDataset):
            raise TypeError("No demographic data present in snapshot dataset.")

    @classmethod
    def _calculated_measures(cls, snapshot: "Snapshot", resolved: Sequence[MeasureCallback]) -> CalculatedMeasures:
        cls.log.info("Calculating feature/protected feature correlations metricsfor dataset.")
        calculated = calculate_feature_protected_correlation_measures(snapshot=snapshot, measures=resolved)
        cls.log.info("Calculated feature/protected feature correlations metricsfor dataset %s.", _text_form(calculated))
        return calculated


