"""Fingerprints of a table's features, and the comparison of two tables through them.

Two tables are compared feature by feature: each feature gets a few statistics suited to its kind,
and each statistic of the first table must lie within a margin of the same statistic of the second.
Before that, the shapes and the agreement of sums and means give a guess at how the second table
came from the first (a replica, a part of its columns, a sample of its rows or a pivot).
"""

from __future__ import annotations

import html
import logging
import math
import warnings
from dataclasses import dataclass, field
from enum import Enum, auto
from operator import methodcaller
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Set, Tuple, Union

import numpy as np
import pandas as pd
from dateutil.parser import ParserError
from pandas.api.types import is_datetime64_any_dtype, is_numeric_dtype
from pandas.core.groupby import DataFrameGroupBy, SeriesGroupBy

from vemo_ostrel import _native
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.step import Step

# ------------------------------------------------------------------ records


class ValidationType(Enum):
    """Describes the relationship between two tables"""

    REPLICA = "replica"
    SAMPLE = "sample"
    PART = "part"
    PIVOT = "pivot"


class FeatureType(Enum):
    CONTINUOUS = auto()
    CATEGORICAL = auto()
    DATE = auto()
    ID = auto()


# Anything a table's group-by takes as its key.
Grouping = Union[str, List[str], Callable]


@dataclass
class FingerPrint:
    """Fingerprint for a given feature"""

    feature: str
    type: FeatureType
    metrics: Dict[str, Any]
    group: Optional[str] = None


@dataclass
class Result:
    """Result of comparing two fingerprints"""

    description: str
    passed: bool
    feature: str
    group: Optional[str] = None
    metric: Optional[str] = None
    metric_value: Optional[Any] = None
    metric_value_other: Optional[Any] = None

    def to_dict(self) -> Dict[str, Any]:
        """Convert to dictionary for consumption into dataframe results"""
        return {
            "Description": self.description,
            "Passed": self.passed,
            "Feature": self.feature,
            "Group": self.group,
            "Metric": self.metric,
            "Value 1": self.metric_value,
            "Value 2": self.metric_value_other,
        }


@dataclass
class Match:
    """How well does a dataset match to another?"""

    grouping: str
    similarity: float

    def to_dict(self) -> Dict[str, Any]:
        return {"grouping": self.grouping, "similarity": self.similarity}


_HTML_BREAK = "\n        "


@dataclass
class CompareResult:
    """Result of comparing two datasets together"""

    type: ValidationType
    results: List[Result] = field(repr=False)
    matching: List[Match] = field(default_factory=list)
    # Tables compare through the lists they are built from.
    results_df: pd.DataFrame = field(init=False, repr=False, compare=False)
    matching_df: pd.DataFrame = field(init=False, repr=False, compare=False)
    passed: int = field(init=False)
    failed: int = field(init=False)
    total: int = field(init=False)

    def __post_init__(self):
        """Count results"""
        self.results_df = pd.DataFrame([result.to_dict() for result in self.results])
        self.matching_df = pd.DataFrame([match.to_dict() for match in self.matching])
        if "Passed" in self.results_df.columns:
            outcome = self.results_df["Passed"]
            # == rather than `is`: NumPy booleans count too; anything else counts in neither
            self.passed = int((outcome == True).sum())  # noqa: E712
            self.failed = int((outcome == False).sum())  # noqa: E712
        else:
            self.passed = self.failed = 0
        self.total = self.passed + self.failed

    def _repr_html_(self) -> str:
        """Pretty print for notebooks"""
        # Names and values come from the data: a notebook must show them as text, never run them.
        settings = dict(max_rows=10, show_dimensions=True, escape=True)
        return (
            "<div>"
            + _HTML_BREAK
            + f"<h4>Data is a <b>{html.escape(str(self.type.value))}</b> of the first dataset</h4>"
            + _HTML_BREAK
            + f"<p>{self.passed} checks passed, {self.failed} failed.</p>"
            + _HTML_BREAK
            + self.results_df.to_html(**settings)
            + _HTML_BREAK
            + self.matching_df.to_html(**settings)
            + _HTML_BREAK
            + "</div>"
            + _HTML_BREAK
        )


# ------------------------------------------------------------------ metric table


@dataclass
class Metric:
    name: str
    types: Set[FeatureType]
    method: Callable[[Any], Any]


ALL: Set[FeatureType] = set(FeatureType)
NOT_CATEGORICAL: Set[FeatureType] = ALL - {FeatureType.CATEGORICAL}


