"""Root-cause metric pipelines: trees over the validation rows find where a metric leaves its interval."""
import logging
import re
from types import SimpleNamespace

import pytest

from steps_host import BIAS, credit_dataset
from vemo_ostrel.core.metrics.accuracy import accuracy
from vemo_ostrel.core.pipelines.identify_metric_issues_rca_pipeline import (
    AccuracyMetricsSegmentsStep,
    BiasMetricsSegmentsStep,
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
)
from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState
from vemo_ostrel.core.store import Store
from vemo_ostrel.core.utils import load_sample


@pytest.fixture(scope="module")
def credit_with_predictions():
    # the sample's own predictions are markedly worse where credit_history is "fair" (0.69 vs 0.80 overall)
    return credit_dataset(frame=load_sample("credit"), prediction="prediction")


def _depth(rule: str) -> int:
    return 0 if rule == "all" else len(re.split(r"\band\b", rule))


def test_accuracy_search_finds_the_weak_credit_history(credit_with_predictions, caplog):
    rca = IdentifyAccuracyMetricIssuesRCA(dataset=credit_with_predictions, metric_filter=["accuracy"],
                                          threshold_lookup={"accuracy": (0.75, 1.0)})
    assert re.fullmatch(r"AccuracyMetricsIssuePipeline\d{4}", rca.name)
    with caplog.at_level(logging.INFO):
        rca.run()
    assert rca.state == PipelineState.COMPLETE
    [aggregate] = rca.get_aggregate_issues()
    assert (aggregate.name, aggregate.metric, aggregate.threshold) == ("accuracy_RCA_below_threshold", accuracy,
                                                                       (0.75, 1.0))
    issues = rca.get_issues_output()
    assert issues and aggregate.issues_found == len(issues)
    assert aggregate.total_issues_tested == len(rca.get_segments())
    by_name = {s.name: s for s in rca.get_segments()}
    rules = [by_name[issue.segment].business_rule for issue in issues]
    assert any("credit_history" in rule and "fair" in rule for rule in rules), rules
    for issue in issues:
        segment = by_name[issue.segment]
        assert issue.metric_value < 0.75 and segment.number_of_samples >= rca.min_segment_size
        assert segment.tags == {"accuracy"}
    assert "Searching for segments below the threshold 0.75" in caplog.text
    assert rca.store.tags == ["MetricsSegmentsStep - find metrics below or below a threshold"]


def test_both_sides_number_each_rule_once(credit_with_predictions):
    step = AccuracyMetricsSegmentsStep(model=None, dataset=credit_with_predictions, min_segment_size=40,
                                       threshold_lower=0.75, threshold_upper=0.85, metric_filter=["accuracy"])
    host = Pipeline(steps=[step])
    host.run()
    names = [a.name for a in host.aggregate_issues]
    assert names == ["accuracy_RCA_below_threshold", "accuracy_RCA_above_threshold"]
    # each rule is one pipeline segment, whichever side met it first
    rules = [s.business_rule for s in host.segments]
    assert len(rules) == len(set(rules))
    assert {s.name for s in host.segments} == {str(i) for i in range(len(rules))}
    below, above = host.aggregate_issues
    # the root is met on both sides and keeps the number the side below gave it
    assert {s.business_rule: s.name for s in host.segments}["all"] == "0"
    assert below.total_issues_tested + above.total_issues_tested > len(rules)
    assert above.issues_found > 0 and below.issues_found > 0
    for issue in host.issues:
        side_ok = issue.metric_value < 0.75 if issue.name.endswith("below_threshold") else issue.metric_value > 0.85
        assert side_ok


@pytest.mark.parametrize("depth", [1, 2])
def test_max_tree_depth_limits_the_search(credit_with_predictions, depth):
    step = AccuracyMetricsSegmentsStep(model=None, dataset=credit_with_predictions, min_segment_size=5,
                                       max_tree_depth=depth, threshold_lower=0.9, metric_filter=["accuracy"])
    host = Pipeline(steps=[step])
    host.run()
    assert max(_depth(s.business_rule) for s in host.segments) == depth


@pytest.mark.parametrize("rows, expected", [(1000, 20.0), (51, 2.0), (50, 1.0), (1, 1.0), (0, 0.0)])
def test_default_smallest_segment_is_two_percent_of_validation_rows(rows, expected):
    dataset = SimpleNamespace(number_of_validation_samples=rows)
    rca = IdentifyAccuracyMetricIssuesRCA(dataset=dataset)
    assert rca.min_segment_size == expected and isinstance(rca.min_segment_size, float)
    [step] = rca.steps
    assert step.group_threshold == expected
    assert (step.ignore_lower, step.ignore_upper, step.threshold_interval) == (False, True, (0.5, 1.0))
    explicit = IdentifyBiasMetricIssuesRCA(dataset=dataset, min_segment_size=0)
    assert explicit.steps[0].group_threshold == 0


@pytest.mark.parametrize("kwargs, message", [
    (dict(dataset=None), "needs a dataset"),
    (dict(dataset=None, min_segment_size=3),
     "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."),
    (dict(dataset=SimpleNamespace(number_of_validation_samples=10), ignore_lower_threshold=True,
          ignore_upper_threshold=True), "Both thresholds cannot be ignored."),
])
def test_construction_refuses(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        IdentifyAccuracyMetricIssuesRCA(**kwargs)


def test_store_choice_and_entries():
    dataset = SimpleNamespace(number_of_validation_samples=100)
    parent = Pipeline(steps=[object()])
    parent.store.model = "parent model"
    parent.store.extra = "from parent"
    child = IdentifyAccuracyMetricIssuesRCA(pipeline=parent, dataset=dataset, bias_params=BIAS, name="rca-child")
    assert child.name == "rca-child" and child.parent_id == parent.id
    assert child.store.extra == "from parent" and child.store.model is None
    assert child.store.dataset is dataset and child.store.bias_params is BIAS

    given = Store()
    given.model, given.dataset, given.bias_params = "old", "old dataset", "old params"
    with pytest.raises(ValueError):  # no dataset: the step refuses, after nothing was written
        IdentifyAccuracyMetricIssuesRCA(store=given, min_segment_size=2)
    assert (given.model, given.dataset, given.bias_params) == ("old", "old dataset", "old params")
    IdentifyAccuracyMetricIssuesRCA(store=given, dataset=dataset)
    assert (given.model, given.dataset, given.bias_params) == (None, dataset, None)


def test_bias_search_needs_bias_params_and_scores_group_differences(credit_with_predictions):
    missing = IdentifyBiasMetricIssuesRCA(dataset=credit_with_predictions, metric_filter=["equal_opportunity"])
    with pytest.raises(ValueError, match="needs bias_params"):
        missing.run()
    assert missing.state == PipelineState.FAILED

    rca = IdentifyBiasMetricIssuesRCA(dataset=credit_with_predictions, bias_params=BIAS,
                                      metric_filter=["equal_opportunity"], threshold_lookup={
                                          "equal_opportunity": (-0.1, 1.0)})
    rca.run()
    [aggregate] = rca.get_aggregate_issues()
    assert aggregate.name == "equal_opportunity_RCA_below_threshold"
    assert all(issue.metric_value < -0.1 for issue in rca.get_issues_output())
    assert isinstance(rca.steps[0], BiasMetricsSegmentsStep) and rca.steps[0].use_metric_diff
