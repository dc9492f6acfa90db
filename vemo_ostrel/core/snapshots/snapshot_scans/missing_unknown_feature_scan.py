"""Categories that the base dataset holds and the comparison dataset lacks (missing), and the reverse (unknown)."""

import logging
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Set, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import _sorted_categories
from vemo_ostrel.core.issues import Issue, IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._metric_scans import MetricScan
from .scan_results import ScanResult

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

__all__ = ["MissingUnknownFeatureCategoryScan", "find_missing_and_unknown_categoies"]

# feature name -> (missing categories, unknown categories)
CategoryMap = Dict[str, Tuple[Set[Any], Set[Any]]]
# feature name -> (distinct categories in the base dataset, in the comparison dataset)
CountMap = Dict[str, Tuple[int, int]]

MISSING_CATEGORY = "Missing Category"
UNKNOWN_CATEGORY = "Unknown Category"
GLOBAL_SEGMENT_NAME = "all"


def _candidates(dataset) -> List[str]:
    names = list(dataset.categorical_features)
    if dataset.target_categorical:
        names.append(dataset.target_name)
    return names


def _categories(dataset, name: str) -> Set[Any]:
    # A gap in the data is no category: NaN never equals itself, so it would show as missing
    # and unknown at once; gaps are the missing-data scan's concern.
    return {value for value in dataset.get_feature_categories(name) if not _is_gap(value)}


def _is_gap(value: Any) -> bool:
    missing = pd.isna(value)
    return isinstance(missing, (bool, np.bool_)) and bool(missing)


def find_missing_and_unknown_categoies(
    snapshot: "Snapshot", features: Optional[Sequence[str]] = None
) -> Tuple[CategoryMap, CountMap]:
    """Per categorical feature of both datasets (and a categorical target), the categories one side lacks."""
    base = snapshot.dataset
    comparison = snapshot.comparison_dataset
    if comparison is None:
        raise ValueError("The missing or unknown category scan needs a snapshot with a comparison dataset.")
    category_map: CategoryMap = {}
    count_map: CountMap = {}
    compared = set(_candidates(comparison))
    for name in _candidates(base):
        if name not in compared:
            continue
        if features is not None and name not in features:
            continue
        missing, unknown = category_map.setdefault(name, (set(), set()))
        in_base = _categories(base, name)
        in_comparison = _categories(comparison, name)
        count_map.setdefault(name, (len(in_base), len(in_comparison)))
        missing.update(in_base - in_comparison)
        unknown.update(in_comparison - in_base)
    return category_map, count_map


def _in_order(categories: Set[Any]) -> Tuple[Any, ...]:
    # Issues of one feature in ascending category order, so runs report alike.
    return _sorted_categories(np.array(list(categories), dtype=object))


class MissingUnknownFeatureCategoryScan(MetricScan):
    SCAN_NAME = "missing_or_unknown_feature_category"
    SCAN_TYPE = SnapshotScanType.MISSING_DATA
    DESCRIPTION = (
        "Scan for missing data issues. This scans the base dataset for missing data issues. An missing data issue "
        "is the result of the dataset having a feature with missing data fraction above the specified threshold. "
    )
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(cls, *, snapshot: "Snapshot", features: Optional[Sequence[str]] = None, **_) -> ScanResult:
        cls.log.info("Searching for missing/unknown categories %s.", snapshot.name)
        category_map, count_map = find_missing_and_unknown_categoies(snapshot, features)
        cls.log.info("Missing/Unknown Category Map = %s", category_map)
        segment = (
            SegmentBuilder()
            .reset()
            .add_name(GLOBAL_SEGMENT_NAME)
            .add_tag({"missing value", "unknown value"})
            .add_business_rule(GLOBAL_SEGMENT_NAME)
            .add_mask([])
            .add_global_tag(True)
            # after the mask, which sets the count to its true entries
            .add_number_of_samples(snapshot.dataset.number_of_samples)
            .build()
        )
        issue_builder = IssueBuilder()
        kinds = (MISSING_CATEGORY, UNKNOWN_CATEGORY)
        aggregates = [IssueAggregate(name=kind, threshold=(0, 0)) for kind in kinds]
        found: Tuple[List[Issue], List[Issue]] = ([], [])
        totals = [0, 0]
        for feature, sides in category_map.items():
            for side, kind in enumerate(kinds):
                for category in _in_order(sides[side]):
                    issue = (
                        issue_builder.add_issue_name(kind)
                        .add_feature_name(feature)
                        .add_value(category)
                        .add_segment(GLOBAL_SEGMENT_NAME)
                        .build()
                    )
                    found[side].append(issue)
                    aggregates[side].add_issue_found(issue)
                totals[side] += count_map[feature][side]
        for aggregate, total in zip(aggregates, totals):
            aggregate.total_issues_tested = total
        missing, unknown = found
        cls.log.info("Found %s issues where features had missing categories.", len(missing))
        cls.log.info("Found %s issues where features had unknown categories.", len(unknown))
        return ScanResult(segments=[segment], issues=missing + unknown, aggregate_issues=aggregates, metrics={})

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return {"features": None}