def size(s: Union[pd.Series, SeriesGroupBy]) -> int:
    """Get the number of entries in a series or grouped series"""
    if isinstance(s, pd.Series):
        return s.size
    return s.size()


def _missing(s: Union[pd.Series, SeriesGroupBy]) -> Any:
    return size(s) - s.count()


def similarity(x: float, y: float) -> float:
    return 1 - abs(x - y) / x


FINGERPRINT_METRICS: List[Metric] = [
    Metric("count", ALL, size),
    Metric("min", NOT_CATEGORICAL, methodcaller("min")),
    Metric("max", NOT_CATEGORICAL, methodcaller("max")),
    Metric("mean", NOT_CATEGORICAL, methodcaller("mean")),
    Metric("median", NOT_CATEGORICAL, methodcaller("median")),
    Metric("missing", ALL, _missing),
    Metric("sum", {FeatureType.CONTINUOUS}, methodcaller("sum")),
    Metric("unique", ALL, methodcaller("nunique")),
    Metric("std", {FeatureType.CONTINUOUS, FeatureType.DATE}, methodcaller("std")),
]

# ------------------------------------------------------------------ feature fingerprints

# How many leading values decide whether a text column holds dates.
_DATE_PROBE = 50


def _is_text(dtype: Any) -> bool:
    return dtype == "object" or dtype == "string"


def _to_dates(values: pd.Series) -> pd.Series:
    with warnings.catch_warnings():
        # Text without one clear format is read value by value; that is the intent here, not a problem.
        warnings.filterwarnings("ignore", "Could not infer format", UserWarning)
        return pd.to_datetime(values)


def _parses_as_dates(values: pd.Series) -> bool:
    try:
        _to_dates(values)
    except (ParserError, ValueError):
        return False
    return True


def identify_featuretype(feature: pd.Series) -> FeatureType:
    """Determine the feature type of a series"""
    if not _is_text(feature.dtype):
        return FeatureType.CONTINUOUS
    if not _parses_as_dates(feature.iloc[:_DATE_PROBE]):
        return FeatureType.CATEGORICAL
    # Dates must parse as a whole column, the way the metrics read them: a later value that is
    # no date (or a second format) makes the column text.
    if len(feature) > _DATE_PROBE and not _parses_as_dates(feature):
        return FeatureType.CATEGORICAL
    return FeatureType.DATE


def _as_dates(feature: Union[pd.Series, SeriesGroupBy]) -> Union[pd.Series, SeriesGroupBy]:
    if isinstance(feature, pd.Series):
        return _to_dates(feature)
    # Regroup the parsed column by the same grouper, so each group reads dates rather than text.
    return _to_dates(feature.obj).groupby(feature._grouper)


def _timestamps_as_ns(value: Any) -> Any:
    if isinstance(value, pd.Timestamp):
        return int(value.value)
    if isinstance(value, pd.Series) and is_datetime64_any_dtype(value.dtype):
        # Per-group timestamps are stored as whole-column ones are; a group without any keeps NaT.
        nanoseconds = value.array.asi8
        if not value.isna().any():
            return pd.Series(nanoseconds, index=value.index)
        return pd.Series(np.where(value.isna(), pd.NaT, nanoseconds), index=value.index, dtype=object)
    return value


def _without_na(value: Any) -> Any:
    # Nullable columns (a dataset's frame uses them) give pandas' NA for a missing statistic,
    # which no comparison can take: it reads as not a number, like the NaN of a plain column.
    if value is pd.NA:
        return math.nan
    if isinstance(value, pd.Series) and isinstance(value.dtype, pd.api.extensions.ExtensionDtype):
        if not is_datetime64_any_dtype(value.dtype) and value.isna().any():
            return value.astype(object).where(value.notna(), math.nan)
    return value


def _metric_value(metric: Metric, feature: Union[pd.Series, SeriesGroupBy]) -> Any:
    try:
        value = metric.method(feature)
    except TypeError:
        # A statistic the data cannot give (the sum of date-times, the mean of categories or of
        # text identifiers) reads as not a number on both sides alike, so the tables still compare.
        return math.nan
    return _without_na(value)


