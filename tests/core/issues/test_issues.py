import math

import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.core.issues as issues_pkg
from vemo_ostrel.core.issues import (
    DEFAULT_ISSUE_LIMIT,
    DataIssue,
    DataIssueBuilder,
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)

NAME_MSG = "The issue must have an non-empty name."
THRESHOLD_MSG = "The issue must have a threshold."
ORDER_MSG = "The lower threshold cannot be greater than the upper threshold."


def test_package_exports():
    assert issues_pkg.__all__ == [
        "Issue",
        "IssueAggregate",
        "IssueBuilder",
        "Segment",
        "SegmentBuilder",
        "find_segment_parent",
        "DataIssue",
        "DataIssueBuilder",
        "DEFAULT_ISSUE_LIMIT",
    ]
    assert all(hasattr(issues_pkg, name) for name in issues_pkg.__all__)
    assert DEFAULT_ISSUE_LIMIT == 10000


# ---------------------------------------------------------------- Issue and IssueBuilder


def test_builder_with_only_a_name_builds_defaults():
    issue = IssueBuilder().add_issue_name("proxy_issue").build()
    assert issue == Issue("proxy_issue", None, None, threshold=(0.0, 1.0))
    assert math.isinf(issue.measure_value) and math.isinf(issue.metric_value)
    assert repr(issue).startswith("Issue(name='proxy_issue', feature=None, segment=None, measure=None, measure_value=inf")
    assert repr(issue).endswith("recommended_actions=None, potential_causes=None)")


def test_builder_chain_sets_every_field():
    def measure(a, b):
        return 0.0

    builder = (
        IssueBuilder()
        .add_issue_name("drift")
        .add_feature_name("age")
        .add_segment("all")
        .add_measure(measure, 0.4)
        .add_metric(len, 0.7)
        .add_upper_threshold(0.3)
        .add_lower_threshold(0.1)
        .add_value("v")
        .add_record(12)
        .add_error_overview("e")
        .add_impact_analysis("i")
        .add_recommended_actions("r")
        .add_potential_causes({"c": 0.5})
    )
    first, second = builder.build(), builder.build()
    assert first == second and first is not second
    assert first == Issue("drift", "age", "all", measure, 0.4, len, 0.7, (0.1, 0.3), "v", 12, "e", "i", "r", {"c": 0.5})
    assert first.potential_causes is builder.potential_causes


@pytest.mark.parametrize(
    "prepare, message",
    [
        (lambda b: b, NAME_MSG),
        (lambda b: b.add_issue_name(""), NAME_MSG),
        (lambda b: b.add_issue_name("n").add_threshold(None), THRESHOLD_MSG),
        (lambda b: b.add_issue_name("n").add_threshold(()), THRESHOLD_MSG),
        (lambda b: b.add_issue_name("n").add_threshold((0.5, 0.2)), ORDER_MSG),
        (lambda b: b.add_issue_name("n").add_threshold((-0.2, -0.5)), ORDER_MSG),
        (lambda b: b.add_issue_name("n").add_lower_threshold(2.0), ORDER_MSG),
    ],
)
def test_build_raises_exact_messages(prepare, message):
    builder = prepare(IssueBuilder())
    before = dict(vars(builder))
    with pytest.raises(ValueError) as info:
        builder.build()
    assert str(info.value) == message
    assert vars(builder) == before


def test_direct_construction_without_threshold_fails():
    with pytest.raises(ValueError) as info:
        Issue("n", "f", "s")
    assert str(info.value) == THRESHOLD_MSG


@pytest.mark.parametrize("threshold", [(0.2, 0.5), (-0.5, -0.2), (0.0, -1.0), (0.2, 0.0), (None, 0.3)])
def test_accepted_thresholds(threshold):
    assert IssueBuilder().add_issue_name("n").add_threshold(threshold).build().threshold == threshold


def test_threshold_end_replacement():
    assert IssueBuilder().add_upper_threshold(0.3).threshold == (0.0, 0.3)
    assert IssueBuilder().add_lower_threshold(0.3).threshold == (0.3, 1.0)
    builder = IssueBuilder().add_threshold(None)
    with pytest.raises(TypeError):
        builder.add_upper_threshold(0.3)
    builder.add_threshold((0.5,))
    with pytest.raises(IndexError):
        builder.add_lower_threshold(0.1)
    assert builder.threshold == (0.5,)


def test_from_issue_copies_identity_fields_only():
    source = Issue("n", "f", "s", len, 0.1, max, 0.2, (0.1, 0.9), value=3, potential_causes={"x": 1.0})
    rebuilt = IssueBuilder.from_issue(source).build()
    assert rebuilt.value is None and rebuilt.potential_causes is None
    assert rebuilt == Issue("n", "f", "s", len, 0.1, max, 0.2, (0.1, 0.9))


def test_issue_is_frozen_and_hash_follows_fields():
    issue = Issue("n", "f", "s", threshold=(0.0, 1.0))
    with pytest.raises(AttributeError):
        issue.name = "other"
    assert issue.name == "n"
    assert hash(issue) == hash(Issue("n", "f", "s", threshold=(0.0, 1.0)))
    with pytest.raises(TypeError):
        hash(Issue("n", "f", "s", threshold=(0.0, 1.0), potential_causes={"x": 1.0}))
    assert issue != ("n", "f", "s")


# ---------------------------------------------------------------- IssueAggregate


