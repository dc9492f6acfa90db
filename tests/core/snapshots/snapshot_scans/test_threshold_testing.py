"""The threshold test that every metric scan runs, table by table, on all five scan classes."""

import logging
import math

import pytest

from vemo_ostrel.core.issues import IssueAggregate
from vemo_ostrel.core.metrics.categorical_data.metrics import CategoricalDataMetric
from vemo_ostrel.core.snapshots.snapshot_scans import (
    AccuracyMetricScan,
    BiasMetricScan,
    CategoricalDataMetricsScan,
    DistributionChangeMetricScan,
    MixedDatatypesMetricScan,
)

WHOLE_DATA = [AccuracyMetricScan, BiasMetricScan]
PER_FEATURE = [CategoricalDataMetricsScan, DistributionChangeMetricScan, MixedDatatypesMetricScan]
NAN, INF = float("nan"), float("inf")


def m(**_):
    return None


def n(**_):
    return None


def values_for(scan, values, feature="f"):
    """The scan's form of computed values: one per metric, or one record per feature and metric."""
    if scan in WHOLE_DATA:
        return dict(values)
    return {feature: {name: CategoricalDataMetric(name=name, value=value) for name, value in values.items()}}


def run(scan, values, lookup=None, ignore=(False, False), metrics=(m, n)):
    return scan.test_metrics(
        metrics_list=list(metrics), calulated_metrics=values_for(scan, values), threshold_lookup=lookup,
        ignore_thresholds=ignore,
    )  # fmt: skip


def counts(result):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in result.aggregate_issues}


B, A = "m_below_threshold", "m_above_threshold"
OUTCOMES = [
    # value, (ignore lower, ignore upper), issue, aggregate counts (tested, found)
    (0.4, (False, False), None, {B: (1, 0), A: (1, 0)}),
    (0.2, (False, False), None, {B: (1, 0), A: (1, 0)}),
    (0.6, (False, False), None, {B: (1, 0), A: (1, 0)}),
    (NAN, (False, False), None, {B: (1, 0), A: (1, 0)}),
    (None, (False, False), None, {B: (1, 0), A: (1, 0)}),
    (0.1, (False, False), B, {B: (1, 1), A: (1, 0)}),
    (0.9, (False, False), A, {B: (1, 0), A: (1, 1)}),
    (-INF, (False, False), B, {B: (1, 1), A: (1, 0)}),
    (INF, (False, False), A, {B: (1, 0), A: (1, 1)}),
    (0.1, (True, False), None, {A: (1, 0)}),
    (0.9, (True, False), A, {A: (1, 1)}),
    (NAN, (True, False), None, {A: (1, 0)}),
    (0.1, (False, True), B, {B: (1, 1)}),
    (0.9, (False, True), None, {B: (1, 0)}),
    (None, (False, True), None, {B: (1, 0)}),
    (0.1, (True, True), None, {}),
    (0.9, (True, True), None, {}),
    (NAN, (True, True), None, {}),
]


@pytest.mark.parametrize("scan", WHOLE_DATA + PER_FEATURE, ids=lambda s: s.__name__)
@pytest.mark.parametrize("value, ignore, issue, expected", OUTCOMES)
def test_outcome_by_value_and_ignored_side(scan, value, ignore, issue, expected):
    result = run(scan, {"m": value}, lookup={"m": (0.2, 0.6)}, ignore=ignore, metrics=[m])
    assert counts(result) == expected
    assert [i.name for i in result.issues] == ([issue] if issue else [])
    if issue:
        (found,) = result.issues
        feature = None if scan in WHOLE_DATA else "f"
        # The configured interval, never the one widened on the ignored side.
        assert (found.segment, found.feature, found.metric, found.threshold) == ("all", feature, m, (0.2, 0.6))
        assert found.metric_value == value and found.measure is None and found.measure_value == INF
        aggregate = next(a for a in result.aggregate_issues if a.name == issue)
        assert aggregate.segments == {"all"} and aggregate.features == ({"f"} if feature else set())
    for aggregate in result.aggregate_issues:
        assert aggregate.threshold == (0.2, 0.6) and aggregate.metric is m and aggregate.measure is None


@pytest.mark.parametrize(
    "scan, value, issue",
    [
        (AccuracyMetricScan, 0.4, B),  # default (0.5, 1.0)
        (BiasMetricScan, 0.5, None),
        (CategoricalDataMetricsScan, 0.06, None),  # default (0.0, 1.0)
        (MixedDatatypesMetricScan, 1.5, A),
        (DistributionChangeMetricScan, 0.06, A),  # default (0.0, 0.05)
        (DistributionChangeMetricScan, 0.05, None),
    ],
)
@pytest.mark.parametrize("lookup", [None, {}, {"other": (0.7, 0.8)}])
def test_default_interval_of_each_scan(scan, value, issue, lookup):
    result = run(scan, {"m": value}, lookup=lookup, metrics=[m])
    assert [i.name for i in result.issues] == ([issue] if issue else [])