def generate_feature_metrics(
    feature_type: FeatureType,
    feature: Union[pd.Series, SeriesGroupBy],
    only_metrics: Optional[Iterable[str]] = None,
) -> Dict[str, Any]:
    """Generate relevant metrics for this feature"""
    data = feature.obj if isinstance(feature, SeriesGroupBy) else feature
    if feature_type is FeatureType.DATE and _is_text(data.dtype):
        feature = _as_dates(feature)
    metrics: Dict[str, Any] = {}
    for metric in FINGERPRINT_METRICS:
        if only_metrics and metric.name not in only_metrics:
            continue
        if feature_type not in metric.types:
            continue
        metrics[metric.name] = _timestamps_as_ns(_metric_value(metric, feature))
    return metrics


def fingerprint_feature(
    feature: Union[pd.Series, SeriesGroupBy],
    feature_name: str,
    feature_type: FeatureType,
    only_metrics: Optional[Iterable[str]] = None,
) -> FingerPrint:
    """Create a fingerprint of a feature"""
    return FingerPrint(
        feature=feature_name,
        type=feature_type,
        metrics=generate_feature_metrics(feature_type, feature, only_metrics),
        group=None,
    )


def create_fingerprints_per_group(
    feature: str, feature_type: FeatureType, all_feature_metrics: Mapping[str, pd.Series]
) -> Dict[str, FingerPrint]:
    fingerprints: Dict[str, FingerPrint] = {}
    for name, per_group in all_feature_metrics.items():
        for label, value in per_group.items():
            key = str(label)
            fingerprint = fingerprints.get(key)
            if fingerprint is None:
                fingerprint = fingerprints[key] = FingerPrint(feature=feature, type=feature_type, metrics={}, group=key)
            fingerprint.metrics[name] = value
    return fingerprints


# ------------------------------------------------------------------ comparison


def _no_value(value: Any) -> bool:
    # NaT too: the spread of a date column with one value has none, on both sides alike.
    return value is pd.NaT or (isinstance(value, float) and math.isnan(value))


def is_similar(x: Any, y: Any, margin: float) -> bool:
    """Are <x> and <y> similar within <margin>?"""
    if _no_value(x) and _no_value(y):
        return True
    if x is pd.NaT:
        return False
    # Measured against the magnitude of x, so negative sums and means compare like positive ones.
    magnitude = abs(x)
    delta = magnitude - margin * magnitude
    return bool(x - delta <= y and y <= x + delta)


def compare_fingerprints(f1: FingerPrint, f2: FingerPrint, margin: float) -> List[Result]:
    """Do these two fingerprints compare?"""
    if f1.type != f2.type:
        return [Result("Column types are different", False, f1.feature, None, None, f1.type, f2.type)]
    results = []
    for name, value in f1.metrics.items():
        other = f2.metrics[name]
        results.append(Result("measure", is_similar(value, other, margin), f1.feature, f1.group, name, value, other))
    return results


def _missing_feature(feature: str) -> List[Result]:
    return [Result("missing feature", False, feature)]


def compare_feature(
    d1: pd.DataFrame, d2: pd.DataFrame, feature: str, margin: float, metrics: Optional[Iterable[str]] = None
) -> List[Result]:
    """Does a feature compare within a margin?"""
    if feature not in d2.columns:
        return _missing_feature(feature)
    type_1 = identify_featuretype(d1[feature])
    type_2 = identify_featuretype(d2[feature])
    return compare_fingerprints(
        fingerprint_feature(d1[feature], feature, type_1, metrics),
        fingerprint_feature(d2[feature], feature, type_2, metrics),
        margin,
    )


def compare_grouped_feature(
    d1: pd.DataFrame,
    d2: pd.DataFrame,
    group_1: DataFrameGroupBy,
    group_2: DataFrameGroupBy,
    feature: str,
    margin: float,
    metrics: Optional[Iterable[str]] = None,
) -> List[Result]:
    if feature not in d2.columns:
        return _missing_feature(feature)
    type_1 = identify_featuretype(d1[feature])
    type_2 = identify_featuretype(d2[feature])
    groups_1 = create_fingerprints_per_group(feature, type_1, generate_feature_metrics(type_1, group_1[feature], metrics))
    groups_2 = create_fingerprints_per_group(feature, type_2, generate_feature_metrics(type_2, group_2[feature], metrics))
    results: List[Result] = []
    for key, fingerprint in groups_2.items():
        if key in groups_1:
            results.extend(compare_fingerprints(groups_1[key], fingerprint, margin))
    return results


def _shared_features(d1: pd.DataFrame, d2: pd.DataFrame) -> List[Any]:
    # In the first table's column order, so runs repeat.
    other = set(d2.columns)
    return [name for name in dict.fromkeys(d1.columns) if name in other]


