"""The fingerprint pipeline: the "all" segment, one aggregate per feature and metric, one issue per failure."""
import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.pipelines.fingerprint import FingerprintPipeline, FingerprintStep
from vemo_ostrel.core.pipelines.fingerprint.fingerprint import CompareResult, Result, ValidationType
from vemo_ostrel.core.pipelines.pipeline import PipelineState


@pytest.fixture
def frame():
    rng = np.random.default_rng(5)
    return pd.DataFrame({"a": rng.uniform(1, 2, 400), "b": rng.uniform(5, 6, 400), "g": np.arange(400) % 5})


def run(df1, df2, margin=0.9, margin_per_field=None, grouping=None, metrics=None):
    pipeline = FingerprintPipeline(df1, df2, margin, margin_per_field or {}, grouping, metrics)
    pipeline.run()
    return pipeline


def counts(aggregate):
    return aggregate.name, aggregate.metric, aggregate.total_issues_tested, aggregate.issues_found


def test_a_frame_against_itself_is_one_segment_and_replica_aggregates_without_issues(frame):
    pipeline = run(frame, frame.copy())
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all", True, 0)
    assert len(segment.mask) == 0 and segment.tags == set()
    assert pipeline.get_issues_output() == []
    aggregates = pipeline.get_aggregate_issues()
    assert len(aggregates) == 3 * 9
    assert {counts(a)[0] for a in aggregates} == {"replica"}
    assert all(a.total_issues_tested == 1 and a.issues_found == 0 and a.segments == set() for a in aggregates)
    assert (aggregates[0].features, aggregates[0].metric, aggregates[0].threshold) == ({"a"}, "count", (0.9, 0.9))
    assert pipeline.compare_result.type is ValidationType.REPLICA and pipeline.state is PipelineState.COMPLETE

    # a second run reports the same, not twice as much
    pipeline.run()
    assert (len(pipeline.get_segments()), len(pipeline.get_aggregate_issues())) == (1, 27)


def test_a_failing_sample_mean_is_an_issue_named_after_the_relation(frame):
    sample = frame.sample(frac=0.5, random_state=1)
    sample = sample.assign(a=sample["a"] * 3)
    pipeline = run(frame, sample, margin_per_field={"b": 0.5})
    assert pipeline.compare_result.type is ValidationType.SAMPLE
    (issue,) = pipeline.get_issues_output()
    assert (issue.name, issue.feature, issue.metric, issue.segment) == ("sample", "a", "mean", "all")
    assert issue.threshold == (0.9, 0.9) and issue.metric_value == frame["a"].mean()
    by_feature = {next(iter(a.features)): a for a in pipeline.get_aggregate_issues()}
    assert counts(by_feature["a"]) == ("sample", "mean", 1, 1) and by_feature["a"].segments == {"all"}
    assert by_feature["b"].threshold == (0.5, 0.5) and counts(by_feature["b"]) == ("sample", "mean", 1, 0)


def test_columns_of_different_kinds_give_an_issue_without_a_metric_value(frame):
    pipeline = run(frame, frame.assign(b=frame["b"].map("v{:.3f}".format)))
    (issue,) = pipeline.get_issues_output()
    assert (issue.name, issue.feature, issue.metric) == ("Column types are different", "b", None)
    assert math.isnan(issue.metric_value)
    (aggregate,) = [a for a in pipeline.get_aggregate_issues() if a.features == {"b"}]
    assert counts(aggregate) == ("Column types are different", None, 1, 1)


def test_grouped_results_share_one_aggregate_per_feature_and_metric(frame):
    shifted = frame.copy()
    shifted.loc[shifted["g"] >= 3, "a"] *= 2  # the mean of a fails in two of the five groups
    pipeline = run(frame, shifted, grouping="g", metrics=["mean"])
    (a_mean,) = [a for a in pipeline.get_aggregate_issues() if a.features == {"a"}]
    assert counts(a_mean) == ("replica", "mean", 5, 2) and a_mean.segments == {"all"}
    issues = pipeline.get_issues_output()
    assert [(i.feature, i.segment) for i in issues] == [("a", "all")] * 2
    assert [i.metric_value for i in issues] == list(frame.groupby("g")["a"].mean().iloc[3:])


def test_the_issue_limit_keeps_the_first_issues_while_aggregates_count_all(frame):
    pipeline = FingerprintPipeline(frame, frame * 3, 0.9, {}, None)
    pipeline.issue_storage_limit = 4
    pipeline.run()
    assert len(pipeline.get_issues_output()) == 4
    assert sum(a.issues_found for a in pipeline.get_aggregate_issues()) > 4


def test_no_results_and_a_store_that_already_holds_the_all_segment(frame):
    pipeline = FingerprintPipeline(frame, pd.DataFrame({"z": [1]}), 0.9, {}, None)
    pipeline.store.segment_masks = {"all": np.array([True, False, True])}
    pipeline.store.segment_business_rules = {"all": "everything"}
    pipeline.run()
    (segment,) = pipeline.get_segments()
    assert (segment.business_rule, segment.number_of_samples) == ("everything", 2)
    assert pipeline.get_issues_output() == [] and pipeline.get_aggregate_issues() == []


def test_refusals(frame):
    with pytest.raises(AssertionError):
        FingerprintPipeline(frame, frame.values, 0.9, {}, None)
    pipeline = FingerprintPipeline(frame, frame, 0.9, {}, None)
    with pytest.raises(AssertionError):
        FingerprintStep().add_issues(pipeline)
    pipeline.compare_result = CompareResult(ValidationType.PART, [Result("measure", False, "a", None, "sum", "1e3")])
    FingerprintStep().add_issues(pipeline)
    assert pipeline.get_issues_output()[0].metric_value == 1000.0
    failing = FingerprintPipeline(frame, frame, 0.9, {}, "no such column")
    with pytest.raises(KeyError):
        failing.run()
    assert failing.state is PipelineState.FAILED
