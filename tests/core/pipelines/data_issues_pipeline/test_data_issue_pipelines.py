"""The comparison and the solo-dataset data-issue pipelines and their steps."""
import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.pipelines.data_issues_pipeline import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
    TestDataDuplicationIssues,
    TestDataOrderingIssues,
    TestMissingIDIssues,
)
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.store import Store
from vemo_ostrel.core.utils import load_sample

CATEGORICAL = ["housing", "gender", "employment", "credit_history", "purpose"]
CONTINUOUS = ["age", "income", "loan_amount", "duration_months", "existing_loans"]
AGGREGATES = [
    "identical_feature_values",
    "missing_feature",
    "unrecognized_feature",
    "missing_category",
    "unrecognized_category",
    "feature_value_below_minimum",
    "feature_value_above_maximum",
]


def is_nan_pair(pair):
    return len(pair) == 2 and all(math.isnan(v) for v in pair)


def dataset(frame, **kwargs):
    return SimpleDatasetBuilder.dataset(frame, name="d", register_creation=False, **kwargs)


@pytest.fixture(scope="module")
def credit():
    frame = load_sample("credit").drop(columns=["prediction"]).iloc[:400]
    return frame


def credit_pair(credit):
    exemplar_frame = credit.iloc[:200]
    comparison_frame = credit.iloc[200:].drop(columns=["housing"]).assign(extra=1.0)
    comparison_frame["duration_months"] = comparison_frame["duration_months"] * 10
    roles = dict(label="target", cat_col=CATEGORICAL)
    return (
        dataset(exemplar_frame, cont_col=CONTINUOUS, **roles),
        dataset(comparison_frame, cont_col=CONTINUOUS + ["extra"], **{**roles, "cat_col": CATEGORICAL[1:]}),
    )


def test_comparison_pipeline_on_the_credit_sample(credit):
    exemplar, comparison = credit_pair(credit)
    pipeline = IdentifyDataIssuesPipeline(datasets=[exemplar, comparison], issue_storage_limit=2)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE and pipeline.name.startswith("DataPipeline")

    aggregates = pipeline.get_aggregate_issues()
    assert [a.name for a in aggregates] == AGGREGATES
    base_count, comparison_count = exemplar.number_of_features + 1, comparison.number_of_features + 1
    assert [a.total_issues_tested for a in aggregates] == [
        base_count, base_count, comparison_count, base_count, comparison_count, base_count, base_count
    ]
    by_name = {a.name: a for a in aggregates}
    assert by_name["missing_feature"].issues_found == 1 and by_name["unrecognized_feature"].issues_found == 1
    assert by_name["feature_value_above_maximum"].features >= {"duration_months"}
    assert all(is_nan_pair(a.threshold) for a in aggregates)
    # the category aggregates count features, the others every finding
    records = pipeline.get_dataissues_output()
    assert by_name["missing_category"].issues_found == len({r.feature for r in records if r.name == "Missing Value"})
    assert sum(a.issues_found for a in aggregates if "category" not in a.name) == sum(
        r.name not in ("Missing Value", "Unrecognized Value") for r in records
    )
    # the cap keeps two issues while every record stays
    assert len(pipeline.get_issues_output()) == 2 and len(records) > 2
    [segment] = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all", True, 0)


def test_range_issues_carry_the_exemplar_range_and_others_a_nan_pair():
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "c": ["a", "b", "a", "b"], "y": [0.5, 1.0, 1.5, 2.0]})
    exemplar = dataset(frame, label="y", cat_col=["c"], cont_col=["x"])
    comparison = dataset(frame.assign(x=[0.0, 2.0, 3.0, 9.0], y=[0.5, 1.0, 1.5, 7.0], c=["a", "z", "a", "b"]),
                         label="y", cat_col=["c"], cont_col=["x"])
    assert not exemplar.target_categorical
    pipeline = IdentifyDataIssuesPipeline(None, (exemplar, comparison))
    pipeline.run()
    issues = {(i.name, i.feature): i for i in pipeline.get_issues_output()}
    assert issues[("feature_value_below_minimum", "x")].threshold == (1.0, 4.0)
    assert issues[("feature_value_above_maximum", "x")].value == 9.0
    assert is_nan_pair(issues[("unrecognized_category", "c")].threshold)
    # a target takes the range checks only when listed among the continuous features
    assert ("feature_value_above_maximum", "y") not in issues


def test_solo_pipeline_on_the_credit_sample(credit):
    # two copied rows, and an income that falls below the age in one row
    frame = pd.concat([credit, credit.iloc[[3, 7]]], ignore_index=True)
    frame.loc[5, "income"] = frame.loc[5, "age"] - 1
    pipeline = IdentifySoloDatasetIssuesPipeline(
        dataset(frame, label="target", cat_col=CATEGORICAL, cont_col=CONTINUOUS), orderings=[("age", "income")]
    )
    pipeline.run()
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()] == [
        ("order_violation", 402, 1),
        ("missing_id", 0, 0),  # the sample has no identifier features
        ("duplicate_record", 402, 4),
    ]
    assert [i.name for i in pipeline.get_issues_output()] == ["order_violation"] + ["duplicate_record"] * 4