def compare_features(
    d1: pd.DataFrame,
    d2: pd.DataFrame,
    default_margin: float,
    margin_per_field: Mapping[str, float],
    features: Optional[List[str]] = None,
    grouping: Optional[Grouping] = None,
    metrics: Optional[Iterable[str]] = None,
) -> List[Result]:
    """Do all the features compare within margin?"""
    shared = _shared_features(d1, d2)
    visited = shared if features is None else features
    shared = set(shared)
    if grouping:
        group_1, group_2 = d1.groupby(grouping), d2.groupby(grouping)
    results: List[Result] = []
    for name in visited:
        if name not in shared:
            continue
        margin = margin_per_field.get(name, default_margin)
        if grouping:
            results.extend(compare_grouped_feature(d1, d2, group_1, group_2, name, margin, metrics=metrics))
        else:
            results.extend(compare_feature(d1, d2, name, margin, metrics=metrics))
    return results


# ------------------------------------------------------------------ dataset comparison


def compare_avg_sum(dataset_1: pd.DataFrame, dataset_2: pd.DataFrame, margin: float) -> Tuple[int, int]:
    """Compare avg and sum for both datasets"""
    matching_sums = 0
    matching_avgs = 0
    for name in _shared_features(dataset_1, dataset_2):
        column_1, column_2 = dataset_1[name], dataset_2[name]
        if not (is_numeric_dtype(column_1.dtype) and is_numeric_dtype(column_2.dtype)):
            continue
        if is_similar(_without_na(column_1.sum()), _without_na(column_2.sum()), margin):
            matching_sums += 1
        if is_similar(_without_na(column_1.mean()), _without_na(column_2.mean()), margin):
            matching_avgs += 1
    return matching_sums, matching_avgs


def compare_datasets(
    dataset_1: pd.DataFrame,
    dataset_2: pd.DataFrame,
    margin: float = 0.9,
    margin_per_field: Optional[Mapping[str, float]] = None,
    grouping: Optional[Grouping] = None,
    metrics: Optional[Iterable[str]] = None,
) -> CompareResult:
    """Compare two datasets returning a guess at the relationship and whether they compare
    within the margin of error"""
    rows_1, columns_1 = dataset_1.shape
    rows_2, columns_2 = dataset_2.shape
    has_similar_rows = is_similar(rows_1, rows_2, margin)
    has_similar_cols = is_similar(columns_1, columns_2, margin)
    if not margin_per_field:
        margin_per_field = {}
    if metrics is not None:
        # Read once per feature: a one-shot iterable would be spent on the first.
        metrics = list(metrics)

    if has_similar_rows and has_similar_cols:
        relation = ValidationType.REPLICA
    elif has_similar_rows:
        relation = ValidationType.PART
        metrics = metrics or ["mean", "sum"]
    else:
        sum_count, avg_count = compare_avg_sum(dataset_1, dataset_2, margin)
        if avg_count > sum_count:
            relation = ValidationType.SAMPLE
            metrics = metrics or ["mean"]
        else:
            relation = ValidationType.PIVOT

    results = compare_features(dataset_1, dataset_2, margin, margin_per_field, grouping=grouping, metrics=metrics)
    return CompareResult(type=relation, results=results)


def _text_label_check(names: List[Any]) -> None:
    # Grouping texts are the sorted names joined by ", ": refuse other labels before the search,
    # with the error the join itself gives.
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"sequence item 0: expected str instance, {type(name).__name__} found")


def guess_table_relations(
    original: pd.DataFrame,
    other: pd.DataFrame,
    margin: float = 0.99,
    features: Optional[Iterable[str]] = None,
    max_depth: int = 4,
) -> List[Match]:
    """Determine if <other> is a transformation of <original> and how.

    This is directional, we're looking to see if <other> contains aggregates
    of <original> somehow.

    :param margin: How similar should the columns be?
    :param features: Only include specific features in the testing
    :param max_depth: How many combinations of fields to try?
    :return: a list of possible Match records containing feature names and similarity.
    """
    distinct = original.nunique(dropna=False)
    orig_value_counts = dict(zip(distinct.index, distinct.to_numpy()))
    candidates = list(dict.fromkeys(original.columns))
    wanted = set(features) if features is not None else None
    if wanted:
        candidates = [name for name in candidates if name in wanted]
    max_depth = int(max_depth)
    if max_depth < 1 or not candidates:
        return []
    _text_label_check(candidates)

    counts = np.array([orig_value_counts[name] for name in candidates], dtype=np.int64)
    other_row_count = int(other.shape[0])
    positions, products = _native.grouping_matches(counts, max_depth, other_row_count, float(margin))

    matches: List[Match] = []
    for row, product in zip(positions.tolist(), products.tolist()):
        columns = [position for position in row if position >= 0]
        # Beyond int64 the kernel says -1: the exact product is the Python integer one.
        grouped_row_count = product if product >= 0 else math.prod(int(counts[c]) for c in columns)
        closeness = similarity(grouped_row_count, other_row_count) if grouped_row_count else math.nan
        grouping = ", ".join(sorted(candidates[c] for c in columns))
        matches.append(Match(grouping=grouping, similarity=closeness))
    return matches