def test_aggregate_counts_found_and_tested():
    agg = IssueAggregate("drift", metric="accuracy")
    other = IssueAggregate("drift")
    assert agg.features is not other.features and agg.segments is not other.segments
    assert (agg.total_issues_tested, agg.issues_found, agg.threshold) == (0, 0, (0.0, 1.0))
    start_hash = hash(agg)

    agg.add_issue_tested()
    agg.add_issue_tested()
    for feature, segment in [("age", "a"), ("age", "b"), (None, None)]:
        agg.add_issue_found(Issue("drift", feature, segment, threshold=(0.0, 1.0)))
    assert (agg.total_issues_tested, agg.issues_found) == (5, 3)
    assert agg.features == {"age"} and agg.segments == {"a", "b"}
    assert agg.metric is None
    assert hash(agg) == start_hash == hash(other) and agg != other

    before = repr(agg)
    agg.add_issue_found(Issue("other", "x", "y", metric=len, threshold=(0.0, 1.0)))
    assert before == repr(agg)


# ---------------------------------------------------------------- Segment and SegmentBuilder


def test_fresh_builder_segment():
    seg = SegmentBuilder().add_name("s").add_business_rule("x > 1").build()
    assert seg == Segment("s", "x > 1", [], set(), False, 0, 0, None, None)
    assert seg.volume == 0 and seg.volume_percent_total == 0.0


@pytest.mark.parametrize(
    "mask, is_global, n, total, volume, percent",
    [
        ([True, False, True, False], False, 0, 0, 2, 0.5),
        ([True, False, True, False], False, 9, 3, 2, 0.5),
        ([True, False, True, False], True, 7, 0, 7, 1.0),
        ("age > 3", False, 25, 100, 25, 0.25),
        ("age > 3", True, 25, 100, 25, 0.25),
        ("", False, 1, 4, 1, 0.25),
        (None, True, 3, 6, 3, 0.5),
        (np.array([True, False, True, True]), False, 0, 0, 3, 0.75),
        (pd.Series([1, 0, 0, 1]), False, 0, 0, 2, 0.5),
        ([], True, 0, 0, 0, 1.0),
    ],
)
def test_segment_volumes(mask, is_global, n, total, volume, percent):
    seg = Segment("s", "r", mask, set(), is_global, n, total)
    assert seg.volume == volume
    assert type(seg.volume) is int
    assert seg.volume_percent_total == percent


def test_segment_volume_errors():
    with pytest.raises(ZeroDivisionError):
        Segment("s", "r", None, set(), False, 3, 0).volume_percent_total
    assert Segment("s", "r", None, set(), False, 3, 0).volume == 3
    with pytest.raises(TypeError):
        Segment("s", "r", ["a"], set()).volume


def test_add_mask_counts_and_last_write_wins():
    builder = SegmentBuilder().add_mask([True, True, False])
    assert builder.number_of_samples == 2
    assert builder.add_number_of_samples(5).number_of_samples == 5
    assert builder.add_mask(None).mask is None and builder.number_of_samples == 5
    mask = np.array([True, False, True])
    assert builder.add_mask(mask).number_of_samples == 2 and builder.mask is mask
    with pytest.raises(TypeError):
        builder.add_mask("ab")
    assert builder.mask is mask and builder.number_of_samples == 2
    assert builder.add_mask("").number_of_samples == 0


def test_builder_shares_objects_until_reset():
    builder = SegmentBuilder().add_name("s").add_business_rule("r").add_tag({"a"}).add_tag({"b"})
    first, second = builder.build(), builder.build()
    assert first == second and first.tags == {"b"}
    assert first.mask is second.mask and first.tags is second.tags
    builder.reset()
    assert builder.build().tags is not first.tags
    with pytest.raises(AttributeError):
        first.name = "x"
    with pytest.raises(TypeError):
        hash(first)
    assert hash(Segment("s", "r", "rule", frozenset())) == hash(Segment("s", "r", "rule", frozenset()))


def test_builder_build_passes_every_field():
    seg = (
        SegmentBuilder()
        .add_name("n")
        .add_business_rule("b")
        .add_raw_business_rule("raw")
        .add_parent_business_rule("parent")
        .add_global_tag(global_tag=True)
        .add_total_number_of_samples(10)
        .add_mask([True])
        .build()
    )
    assert seg == Segment("n", "b", [True], set(), True, 1, 10, "raw", "parent")


def _seg(raw, parent):
    return Segment("n", "b", None, set(), raw_business_rule=raw, parent_segment_business_rule=parent)


def test_find_segment_parent():
    root = _seg("", None)
    child = _seg("a > 1", "")
    first, dup = _seg("p", None), _seg("p", "x")
    assert find_segment_parent(_seg(None, None), [_seg(None, None)]) is None
    assert find_segment_parent(child, [child, root]) is root
    assert find_segment_parent(_seg("q", "p"), [child, first, dup]) is first
    assert find_segment_parent(_seg("q", "zzz"), [child, first]) is None


# ---------------------------------------------------------------- DataIssue


def test_data_issue_builder():
    assert DataIssueBuilder().build() == DataIssue(None, None, None, None)
    builder = DataIssueBuilder().add_issue_name("Missing feature").add_feature_name(issue_name="age")
    builder.add_value(3.5).add_segment("all")
    a, b = builder.build(), builder.build()
    assert a == b and len({a, b}) == 1
    assert (a.name, a.feature, a.value, a.segment) == ("Missing feature", "age", 3.5, "all")
    positional = DataIssue("n", "f", "v", "s")
    assert positional.value == "v" and positional.segment == "s"
    assert repr(positional) == "DataIssue(name='n', feature='f', value='v', segment='s')"
    with pytest.raises(AttributeError):
        positional.value = 1
    assert builder.reset().issue_name is None and builder.value is None
