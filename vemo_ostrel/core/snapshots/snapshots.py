"""Snapshots: the unit of analysis inside a project, and their manager."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import use_config_for_missing_args
from vemo_ostrel.core.datasets import AbstractDataset, DataBackend
from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.core.db.models import Scan as ScanRecord
from vemo_ostrel.core.db.models import Snapshot as SnapshotRecord
from vemo_ostrel.core.db.models import get_session
from vemo_ostrel.core.issues import DEFAULT_ISSUE_LIMIT
from vemo_ostrel.core.models import BaseModel
from vemo_ostrel.core.scans import Scan
from vemo_ostrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
# The scan classes come from the scan package, the one place that gathers them.
from vemo_ostrel.core.snapshots.types import SnapshotScanType
from vemo_ostrel.core.snapshots.snapshot_scans import (
    AccuracyMetricScan,
    BiasMetricScan,
    CategoricalDataMetricsScan,
    ConceptDriftMetricScan,
    DatasetDuplicateRowScan,
    DemographicLeakageScan,
    DistributionChangeMetricScan,
    DriftMetricScan,
    MissingDataScan,
    MissingUnknownFeatureCategoryScan,
    MixedDatatypesMetricScan,
    OutlierScan,
    SparsityScan,
    TargetDriftMetricScan,
    TargetLeakageScan,
)
from vemo_ostrel.core.pipelines.ge_pipeline import GEPipeline
from vemo_ostrel.core.store import Store

# This module's names as well: the scan methods and their callers take them from here.
from ._common import AggregateIssuesType, IssuesType, ScanResult, SegmentsType, output_to_dataframe  # noqa: F401
from ._common import fill_pipeline_ids
from . import _bias_scans
from ._pipeline_scans import run_as_scan
from ._rca_scans import check_concept_drift_snapshot, check_metric_snapshot, drift_rca_scan, metric_rca_scan
from ._pipeline_scans import scan_fingerprints as _scan_fingerprints

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.projects import Project

# What the store keeps of a snapshot, in the order it is read back.
_STORED_FIELDS = ("id", "name", "stage", "status", "significant_features", "pipeline_id", "run_id")

# At most this many features are kept as significant, the most important first.
MAX_SIGNIFICANT_FEATURES = 20

Thresholds = Optional[Dict[str, Tuple[float, float]]]


def _rca_options(thresholds, ignore_lower_threshold, ignore_upper_threshold, minimum_segment_size,
                 find_most_granular, encoders, issue_storage_limit) -> Dict[str, Any]:
    """The keywords every root-cause pipeline of a scan receives from the scan's own arguments."""
    return dict(threshold_lookup=thresholds, ignore_lower_threshold=ignore_lower_threshold,
                ignore_upper_threshold=ignore_upper_threshold, min_segment_size=minimum_segment_size,
                find_most_granular=find_most_granular, encoders=encoders, issue_storage_limit=issue_storage_limit)


def _metric_rca_options(thresholds, ignore_lower_threshold, ignore_upper_threshold, metric_filter, minimum_segment_size,
                        find_most_granular, encoders, issue_storage_limit, rca_search_features) -> Dict[str, Any]:
    options = _rca_options(thresholds, ignore_lower_threshold, ignore_upper_threshold, minimum_segment_size,
                           find_most_granular, encoders, issue_storage_limit)
    return dict(options, metric_filter=metric_filter, split_on_features=rca_search_features)


def _split_features(text: Optional[str]) -> List[str]:
    # Stored joined by ","; nothing stored is no feature, not one empty name.
    return text.split(",") if text else []


