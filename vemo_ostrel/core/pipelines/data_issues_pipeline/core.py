"""Data-issue records of a comparison dataset (or frame) measured against a base one."""

from typing import Any, Collection, List, Optional

from vemo_ostrel.core.issues import DataIssue, DataIssueBuilder
from vemo_ostrel.core.utils import guess_cont_cat_col

from .utils import (
    categorical_feature_missing,
    categorical_feature_unrecognized,
    continuous_feature_above_base_max,
    continuous_feature_below_base_min,
    identical_values,
    missing_features,
    sorted_values,
    unknown_features,
)

SEGMENT = "all"


def _passes(afilter: Optional[Collection[str]], feature: Any) -> bool:
    return afilter is None or feature in afilter


class _Records:
    """One builder, reset per record, and the list it fills."""

    def __init__(self):
        self.builder = DataIssueBuilder()
        self.items: List[DataIssue] = []

    def add(self, name: str, feature: Any, value: Any) -> None:
        self.builder.reset()
        self.items.append(
            self.builder.add_issue_name(name).add_feature_name(feature).add_segment(SEGMENT).add_value(value).build()
        )

    def features(self, name: str, names: List[Any]) -> None:
        for value in names:
            self.add(name, None, value)

    def categories(self, feature: Any, missing: List[Any], unrecognized: List[Any]) -> None:
        for value in missing:
            self.add("Missing Value", feature, value)
        for value in unrecognized:
            self.add("Unrecognized Value", feature, value)


def _names(dataset) -> List[str]:
    return list(dataset.all_feature_names) + [dataset.target_name]


def _categorical(dataset, feature: str) -> bool:
    return feature in dataset.categorical_features or (
        feature == dataset.target_name and bool(dataset.target_categorical)
    )


def get_abstractdataset_issues(
    base_dataset,
    comparison_dataset,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: Optional[List[str]] = None,
    range_feature_filter: Optional[List[str]] = None,
    missing_category_feature_filter: Optional[List[str]] = None,
    unknown_category_feature_filter: Optional[List[str]] = None,
) -> List[DataIssue]:
    records = _Records()
    base_names = _names(base_dataset)
    comparison_names = _names(comparison_dataset)
    if search_for_missing_features:
        records.features("Missing feature", sorted(set(base_names) - set(comparison_names)))
    if search_for_unknown_features:
        records.features("Unrecognized feature", sorted(set(comparison_names) - set(base_names)))
    for feature in base_names:
        if feature not in comparison_names:
            continue
        both_categorical = _categorical(base_dataset, feature) and _categorical(comparison_dataset, feature)
        missing: List[Any] = []
        unrecognized: List[Any] = []
        if both_categorical and _passes(missing_category_feature_filter, feature):
            missing = sorted_values(
                set(base_dataset.get_feature_categories(feature))
                - set(comparison_dataset.get_feature_categories(feature))
            )
        if both_categorical and _passes(unknown_category_feature_filter, feature):
            unrecognized = sorted_values(
                set(comparison_dataset.get_feature_categories(feature))
                - set(base_dataset.get_feature_categories(feature))
            )
        records.categories(feature, missing, unrecognized)
        if (
            _passes(range_feature_filter, feature)
            and feature in base_dataset.continuous_features
            and feature in comparison_dataset.continuous_features
        ):
            base_min = base_dataset.feature_min(feature)
            comparison_min = comparison_dataset.feature_min(feature)
            if comparison_min < base_min:
                records.add("Min value below base", feature, comparison_min)
            base_max = base_dataset.feature_max(feature)
            comparison_max = comparison_dataset.feature_max(feature)
            if comparison_max > base_max:
                records.add("Max value above base", feature, comparison_max)
        if _passes(identical_feature_filter, feature) and base_dataset.compare_feature(comparison_dataset, feature):
            records.add("Identical values", feature, "")
    return records.items


def get_data_issues(
    base_dataset,
    comparison_dataset,
    categorical_features: Optional[List[str]] = None,
    continuous_features: Optional[List[str]] = None,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: Optional[List[str]] = None,
    range_feature_filter: Optional[List[str]] = None,
    missing_category_feature_filter: Optional[List[str]] = None,
    unknown_category_feature_filter: Optional[List[str]] = None,
) -> List[DataIssue]:
    records = _Records()
    columns = list(base_dataset.columns)
    if categorical_features is None and continuous_features is None:
        categorical_features, continuous_features = guess_cont_cat_col(base_dataset, columns)
    if search_for_missing_features:
        records.features("Missing feature", missing_features(base_dataset, comparison_dataset))
    if search_for_unknown_features:
        records.features("Unrecognized feature", unknown_features(base_dataset, comparison_dataset))
    for feature in columns:
        if feature not in comparison_dataset.columns:
            continue
        categorical = None
        missing: List[Any] = []
        unrecognized: List[Any] = []
        if _passes(missing_category_feature_filter, feature):
            categorical = feature in categorical_features
            if categorical:
                missing = categorical_feature_missing(
                    base_dataset=base_dataset, comparison_dataset=comparison_dataset, afeature=feature
                )
        if _passes(unknown_category_feature_filter, feature):
            if categorical is None:
                categorical = feature in categorical_features
            if categorical:
                unrecognized = categorical_feature_unrecognized(
                    base_dataset=base_dataset, comparison_dataset=comparison_dataset, afeature=feature
                )
        records.categories(feature, missing, unrecognized)
        if _passes(range_feature_filter, feature) and feature in continuous_features:
            below = continuous_feature_below_base_min(base_dataset, comparison_dataset, feature)
            if below is not None:
                records.add("Min value below base", feature, below)
            above = continuous_feature_above_base_max(base_dataset, comparison_dataset, feature)
            if above is not None:
                records.add("Max value above base", feature, above)
        if _passes(identical_feature_filter, feature) and identical_values(base_dataset, comparison_dataset, feature):
            records.add("Identical values", feature, "")
    return records.items
