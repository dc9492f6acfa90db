"""Testing computed metric values against closed threshold intervals.

One implementation for every metric scan: the accuracy and bias scans test one
value per metric, the categorical-data, distribution-change and mixed-datatype
scans one value per feature and metric.
"""

import logging
import math
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

import pandas as pd

from vemo_ostrel.core.issues import Issue, IssueAggregate, IssueBuilder, Segment, SegmentBuilder

Interval = Tuple[float, float]
# (feature or None, metric name, value)
Entry = Tuple[Optional[str], str, Any]
# Called as update(feature, (metric name, value), metric function, effective interval, aggregates, issues).
Update = Callable[[Optional[str], Tuple[str, Any], Callable, Interval, Dict[str, IssueAggregate], List[Issue]], None]

GLOBAL_SEGMENT_NAME = "all"

log = logging.getLogger(__name__)


def issue_names(metric_name: str) -> Tuple[str, str]:
    return metric_name + "_below_threshold", metric_name + "_above_threshold"


def is_missing(value: Any) -> bool:
    """A value that could not be formed: None, pandas' NA or NaN. Anything not a real number raises TypeError."""
    if value is None or value is pd.NA:
        return True
    return math.isnan(value)


def global_segment(metric_names: Iterable[str]) -> Segment:
    return (
        SegmentBuilder()
        .reset()
        .add_name(GLOBAL_SEGMENT_NAME)
        .add_tag(set(metric_names))
        .add_business_rule(GLOBAL_SEGMENT_NAME)
        .add_mask([])
        .build()
    )


def threshold_test(
    entries: Iterable[Entry],
    metrics_list: Sequence[Callable],
    threshold_lookup: Optional[Mapping[str, Interval]],
    ignore_thresholds: Tuple[bool, bool],
    default_interval: Interval,
    update: Update,
) -> Tuple[Segment, List[Issue], List[IssueAggregate]]:
    """The whole-data segment, the issues and the aggregates of the tested values.

    An ignored side gets no aggregate and its bound is widened to take the value in,
    so it is never crossed; aggregates keep the configured interval.
    """
    metrics_lookup = {function.__name__: function for function in metrics_list}
    segment = global_segment(metrics_lookup)
    issue_aggregate: Dict[str, IssueAggregate] = {}
    issues: List[Issue] = []
    ignore_lower, ignore_upper = ignore_thresholds
    for feature, metric_name, value in entries:
        if threshold_lookup is not None and metric_name in threshold_lookup:
            interval = threshold_lookup[metric_name]
        else:
            interval = default_interval
        min_threshold, max_threshold = interval
        below, above = issue_names(metric_name)
        for side, ignored in ((below, ignore_lower), (above, ignore_upper)):
            if not ignored and side not in issue_aggregate:
                function = metrics_lookup[metric_name]
                issue_aggregate[side] = IssueAggregate(name=side, metric=function, threshold=interval)
        if ignore_lower:
            min_threshold = interval[0] if is_missing(value) else min(value, interval[0])
        if ignore_upper:
            max_threshold = interval[1] if is_missing(value) else max(value, interval[1])
        update(
            feature,
            (metric_name, value),
            metrics_lookup[metric_name],
            (min_threshold, max_threshold),
            issue_aggregate,
            issues,
        )
    return segment, issues, list(issue_aggregate.values())


def update_metric_issues(
    metric_name_value: Tuple[str, Any],
    ametric_function: Callable,
    min_max_threshold: Interval,
    issue_aggregate: Dict[str, IssueAggregate],
    issues: List[Issue],
    feature: Optional[str] = None,
    logger: Optional[logging.Logger] = None,
) -> None:
    """Count one tested value on its metric's aggregates; a value outside its interval becomes an issue.

    The interval is closed. A value that could not be formed (NaN, None) is clean:
    it counts as tested and a warning says so.
    """
    ib = IssueBuilder()
    metric_name, metric_value = metric_name_value
    min_threshold, max_threshold = min_max_threshold
    below, above = issue_names(metric_name)

    missing = is_missing(metric_value)
    if missing or (min_threshold <= metric_value and metric_value <= max_threshold):
        if missing:
            where = "" if feature is None else f" of feature '{feature}'"
            (logger or log).warning(
                "Metric '%s'%s has no value (%s); it passes as clean.", metric_name, where, metric_value
            )
        if below in issue_aggregate:
            issue_aggregate[below].add_issue_tested()
        if above in issue_aggregate:
            issue_aggregate[above].add_issue_tested()
        return

    if min_threshold > metric_value:
        issue, other = below, above
    else:
        issue, other = above, below
    if other in issue_aggregate:
        issue_aggregate[other].add_issue_tested()

    an_issue = (
        ib.reset()
        .add_issue_name(issue)
        .add_metric(ametric_function, metric_value)
        .add_feature_name(feature)
        .add_segment(GLOBAL_SEGMENT_NAME)
        .add_threshold(issue_aggregate[issue].threshold)
        .build()
    )
    issue_aggregate[issue].add_issue_found(an_issue)
    issues.append(an_issue)


def first_issues(issues: List[Issue], issue_storage_limit: Optional[int]) -> List[Issue]:
    """The first `issue_storage_limit` issues (all of them for none; a negative limit drops from the end)."""
    return issues[:issue_storage_limit]