def _per_feature_scan_method(name: str, scan_class: type, ignore_lower_default: bool, ignore_upper_default: bool,
                             doc: str):
    """A snapshot scan method that hands itself and every one of its parameters to a per-feature metric scan.

    Left-out arguments come from the configuration section `name`, then from the defaults here.
    """

    def method(
        self,
        thresholds: Thresholds = None,
        ignore_lower_threshold: bool = ignore_lower_default,
        ignore_upper_threshold: bool = ignore_upper_default,
        metric_filter: Optional[List[str]] = None,
        features: Optional[Sequence[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        return scan_class.scan(
            snapshot=self,
            thresholds=thresholds,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            metric_filter=metric_filter,
            features=features,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
            issue_storage_limit=issue_storage_limit,
        )

    method.__name__ = name
    method.__qualname__ = f"Snapshot.{name}"
    method.__doc__ = doc
    return use_config_for_missing_args(method)


@dataclass(eq=False)
class Snapshot:
    id: Optional[str]
    name: str
    dataset: AbstractDataset
    model: BaseModel
    project: "Project"
    comparison_dataset: AbstractDataset
    bias_params: Optional[BiasParams] = None
    stage: SnapshotStage = SnapshotStage.PRE_PRODUCTION
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)
    significant_features: List[str] = field(default_factory=list)
    generate_data_profiles: bool = False
    enable_significance_calculation: bool = False
    pipeline_id: Optional[str] = None
    run_id: Optional[str] = None

    def __post_init__(self):
        """Update and store *new* snapshots to the database"""
        if self.id is not None:
            return
        if self.enable_significance_calculation:
            self.calculate_significant_features()
        # The handlers store the snapshot and write its id back before this returns.
        handle_event(Events.SNAPSHOT_CREATED, self)

    def __eq__(self, other: object) -> bool:
        """Snapshots are the same if they have a non-none matching ID"""
        if not isinstance(other, Snapshot):
            return False
        if self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        return hash(self.id)

    @classmethod
    def from_record(cls, record: SnapshotRecord, project: "Project") -> "Snapshot":
        """Create a snapshot from a db record"""
        return cls._from_stored({key: getattr(record, key) for key in _STORED_FIELDS}, project)

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: "Project") -> "Snapshot":
        """Create a snapshot from json"""
        return cls._from_stored({key: record_json[key] for key in _STORED_FIELDS}, project)

    @classmethod
    def _from_stored(cls, stored: Mapping[str, Any], project: "Project") -> "Snapshot":
        # Only what the store keeps comes back: no datasets, model or bias parameters.
        return cls(
            id=stored["id"],
            name=stored["name"],
            dataset=None,
            model=None,
            project=project,
            comparison_dataset=None,
            bias_params=None,
            stage=stored["stage"],
            status=stored["status"],
            significant_features=_split_features(stored["significant_features"]),
            pipeline_id=stored["pipeline_id"],
            run_id=stored["run_id"],
        )

    def calculate_significant_features(self) -> None:
        """Rank the features by permutation importance on the validation split; keep the first 20."""
        # Imported here: scikit-learn loads only when a ranking is asked for.
        from sklearn.inspection import permutation_importance

        dataset = self.dataset
        if dataset is None or dataset.data_backend != DataBackend.PANDAS:
            return
        if self.model is None:
            return
        if self.model.model_fitted is None:
            self.model.fit(dataset.features_training, dataset.target_training)
        importances = permutation_importance(
            self.model, dataset.features_validation, dataset.target_validation, n_repeats=30, random_state=0
        )
        names = dataset.feature_names
        ranked = [names[position] for position in np.argsort(importances.importances_mean)[::-1]]
        # A new ranking replaces the last one.
        self.significant_features[:] = ranked[:MAX_SIGNIFICANT_FEATURES]

    @use_config_for_missing_args
    def scan_accuracy_metrics(
        self,
        thresholds: Thresholds = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **_,
    ) -> ScanResult:
        """Test the accuracy metrics of the validation rows against their threshold intervals.

        ``thresholds`` maps a metric's name to its interval (lower, upper), for example
        ``{"accuracy": (0.9, 1.0), "true_pos_rate": (0.8, 1.0)}``; a metric left out is held to (0.5, 1.0).
        By default a value below its lower bound is an issue (the upper side is ignored).
        """
        return AccuracyMetricScan.scan(
            snapshot=self,
            thresholds=thresholds,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            metric_filter=metric_filter,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
            issue_storage_limit=issue_storage_limit,
        )

    @use_config_for_missing_args
    def scan_bias_metrics(
        self,
        thresholds: Thresholds,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Test how far each bias metric lies apart between the privileged and the unprivileged group.

        ``thresholds`` maps a metric's name to its interval (lower, upper) for that absolute difference,
        for example ``{"demographic_parity": (0.0, 0.05), "equal_opportunity": (0.0, 0.1)}``; a metric left
        out is held to (0.5, 1.0). By default a difference above its upper bound is an issue (the lower side
        is ignored). A metric that cannot be computed on the data (individual fairness on text features)
        is NaN, which passes as clean and is counted as tested.
        """
        return BiasMetricScan.scan(
            snapshot=self,
            thresholds=thresholds,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            metric_filter=metric_filter,
            issue_storage_limit=issue_storage_limit,
        )

    # A factory used while the class body runs, then dropped.
    def _leakage_scan_method(name: str, scan_class: type, doc: str):
        """A snapshot scan method that hands itself and its six parameters to a leakage scan.

        Left-out arguments come from the configuration section `name`, then from the defaults here.
        """

        def method(
            self,
            leakage_threshold: float = 0.9,
            continuous_continuous_measure: str = "pearsons",
            categorical_categorical_measure: str = "cramersv",
            categorical_continuous_measure: str = "rankbiserial",
            binary_continuous_measure: str = "pointbiserial",
            issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        ) -> ScanResult:
            return scan_class.scan(
                snapshot=self,
                leakage_threshold=leakage_threshold,
                continuous_continuous_measure=continuous_continuous_measure,
                categorical_categorical_measure=categorical_categorical_measure,
                categorical_continuous_measure=categorical_continuous_measure,
                binary_continuous_measure=binary_continuous_measure,
                issue_storage_limit=issue_storage_limit,
            )

        method.__name__ = name
        method.__qualname__ = f"Snapshot.{name}"
        method.__doc__ = doc
        return use_config_for_missing_args(method)

    scan_target_leakage = _leakage_scan_method("scan_target_leakage", TargetLeakageScan, """\
        Look for features whose correlation with the target is too strong.

        ``leakage_threshold`` is one number, for example 0.9: a feature whose correlation with the target
        (by the measure chosen for its kind) is above it is an issue.""")
    scan_demographic_leakage = _leakage_scan_method("scan_demographic_leakage", DemographicLeakageScan, """\
        Look for features whose correlation with the protected attribute is too strong.

        ``leakage_threshold`` is one number, for example 0.9: a feature whose correlation with the protected
        attribute (by the measure chosen for its kind) is above it is an issue.""")
    del _leakage_scan_method

    @use_config_for_missing_args
    def scan_leakage(self, leakage_threshold: float = 0.9, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult:
        """Look for features that track the target or the protected attribute too closely.

        ``leakage_threshold`` is one number, for example 0.9: a feature whose correlation with the target or
        the protected attribute is above it is an issue. The training rows are clustered on their feature
        values, so features, target and protected attribute must be numbers without gaps.
        """
        return _bias_scans.scan_leakage(self, leakage_threshold, issue_storage_limit)

    @use_config_for_missing_args
    def scan_target_leakage_comparison(
        self,
        leakage_threshold: float = 0.9,
        minimum_segment_size: Optional[float] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Report the target leakage of the dataset that the comparison dataset does not show.

        ``leakage_threshold`` is one number, for example 0.9: a feature whose correlation with the target is
        above it leaks. Both datasets' rows are clustered on their feature values, so their features must
        be numbers without gaps.
        """
        return _bias_scans.scan_target_leakage_comparison(
            self, leakage_threshold, minimum_segment_size,
            (continuous_continuous_measure, categorical_categorical_measure, categorical_continuous_measure,
             binary_continuous_measure),
            issue_storage_limit,
        )

    @use_config_for_missing_args
    def scan_bias_sources(
        self,
        auto: bool = False,
        nr_groups: int = 20,
        minimum_segment_size: Optional[float] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Look for the segments of the training data where the model is biased, and for their causes.

        This scan takes no threshold intervals: ``nr_groups`` segments (clusters of the training rows, or
        tree segments with ``auto``) of at least ``minimum_segment_size`` rows are ranked by their bias.
        The features (and, with ``auto``, the protected attribute) must be numbers without gaps.
        """
        return _bias_scans.scan_bias_sources(
            self, auto, nr_groups, minimum_segment_size,
            (continuous_continuous_measure, categorical_categorical_measure, categorical_continuous_measure,
             binary_continuous_measure),
            issue_storage_limit,
        )

    @use_config_for_missing_args
    def unknown_missing_categories_scan(self, features: Optional[Sequence[str]] = None) -> ScanResult:
        """Report the categories that the dataset or the comparison dataset lacks.

        This scan takes no thresholds: every category seen in one dataset only is an issue."""
        return MissingUnknownFeatureCategoryScan.scan(snapshot=self, features=features)

    scan_distribution_change = _per_feature_scan_method(
        "scan_distribution_change", DistributionChangeMetricScan, ignore_lower_default=False, ignore_upper_default=True,
        doc="""Test each continuous feature's two-sample p-values between the dataset and the comparison dataset.

        ``thresholds`` maps a metric's name to its interval (lower, upper), for example
        ``{"kolmogorov_smirnov": (0.01, 1.0), "anderson_darling": (0.01, 1.0)}``: by default a p-value below
        its lower bound is an issue (the upper side is ignored).""",
    )
    scan_categorical_data_metrics = _per_feature_scan_method(
        "scan_categorical_data_metrics", CategoricalDataMetricsScan, ignore_lower_default=True,
        ignore_upper_default=False,
        doc="""Test each categorical feature's category metrics against their threshold intervals.

        ``thresholds`` maps a metric's name to its interval (lower, upper), for example
        ``{"missing_categories": (0, 0)}``: by default a value above its upper bound is an issue (the lower
        side is ignored).""",
    )  # fmt: skip
    scan_mixed_datatypes = _per_feature_scan_method(
        "scan_mixed_datatypes", MixedDatatypesMetricScan, ignore_lower_default=True, ignore_upper_default=False,
        doc="""Test each feature for mixed kinds of values (dates, capitals, separators, encodings...).

        ``thresholds`` maps a metric's name to its interval (lower, upper), for example
        ``{"check_mixed_capitalisation": (0, 0), "proportion_of_invalid_dates": (0, 0.01)}``: by default a
        value above its upper bound is an issue (the lower side is ignored).""",
    )

    @use_config_for_missing_args
    def scan_duplicate_rows(
        self, features: Optional[Sequence[str]] = None, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT
    ) -> ScanResult:
        """Scan the base dataset for groups of identical rows.

        This scan takes no thresholds: every group of two or more identical rows (over ``features``, or all
        columns) is an issue."""
        return DatasetDuplicateRowScan.scan(snapshot=self, features=features, issue_storage_limit=issue_storage_limit)

    @use_config_for_missing_args
    def scan_missing_data(self, threshold: float = 0.9, features: Optional[Sequence[str]] = None) -> ScanResult:
        """Scan the base dataset for columns whose share of null or zero cells is above the threshold.

        ``threshold`` is one share between 0 and 1, for example 0.9."""
        return MissingDataScan.scan(snapshot=self, threshold=threshold, features=features)

    @use_config_for_missing_args
    def scan_outliers(self, threshold: float = 3.0, features: Optional[Sequence[str]] = None) -> ScanResult:
        """Scan the continuous columns of the base dataset for values beyond the z-score threshold.

        ``threshold`` is one number of standard deviations, for example 3.0."""
        return OutlierScan.scan(snapshot=self, threshold=threshold, features=features)

    @use_config_for_missing_args
    def scan_sparsity(self, threshold: float = 0.9) -> ScanResult:
        """Scan the base dataset for a share of null or zero cells above the threshold.

        ``threshold`` is one share between 0 and 1, for example 0.9."""
        return SparsityScan.scan(snapshot=self, threshold=threshold)

    def get_all_scans(self) -> List[Scan]:
        """List scans we've done on this snapshot"""
        if not self.id:
            return []
        session = get_session()
        records = session.query(ScanRecord).filter(ScanRecord.snapshot_id == self.id).order_by(ScanRecord.created)
        return [Scan.from_record(record) for record in records]

    @use_config_for_missing_args
    def scan_data_issues(
        self,
        orderings: Optional[List[Tuple[str, str]]] = None,
        filter_ids: Optional[List[str]] = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[List[str]] = None,
        missing_category_feature_filter: Optional[List[str]] = None,
        unknown_category_feature_filter: Optional[List[str]] = None,
        range_feature_filter: Optional[List[str]] = None,
        duplicate_features_subset: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Check the dataset against the comparison dataset, or, without one, on its own.

        This scan takes no thresholds; the feature filters choose which features each check covers."""
        from vemo_ostrel.core.pipelines.data_issues_pipeline import (
            IdentifyDataIssuesPipeline,
            IdentifySoloDatasetIssuesPipeline,
        )

        if self.dataset is not None and self.comparison_dataset is not None:
            pipeline = IdentifyDataIssuesPipeline(
                datasets=[self.dataset, self.comparison_dataset],
                identical_feature_filter=identical_feature_filter,
                search_for_missing_features=search_for_missing_features,
                search_for_unknown_features=search_for_unknown_features,
                missing_category_feature_filter=missing_category_feature_filter,
                unknown_category_feature_filter=unknown_category_feature_filter,
                range_feature_filter=range_feature_filter,
                issue_storage_limit=issue_storage_limit,
            )
        elif self.dataset is not None:
            pipeline = IdentifySoloDatasetIssuesPipeline(
                adataset=self.dataset,
                orderings=orderings,
                filter_ids=filter_ids,
                duplicate_features_subset=duplicate_features_subset,
                issue_storage_limit=issue_storage_limit,
            )
        else:
            raise ValueError("The data scan requires at least a base dataset.")
        return run_as_scan(self, pipeline, "scan_data_issues")

    def get_validator(self) -> "Validator":  # noqa: F821
        """The Great Expectations validator of this snapshot's dataset, one per dataset"""
        # Imported here: the expectations library takes seconds to load.
        from vemo_ostrel.core.expectations import get_validator

        return get_validator(self.dataset)

    @use_config_for_missing_args
    def scan_expectations(
        self,
        *,
        validator: Optional["Validator"] = None,  # noqa: F821
        context: Optional["Context"] = None,  # noqa: F821
        suite_name: Optional[str] = None,
        results: Optional["CheckpointResult"] = None,  # noqa: F821
        json_suite: Optional[List] = None,
    ) -> ScanResult:
        """Validate the dataset against an expectation suite; each unexpected element is an issue.

        This scan takes no thresholds: the suite's expectations carry their own bounds."""
        # Arguments are checked before the scan is announced: a refused call stores no scan.
        pipeline = GEPipeline(
            dataset=self.dataset,
            validator=validator,
            context=context,
            suite_name=suite_name,
            results=results,
            json_suite=json_suite,
        )
        if results is None and json_suite is not None:
            from vemo_ostrel.core.expectations import checked_json_suite

            # Held until the run, so the pipeline finds this same validator.
            held_validator = self.get_validator()
            checked_json_suite(held_validator, json_suite)
        return run_as_scan(self, pipeline)

    @use_config_for_missing_args
    def scan_data_changes(
        self,
        snapshot: "Snapshot",
        group_by: Optional[str] = None,
        margin: float = 0.1,
        margin_per_field: Optional[Mapping[str, float]] = None,
    ) -> ScanResult:
        """Validate this snapshot's data against expectations derived from the other snapshot's data profile.

        This scan takes no threshold intervals: ``margin`` is one share, for example 0.1, of slack given to
        each expectation drawn from the profile; ``margin_per_field`` maps a feature's name to its own share,
        for example ``{"age": 0.2}``."""
        from vemo_ostrel.core.expectations import expectations_from_data_profile

        profile = snapshot.dataset.generate_data_profile(group_by=group_by)
        margins = margin_per_field if margin_per_field else {}
        json_suite: List[Dict[str, Any]] = []
        for record in profile.feature_profiles:
            json_suite.extend(expectations_from_data_profile(record, margin=margins.get(record.feature, margin)))
        return self.scan_expectations(json_suite=json_suite)

    @use_config_for_missing_args
    def scan_drift_metrics(
        self,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        """Scan the drift of each feature between the dataset and the comparison dataset.

        ``thresholds`` maps a measure's name to its interval (lower, upper), for example
        ``{"psi": (0.0, 0.1), "jensen_shannon": (0.0, 0.15), "kolmogorov_smirnov": (0.001, 1.0)}``. A measure
        left out is held to (0.5, 1.0), with the lower side ignored by default, except the KS p-value: without
        a threshold of its own, a p-value below 0.05 is an issue.
        """
        return DriftMetricScan.scan(
            snapshot=self,
            thresholds=thresholds,
            drift_measures=drift_measures,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            features=features,
            issue_storage_limit=issue_storage_limit,
            **kwargs,
        )

    @use_config_for_missing_args
    def scan_target_drift_metrics(
        self,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        """Scan the drift of the target between the dataset and the comparison dataset.

        ``thresholds`` maps a measure's name to its interval (lower, upper), for example
        ``{"psi": (0.0, 0.1)}``, as for :meth:`scan_drift_metrics`; without a threshold of its own, a KS
        p-value below 0.05 is an issue.
        """
        return TargetDriftMetricScan.scan(
            snapshot=self,
            thresholds=thresholds,
            drift_measures=drift_measures,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            issue_storage_limit=issue_storage_limit,
            **kwargs,
        )

    @use_config_for_missing_args
    def scan_concept_drift_metrics(
        self,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = None,
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        number_of_bins: int = 10,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        """Scan the drift of the target's distribution within the classes of each feature.

        ``thresholds`` maps a concept drift measure's name to its interval (lower, upper), for example
        ``{"jensen_shannon_distance": (0.0, 0.09)}``; a measure left out is held to (0.5, 1.0), with the
        lower side ignored by default.
        """
        return ConceptDriftMetricScan.scan(
            snapshot=self,
            thresholds=thresholds,
            concept_drift_measures=concept_drift_measures,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            issue_storage_limit=issue_storage_limit,
            number_of_bins=number_of_bins,
            **kwargs,
        )

    @use_config_for_missing_args
    def scan_accuracy_metrics_rca(
        self,
        thresholds: Thresholds = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        positive_outcome_class: int = 1,
        negative_outcome_class: int = 0,
        encoders: Optional[Mapping[str, Any]] = None,
        find_most_granular: bool = False,
        rca_search_features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Search the data for the segments where an accuracy metric crosses its threshold.

        ``thresholds`` maps a metric's name to its interval (lower, upper), for example
        ``{"accuracy": (0.8, 1.0)}``; a metric left out is held to (0.5, 1.0). By default segments below the
        lower bound are searched (the upper side is ignored).
        """
        from vemo_ostrel.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyAccuracyMetricIssuesRCA

        check_metric_snapshot(self, "accuracy", needs_bias_dataset=False)
        bias_params = self.bias_params
        if bias_params is None:
            bias_params = BiasParams(protected=None, privileged=None, unprivileged=None,
                                     positive_outcome_label=positive_outcome_class,
                                     negative_outcome_label=negative_outcome_class)
        return metric_rca_scan(
            self, SnapshotScanType.ACCURACY_METRICS_RCA, "scan_accuracy_metrics_rca", IdentifyAccuracyMetricIssuesRCA,
            bias_params, _metric_rca_options(thresholds, ignore_lower_threshold, ignore_upper_threshold, metric_filter,
                                             minimum_segment_size, find_most_granular, encoders, issue_storage_limit,
                                             rca_search_features))

    @use_config_for_missing_args
    def scan_bias_metrics_rca(
        self,
        thresholds: Thresholds = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        encoders: Optional[Mapping[str, Any]] = None,
        find_most_granular: bool = False,
        rca_search_features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Search the data for the segments where a bias metric crosses its threshold.

        ``thresholds`` maps a metric's name to its interval (lower, upper) for the difference between the
        groups, for example ``{"demographic_parity": (-0.1, 0.1)}``; a metric left out is held to (0.5, 1.0).
        By default segments above the upper bound are searched (the lower side is ignored).
        """
        from vemo_ostrel.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyBiasMetricIssuesRCA

        check_metric_snapshot(self, "bias", needs_bias_dataset=True)
        return metric_rca_scan(
            self, SnapshotScanType.BIAS_METRICS_RCA, "scan_bias_metrics_rca", IdentifyBiasMetricIssuesRCA,
            self.bias_params, _metric_rca_options(thresholds, ignore_lower_threshold, ignore_upper_threshold,
                                                  metric_filter, minimum_segment_size, find_most_granular, encoders,
                                                  issue_storage_limit, rca_search_features))

    @use_config_for_missing_args
    def scan_drift_metrics_rca(
        self,
        thresholds: Thresholds = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Mapping[str, Any]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        """Search the data for the segments where a feature drifts beyond its threshold.

        ``thresholds`` maps a measure's name to its interval (lower, upper), for example
        ``{"psi": (0.0, 0.1)}``; a measure left out is held to (0.0, 0.2), with the lower side ignored by
        default.
        """
        from vemo_ostrel.core.measures import DRIFT_MEASURES
        from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA

        return drift_rca_scan(
            self, SnapshotScanType.DRIFT_METRICS_RCA, "scan_drift_metrics_rca", IdentifyFeatureDriftIssuesRCA,
            DRIFT_MEASURES, drift_measures, "No appplicable drift measures available.", features,
            _rca_options(thresholds, ignore_lower_threshold, ignore_upper_threshold, minimum_segment_size,
                         find_most_granular, encoders, issue_storage_limit), kwargs)

    @use_config_for_missing_args
    def scan_target_drift_metrics_rca(
        self,
        thresholds: Thresholds = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Mapping[str, Any]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Search the data for the segments where the target drifts beyond its threshold.

        ``thresholds`` maps a measure's name to its interval (lower, upper), for example
        ``{"psi": (0.0, 0.1)}``; a measure left out is held to (0.0, 0.2).
        """
        from vemo_ostrel.core.measures import DRIFT_MEASURES
        from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import IdentifyTargetDriftIssuesRCA

        return drift_rca_scan(
            self, SnapshotScanType.DRIFT_METRICS_RCA, "scan_target_drift_metrics_rca", IdentifyTargetDriftIssuesRCA,
            DRIFT_MEASURES, drift_measures, "No appplicable drift measures available.", ...,
            _rca_options(thresholds, ignore_lower_threshold, ignore_upper_threshold, minimum_segment_size,
                         find_most_granular, encoders, issue_storage_limit), {})

    @use_config_for_missing_args
    def scan_concept_drift_metrics_rca(
        self,
        thresholds: Thresholds = None,
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Mapping[str, Any]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        """Search the data for the segments where the target's relation to a feature drifts beyond its threshold.

        ``thresholds`` maps a concept drift measure's name to its interval (lower, upper), for example
        ``{"jensen_shannon_distance": (0.0, 0.09)}``; a measure left out is held to (0.0, 0.2).
        """
        from vemo_ostrel.core.measures import CONCEPT_DRIFT_MEASURES
        from vemo_ostrel.core.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA

        check_concept_drift_snapshot(self)
        return drift_rca_scan(
            self, SnapshotScanType.CONCEPT_DRIFT_METRICS_RCA, "scan_concept_drift_metrics_rca",
            IdentifyConceptDriftIssuesRCA, CONCEPT_DRIFT_MEASURES, concept_drift_measures,
            "No appplicable concept drift measures available.", features,
            _rca_options(thresholds, ignore_lower_threshold, ignore_upper_threshold, minimum_segment_size,
                         find_most_granular, encoders, issue_storage_limit), kwargs)

    @use_config_for_missing_args
    def scan_fingerprints(
        self,
        other: "Snapshot",
        margin: float = 0.99,
        margin_per_field: Optional[Mapping[str, float]] = None,
        grouping: Optional[Any] = None,
        metrics: Optional[Sequence[str]] = None,
    ) -> ScanResult:
        """Compare another snapshot's data with this snapshot's data through their feature fingerprints.

        This scan takes no threshold intervals: ``margin`` is one share, for example 0.99, within which each
        statistic of a feature must agree between the two snapshots' data."""
        return _scan_fingerprints(self, other, margin, margin_per_field, grouping, metrics)


class SnapshotManager:
    def __init__(self, _project: "Project"):
        self._project = _project

    def create(
        self,
        *,
        name: str,
        dataset: AbstractDataset,
        model: BaseModel,
        comparison_dataset: Optional[AbstractDataset] = None,
        generate_data_profiles: bool = False,
        enable_significance_calculation: bool = False,
        pipeline_id: Optional[str] = None,
        pipeline_run_id: Optional[str] = None,
        **params,
    ) -> Snapshot:
        """Create a snapshot instance"""
        pipeline_id, pipeline_run_id = fill_pipeline_ids(pipeline_id, pipeline_run_id)
        return Snapshot(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            model=model,
            project=self._project,
            generate_data_profiles=generate_data_profiles,
            enable_significance_calculation=enable_significance_calculation,
            pipeline_id=pipeline_id,
            run_id=pipeline_run_id,
            **params,
        )

    def _own_records(self):
        # A manager sees the snapshots of its own project only.
        return get_session().query(SnapshotRecord).filter(SnapshotRecord.project_id == self._project.id)

    def get_by_id(self, snapshot_id: str) -> Optional[Snapshot]:
        """Get a snapshot by ID"""
        record = self._own_records().filter(SnapshotRecord.id == snapshot_id).one_or_none()
        if record is None:
            return None
        return Snapshot.from_record(record, self._project)

    def get_by_name(self, name: str) -> Optional[Snapshot]:
        """Get a snapshot by name"""
        record = self._own_records().filter(SnapshotRecord.name == name).order_by(SnapshotRecord.created).first()
        if record is None:
            return None
        return Snapshot.from_record(record, self._project)

    def get_all(self) -> List[Snapshot]:
        """List all snapshots"""
        records = self._own_records().order_by(SnapshotRecord.created)
        return [Snapshot.from_record(record, self._project) for record in records]