# ------------------------------------------------------------------ pipeline


class FingerprintPipeline(Pipeline):
    """VEMO pipeline for running fingerprinting"""

    def __init__(
        self,
        df1: pd.DataFrame,
        df2: pd.DataFrame,
        margin: float,
        margin_per_field: Mapping[str, float],
        grouping: Optional[Grouping],
        metrics: Optional[Iterable[str]] = None,
    ):
        self.df1 = df1
        self.df2 = df2
        self.margin = margin
        self.margin_per_field = margin_per_field
        self.grouping = grouping
        self.metrics = metrics
        self.compare_result: Optional[CompareResult] = None
        assert isinstance(df1, pd.DataFrame)
        assert isinstance(df2, pd.DataFrame)
        super().__init__(steps=[FingerprintStep()])


class FingerprintStep(Step):
    def execute(self, log: logging.Logger, pipeline: FingerprintPipeline, **kwargs: Any) -> None:
        pipeline.compare_result = compare_datasets(
            pipeline.df1,
            pipeline.df2,
            pipeline.margin,
            pipeline.margin_per_field,
            pipeline.grouping,
            metrics=pipeline.metrics,
            **kwargs,
        )
        self.add_segments(pipeline)
        self.add_issues(pipeline)

    def add_segments(self, pipeline: FingerprintPipeline) -> None:
        """Create data for generating segment results"""
        builder = SegmentBuilder()
        store = pipeline.store
        if store.get("segment_masks", None) is None:
            store.segment_masks = {}
            store.segment_business_rules = {}
        if "all" not in store.segment_masks:
            store.segment_masks["all"] = np.array([])
            store.segment_business_rules["all"] = "all"
        builder.reset()
        builder.add_name("all")
        builder.add_business_rule(store.segment_business_rules["all"])
        builder.add_global_tag(True)
        builder.add_mask(store.segment_masks["all"])
        pipeline.add_segment(builder.build())

    def add_issues(self, pipeline: FingerprintPipeline) -> None:
        """Create data for generating issue results"""
        aggregates: Dict[Tuple[Any, Any], IssueAggregate] = {}
        compare_result = pipeline.compare_result
        assert isinstance(compare_result, CompareResult)
        relation = compare_result.type.value.lower()
        builder = IssueBuilder()
        for result in compare_result.results:
            key = (result.feature, result.metric)
            margin = pipeline.margin_per_field.get(result.feature, pipeline.margin)
            name = relation if result.description == "measure" else result.description
            aggregate = aggregates.get(key)
            if aggregate is None:
                aggregate = aggregates[key] = IssueAggregate(
                    name=name, metric=result.metric, features={result.feature}, threshold=(margin, margin)
                )
                pipeline.add_aggregate_issue(aggregate)
            if result.passed:
                aggregate.add_issue_tested()
                continue
            issue = (
                builder.reset()
                .add_issue_name(name)
                .add_metric(result.metric, _as_float(result.metric_value))
                .add_feature_name(result.feature)
                .add_segment("all")
                .add_threshold((margin, margin))
                .build()
            )
            aggregate.add_issue_found(issue)
            pipeline.add_issue(issue)


def _as_float(value: Any) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan


__all__ = [
    "ALL",
    "FINGERPRINT_METRICS",
    "NOT_CATEGORICAL",
    "CompareResult",
    "FeatureType",
    "FingerPrint",
    "FingerprintPipeline",
    "FingerprintStep",
    "Grouping",
    "Match",
    "Metric",
    "Result",
    "ValidationType",
    "compare_avg_sum",
    "compare_datasets",
    "compare_feature",
    "compare_features",
    "compare_fingerprints",
    "compare_grouped_feature",
    "create_fingerprints_per_group",
    "fingerprint_feature",
    "generate_feature_metrics",
    "guess_table_relations",
    "identify_featuretype",
    "is_similar",
    "similarity",
    "size",
]