@pytest.mark.parametrize("datasets, message", [(None, "needs a pair"), ([], "needs a pair"), ([1, 2, 3], "two")])
def test_the_pair_is_required(datasets, message):
    with pytest.raises(ValueError, match=message):
        IdentifyDataIssuesPipeline(datasets=datasets)


@pytest.fixture(scope="module")
def records():
    return pd.DataFrame(
        {
            "id1": ["a", None, "c", "d", None, "f"],
            "id2": [1, 2, 3, 4, 5, 6],
            "start": [1, 5, 2, 7, 1, 1],
            "end": [2, 3, 2, 4, 9, 9],
            "v": [10, 11, 12, 13, 14, 14],
            "label": [0, 1, 0, 1, 0, 0],
        }
    )


@pytest.fixture(scope="module")
def solo(records):
    return dataset(records, label="label", id_col=["id1", "id2"], cont_col=["start", "end", "v"])


def test_solo_pipeline_reports_the_three_tests_in_order_under_a_cap(solo):
    pipeline = IdentifySoloDatasetIssuesPipeline(
        solo, orderings=[("start", "end"), ("start", "end"), ("v", "label")], issue_storage_limit=3
    )
    pipeline.run()
    aggregates = pipeline.get_aggregate_issues()
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in aggregates] == [
        ("order_violation", 6, 2),  # the ordering on the target column is skipped
        ("missing_id", 12, 2),
        ("duplicate_record", 6, 2),
    ]
    issues = pipeline.get_issues_output()
    # the dataset reports its rows in its own (split) order
    assert sorted((i.name, i.feature, i.value) for i in issues[:2]) == [
        ("order_violation", "start", 5),
        ("order_violation", "start", 7),
    ]
    assert (issues[2].name, issues[2].feature, issues[2].value) == ("missing_id", "id1", None)
    assert issues[2].record in ("id2=2", "id2=5")
    assert all(is_nan_pair(i.threshold) for i in issues)
    assert [s.name for s in pipeline.get_segments()] == ["all"]
    # a second run reuses the steps and gives the same results
    steps = pipeline.steps
    pipeline.run()
    assert pipeline.steps is steps and [(i.name, i.value) for i in pipeline.get_issues_output()] == [
        (i.name, i.value) for i in issues
    ]


def test_solo_steps_with_nothing_to_test_report_their_aggregate_alone(solo):
    pipeline = IdentifySoloDatasetIssuesPipeline(
        solo, filter_ids=["id1", "id2"], primary_ids=["id1"], duplicate_features_subset=["v", "end"]
    )
    pipeline.run()
    aggregates = {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}
    # id1 is a primary identifier and so not tested; id2 is never missing
    assert aggregates == {"order_violation": (0, 0), "missing_id": (6, 0), "duplicate_record": (6, 2)}
    duplicates = pipeline.get_issues_output()
    assert {(d.feature, d.value) for d in duplicates} == {(None, (9, 14))}
    # duplicate record keys use every identifier, primary or not
    assert sorted(d.record for d in duplicates) == ["id1=None|id2=5", "id1=f|id2=6"]


@pytest.mark.parametrize(
    "step",
    [
        lambda d: TestDataOrderingIssues(d, None),
        lambda d: TestMissingIDIssues(d, filter_ids=["not_an_id"]),
        lambda d: TestDataDuplicationIssues(d, duplicate_features_subset=[]),
    ],
)
def test_a_step_without_work_adds_no_segment(solo, step):
    pipeline = IdentifySoloDatasetIssuesPipeline(solo)
    pipeline.steps = [step(solo)]
    pipeline.run()
    assert len(pipeline.get_aggregate_issues()) == 1 and pipeline.get_segments() == []
    assert pipeline.get_aggregate_issues()[0].total_issues_tested == 0


def test_an_earlier_whole_data_mask_and_rule_are_used_unchanged(solo):
    store = Store()
    mask = np.array([True, False, True, True, False, False])
    store.segment_masks = {"all": mask}
    store.segment_business_rules = {"all": "whole"}
    pipeline = IdentifySoloDatasetIssuesPipeline(solo, store=Store(parent_store=store))
    pipeline.run()
    [segment] = pipeline.get_segments()
    assert (segment.business_rule, segment.number_of_samples) == ("whole", 3)
    assert store.segment_masks["all"] is mask


def test_a_failing_check_ends_the_run_failed(solo):
    pipeline = IdentifySoloDatasetIssuesPipeline(solo, duplicate_features_subset=["absent"])
    with pytest.raises(Exception):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert [a.name for a in pipeline.get_aggregate_issues()][-1] == "duplicate_record"