@pytest.mark.parametrize("scan", WHOLE_DATA + PER_FEATURE, ids=lambda s: s.__name__)
def test_segment_order_and_metrics_of_the_result(scan):
    empty = run(scan, {})
    (segment,) = empty.segments
    assert (segment.name, segment.business_rule, segment.mask, segment.tags) == ("all", "all", [], {"m", "n"})
    assert (segment.is_global, segment.number_of_samples, segment.raw_business_rule) == (False, 0, None)
    assert empty.issues == [] and empty.aggregate_issues == []

    both = run(scan, {"n": 2.0, "m": -1.0})
    assert [i.name for i in both.issues] == ["n_above_threshold", "m_below_threshold"]
    assert [a.name for a in both.aggregate_issues] == [
        "n_below_threshold", "n_above_threshold", "m_below_threshold", "m_above_threshold",
    ]  # fmt: skip
    segments, issues, aggregates, metrics = both
    assert segments is both.segments and issues is both.issues
    # The whole-data scans hand their computed values on; the per-feature scans return none.
    assert metrics == ({"n": 2.0, "m": -1.0} if scan in WHOLE_DATA else {})


@pytest.mark.parametrize("scan", PER_FEATURE, ids=lambda s: s.__name__)
def test_aggregates_count_across_features(scan):
    values = {
        feature: {"m": CategoricalDataMetric(name="m", value=value)}
        for feature, value in (("a", -1.0), ("b", 0.5), ("c", -2.0), ("c2", NAN))
    }
    result = scan.test_metrics(metrics_list=[m], calulated_metrics=values, threshold_lookup={"m": (0.0, 1.0)})
    assert [(i.feature, i.name) for i in result.issues] == [("a", B), ("c", B)]
    below, above = result.aggregate_issues
    assert (below.total_issues_tested, below.issues_found, below.features) == (4, 2, {"a", "c"})
    assert (above.total_issues_tested, above.issues_found, above.features) == (4, 0, set())


@pytest.mark.parametrize("scan", WHOLE_DATA + PER_FEATURE, ids=lambda s: s.__name__)
def test_nan_or_none_passes_with_a_warning(scan, caplog):
    caplog.set_level(logging.WARNING)
    result = run(scan, {"m": None, "n": NAN}, ignore=(True, False))
    assert result.issues == [] and counts(result) == {"m_above_threshold": (1, 0), "n_above_threshold": (1, 0)}
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warned) == 2 and all("passes as clean" in text for text in warned)
    assert "'m'" in warned[0] and "'n'" in warned[1]
    if scan in PER_FEATURE:
        assert all("feature 'f'" in text for text in warned)
        assert {r.name for r in caplog.records} == {scan.SCAN_NAME}


@pytest.mark.parametrize("scan", WHOLE_DATA + PER_FEATURE, ids=lambda s: s.__name__)
def test_malformed_input_fails(scan):
    with pytest.raises(KeyError, match="unknown"):
        run(scan, {"unknown": 0.1})
    with pytest.raises(ValueError):
        run(scan, {"m": 0.1}, ignore=(False, False, False))
    with pytest.raises(ValueError):
        run(scan, {"m": 0.1}, lookup={"m": (0.1,)})
    with pytest.raises(TypeError):
        run(scan, {"m": "high"})
    # An interval upside down: every real value fails, and the issue refuses that interval.
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        run(scan, {"m": 0.5}, lookup={"m": (0.8, 0.2)})


def test_later_function_of_the_same_name_is_recorded():
    def first(**_):
        return None

    def second(**_):
        return None

    second.__name__ = first.__name__ = "m"
    result = CategoricalDataMetricsScan.test_metrics(
        metrics_list=[first, second], calulated_metrics=values_for(CategoricalDataMetricsScan, {"m": 5.0})
    )
    assert result.segments[0].tags == {"m"}
    assert result.issues[0].metric is second and all(a.metric is second for a in result.aggregate_issues)


def test_update_issues_with_one_aggregate_and_a_feature_found_twice():
    issues = []
    # Only one side present: a value outside on that side counts there alone.
    aggregates = {A: IssueAggregate(name=A, threshold=(0.0, 1.0))}
    CategoricalDataMetricsScan.update_issues(
        metric_name_value=("m", 3.0), ametric_function=m, min_max_threshold=(0.0, 1.0), issue_aggregate=aggregates,
        feature="x", issues=issues,
    )  # fmt: skip
    CategoricalDataMetricsScan.update_issues(("m", 4.0), m, (0.0, 1.0), aggregates, "x", issues)
    assert [i.metric_value for i in issues] == [3.0, 4.0]
    assert (aggregates[A].total_issues_tested, aggregates[A].issues_found, aggregates[A].features) == (2, 2, {"x"})
    AccuracyMetricScan.update_issues(("m", math.nan), m, (0.0, 1.0), aggregates, issues)
    assert aggregates[A].total_issues_tested == 3 and len(issues) == 2
