"""What the drift, embeddings, recommender and time-series scan steps share: the whole-data
segment entries, choosing metrics by name, the inputs a metric cannot run without, and the
test of one metric value per metric against a threshold interval."""

from __future__ import annotations

import inspect
import math
from logging import Logger
from numbers import Number
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.pipelines.step import Step

ALL = "all"
NO_ISSUE = "no issue"
SUMMARY_COLUMNS = ["issue", "feature", "metric", "segment"]

_UNSET = object()


def ensure_whole_data_segment(store: Any, global_segment_size: Any = _UNSET) -> None:
    """Create the segment entries when missing and add "all" to them when absent.

    The writes land in the dictionaries the store answers with, which may be a parent's."""
    if store.get("segment_masks", _UNSET) is _UNSET:
        store.segment_masks = {}
        store.segment_business_rules = {}
    if ALL not in store.segment_masks:
        store.segment_masks[ALL] = np.array([])
        store.segment_business_rules[ALL] = ALL
        if global_segment_size is not _UNSET:
            store.global_segment_size = global_segment_size


def choose_metrics(registry: List[Callable], metric_filter: Optional[Iterable[str]]) -> List[Callable]:
    """The registry itself without a filter (later registrations take part), else its
    entries named in the filter, in registry order; an empty filter chooses nothing."""
    if metric_filter is None:
        return registry
    return [metric for metric in registry if metric.__name__ in metric_filter]


def missing_inputs(metric: Callable, inputs: Dict[str, Any]) -> List[str]:
    """The parameters the metric requires that the inputs leave out or hold as None."""
    try:
        parameters = inspect.signature(metric).parameters.values()
    except (TypeError, ValueError):  # a callable without a readable signature gets its chance
        return []
    return [
        p.name
        for p in parameters
        if p.default is inspect.Parameter.empty
        and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)
        and inputs.get(p.name) is None
    ]


def run_metrics(
    log: Logger, metrics: Sequence[Callable], inputs: Dict[str, Any], what: str
) -> Dict[str, Any]:
    """Call every metric with the inputs and key its value by name.

    A metric whose required inputs the pipeline does not have is skipped with the reason
    logged, so one absent optional input does not fail the whole scan."""
    values: Dict[str, Any] = {}
    for metric in metrics:
        absent = missing_inputs(metric, inputs)
        if absent:
            log.info("Skipped the %s metric %s: no %s given", what, metric.__name__, ", ".join(absent))
            continue
        values[metric.__name__] = metric(**inputs).value
    return values


def is_nan(value: Any) -> bool:
    """True for a float NaN; a value of another kind is not NaN (and not comparable either)."""
    return isinstance(value, Number) and not isinstance(value, bool) and math.isnan(value)


def comparable(value: Any) -> bool:
    """A value that a threshold test can judge: a real number that is not NaN."""
    return isinstance(value, Number) and not isinstance(value, (bool, complex)) and not math.isnan(value)


def summary_frame(rows: List[Dict[str, Any]]) -> pd.DataFrame:
    if rows:
        return pd.DataFrame(rows, columns=SUMMARY_COLUMNS)
    return pd.DataFrame(columns=SUMMARY_COLUMNS)


def hand_over_segments(pipeline: Any, tags: Iterable[str]) -> None:
    """One segment per label of the store's segment masks, tagged with the given names."""
    store = pipeline.store
    builder = SegmentBuilder()
    for label in store.segment_masks:
        builder.reset()
        builder.add_name(label).add_tag(set(tags))
        builder.add_business_rule(store.segment_business_rules[label])
        builder.add_mask(store.segment_masks[label])
        pipeline.add_segment(builder.build())


def record_metric_issue(pipeline, builder: IssueBuilder, rows: list, aggregate: IssueAggregate, metric, value, label: str) -> None:
    """Hand the pipeline the issue of a crossed side, count it and add its summary row."""
    rows.append({"issue": aggregate.name, "feature": None, "metric": label, "segment": [ALL]})
    builder.reset()
    builder.add_issue_name(aggregate.name).add_metric(metric, value).add_segment(ALL)
    issue = builder.add_threshold(aggregate.threshold).build()
    pipeline.add_issue(issue)
    aggregate.add_issue_found(issue)


class ThresholdMetricTest(Step):
    """Tests the store's one value per metric against a threshold interval.

    The embeddings and recommender pipelines each have a subclass that only changes the
    default of `ignore_upper_threshold`."""

    def __init__(
        self,
        threshold_interval: Tuple[float, float] = (0.5, 1.0),
        metric_thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        metrics_list: Optional[List[Callable]] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = False,
        **kwargs: Any,
    ):
        self.threshold_interval = threshold_interval
        self.threshold_lookup = metric_thresholds if metric_thresholds else {}
        self.metrics_list = metrics_list if metrics_list is not None else []
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        store = pipeline.store
        rows: List[Dict[str, Any]] = []
        builder = IssueBuilder()
        lookup = {metric.__name__: metric for metric in self.metrics_list}
        ensure_whole_data_segment(store)
        hand_over_segments(pipeline, lookup.keys())

        aggregates: Dict[str, IssueAggregate] = {}
        for name, value in store.metrics.items():
            interval = self.threshold_lookup[name] if name in self.threshold_lookup else self.threshold_interval
            low, high = interval
            below, above = f"{name}_below_threshold", f"{name}_above_threshold"
            sides = []
            if not self.ignore_lower_threshold:
                sides.append(below)
            if not self.ignore_upper_threshold:
                sides.append(above)
            log.info("Threshold issues %s", sides)
            own = {}
            for side in sides:
                own[side] = aggregates[side] = IssueAggregate(name=side, metric=lookup[name], threshold=interval)

            usable = comparable(value)
            if self.ignore_lower_threshold:
                low, high = (min(value, interval[0]) if usable else interval[0]), interval[1]
            if self.ignore_upper_threshold:
                low, high = interval[0], (max(value, interval[1]) if usable else interval[1])
            log.info("Min threshold = %s, Max threshold = %s", low, high)

            # NaN and values that are no number (None among them) are "no issue", as in every scan.
            if not usable or low <= value <= high:
                outcome = NO_ISSUE
            elif low > value:
                outcome = below
            else:
                outcome = above
            for side, aggregate in own.items():
                if side != outcome:
                    aggregate.add_issue_tested()
            if outcome == NO_ISSUE or outcome not in own:
                continue
            record_metric_issue(pipeline, builder, rows, own[outcome], lookup[name], value, name)

        for aggregate in aggregates.values():
            pipeline.add_aggregate_issue(aggregate)
        store.issues_summary = summary_frame(rows)
