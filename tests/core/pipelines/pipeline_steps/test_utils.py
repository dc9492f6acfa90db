import math
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.issues import IssueAggregate, SegmentBuilder
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.pipeline_steps.utils import update_segments


@dataclass(frozen=True)
class Summary:
    business_rule_or_mask: object
    score: float
    number_of_samples: int
    total_number_of_samples: int
    raw_business_rule: str = ""
    parent_business_rule: str | None = None


def accuracy(**kwargs):
    return None


def psi(x, y):
    return None


RULES = {0: "age <= 30", 1: "age > 30", 2: "age > 30 and income <= 5"}
ALL = {
    "age <= 30": Summary(np.array([True, False, True]), 0.2, 7, 10, "age<=30", None),
    "age > 30": Summary(pd.Series([False, True, False]), 0.9, 3, 10, "age>30", None),
    "age > 30 and income <= 5": Summary(None, 0.95, 1, 10, "income<=5", "age>30"),
}
CRITICAL = {"age > 30": ALL["age > 30"], "age > 30 and income <= 5": ALL["age > 30 and income <= 5"]}


def call(pipeline, labels=RULES, critical=CRITICAL, **kwargs):
    args = dict(
        segment_masks={label: ALL[RULES[label]] for label in labels},
        segment_business_rules=RULES,
        all_segments=ALL,
        critical_segments=critical,
        pipeline=pipeline,
        issue_name="accuracy_issue",
        athreshold_interval=(0.5, 0.8),
    )
    args.update(kwargs)
    update_segments(**args)


def test_metric_tree_road():
    p = Pipeline(name="rca")
    aggregate = IssueAggregate("accuracy_issue")
    call(p, metric=accuracy, issue_aggregate=aggregate)

    assert [s.name for s in p.segments] == ["0", "1", "2"]
    first, second, third = p.segments
    assert first.business_rule == "age <= 30" and first.raw_business_rule == "age<=30"
    assert first.number_of_samples == 7 and first.total_number_of_samples == 10  # the summary's count wins
    assert first.mask is ALL["age <= 30"].business_rule_or_mask
    assert third.mask is None and third.parent_segment_business_rule == "age>30"
    assert all(s.tags == {"accuracy"} for s in p.segments)

    assert [(i.segment, i.metric_value) for i in p.issues] == [("1", 0.9), ("2", 0.95)]
    issue = p.issues[0]
    assert issue.name == "accuracy_issue" and issue.threshold == (0.5, 0.8)
    assert issue.metric is accuracy and issue.measure is None and math.isinf(issue.measure_value)
    assert issue.feature is None

    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 2)
    assert aggregate.segments == {"1", "2"} and aggregate.features == set()
    assert aggregate.metric is accuracy


def test_measure_road_with_feature_and_both_functions():
    p = Pipeline(name="drift")
    call(p, feature="age", measure=psi)
    assert all(s.tags == {"psi"} for s in p.segments)
    assert all(i.feature == "age" and i.measure is psi and i.metric is None for i in p.issues)
    assert [i.measure_value for i in p.issues] == [0.9, 0.95]

    both = Pipeline(name="both")
    call(both, metric=accuracy, measure=psi)
    assert all(s.tags == {"accuracy"} for s in both.segments)
    assert all(i.metric_value == i.measure_value == 0.9 for i in both.issues[:1])

    bare = Pipeline(name="bare")
    call(bare)
    assert all(s.tags == set() for s in bare.segments)
    assert all(math.isinf(i.metric_value) and math.isinf(i.measure_value) for i in bare.issues)


def test_empty_labels_or_unmapped_critical_rules_add_nothing():
    p = Pipeline(name="empty")
    aggregate = IssueAggregate("accuracy_issue")
    call(p, labels=[], issue_aggregate=aggregate)
    call(p, labels=[0], critical={"not a label's rule": None}, issue_aggregate=aggregate)
    assert [s.name for s in p.segments] == ["0"] and p.issues == []
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (1, 0)


def test_equal_rules_merge_into_the_first_segment():
    p = Pipeline(name="merge")
    p.add_segment(SegmentBuilder().add_name("earlier").add_business_rule("age > 30").add_tag({"psi"}).build())
    aggregate = IssueAggregate("accuracy_issue")
    rules = {**RULES, 7: "age > 30"}
    call(p, segment_masks={1: None, 7: None}, segment_business_rules=rules, metric=accuracy, issue_aggregate=aggregate)
    assert [s.name for s in p.segments] == ["earlier"] and p.segments[0].tags == {"psi", "accuracy"}
    assert [i.segment for i in p.issues] == ["earlier", "earlier"]
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (2, 2)


def test_aggregate_of_another_name_counts_only_tested():
    aggregate = IssueAggregate("other")
    call(Pipeline(name="o"), issue_aggregate=aggregate)
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (1, 0)


def test_storage_limit_drops_issues_but_aggregate_still_counts():
    p = Pipeline(name="cap", issue_storage_limit=1)
    aggregate = IssueAggregate("accuracy_issue")
    call(p, issue_aggregate=aggregate)
    assert len(p.issues) == 1 and aggregate.issues_found == 2


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"issue_name": ""}, ValueError, "The issue must have an non-empty name."),
        ({"athreshold_interval": None}, ValueError, "The issue must have a threshold."),
        ({"athreshold_interval": (0.9, 0.1)}, ValueError, "The lower threshold cannot be greater than the upper threshold."),
        ({"segment_business_rules": {0: "age <= 30", 1: "age > 30"}}, KeyError, "2"),
        ({"all_segments": {"age <= 30": ALL["age <= 30"]}}, KeyError, "age > 30"),
    ],
)
def test_failures_stop_at_the_label_and_keep_earlier_work(kwargs, error, message):
    p = Pipeline(name="fail")
    aggregate = IssueAggregate("accuracy_issue")
    with pytest.raises(error, match=message):
        call(p, issue_aggregate=aggregate, **kwargs)
    if error is ValueError:
        # the first critical label's segment is in before its issue fails
        assert [s.name for s in p.segments] == ["0", "1"] and p.issues == []
        assert aggregate.total_issues_tested == 1
    else:
        assert p.segments[0].name == "0"
