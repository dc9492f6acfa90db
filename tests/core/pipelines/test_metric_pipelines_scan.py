"""Whole-dataset metric scans: calculation steps, the interval test and the two ready-made pipelines."""
import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

from steps_host import BIAS, FixedModel, credit_dataset, credit_model
from vemo_ostrel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY, accuracy, true_neg_rate, true_pos_rate
from vemo_ostrel.core.metrics.bias import BIAS_METRICS_REGISTRY
from vemo_ostrel.core.pipelines.identify_metric_issues_pipeline import (
    AccuracyMetricsScanPipeline,
    BiasMetricsScanPipeline,
    CalculateAccuracyMetrics,
    CalculateBiasMetrics,
    TestMetricIssue,
)
from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState
from vemo_ostrel.core.pipelines.steps import FitModelStep
from vemo_ostrel.core.utils import load_sample


def _host(**entries) -> Pipeline:
    host = Pipeline(steps=[object()])
    for key, value in entries.items():
        setattr(host.store, key, value)
    return host


# -- the interval test --------------------------------------------------------------------------

LOW, HIGH = 0.5, 0.9


@pytest.mark.parametrize("value, ignore_lower, ignore_upper, issue, aggregates, bounds", [
    (LOW, False, False, None, {"below": (1, 0), "above": (1, 0)}, (LOW, HIGH)),
    (HIGH, False, False, None, {"below": (1, 0), "above": (1, 0)}, (LOW, HIGH)),
    (math.nan, False, False, None, {"below": (1, 0), "above": (1, 0)}, (LOW, HIGH)),
    (math.nan, True, False, None, {"above": (1, 0)}, (LOW, HIGH)),
    (0.3, False, False, "below", {"below": (1, 1), "above": (1, 0)}, (LOW, HIGH)),
    (0.95, False, False, "above", {"below": (1, 0), "above": (1, 1)}, (LOW, HIGH)),
    (0.3, True, False, None, {"above": (1, 0)}, (0.3, HIGH)),
    (0.95, False, True, None, {"below": (1, 0)}, (LOW, 0.95)),
])
def test_value_against_interval(value, ignore_lower, ignore_upper, issue, aggregates, bounds, caplog):
    host = _host(metrics={"accuracy": value})
    step = TestMetricIssue((LOW, HIGH), metrics_list=[accuracy, true_pos_rate],
                           ignore_lower_threshold=ignore_lower, ignore_upper_threshold=ignore_upper)
    with caplog.at_level(logging.INFO):
        step.execute(host.log, host)
    assert f"Min threshold = {bounds[0]}, Max threshold = {bounds[1]}" in caplog.text
    got = {a.name.split("_")[1]: (a.total_issues_tested, a.issues_found) for a in host.aggregate_issues}
    assert got == aggregates
    assert [a.name for a in host.aggregate_issues] == sorted(a.name for a in host.aggregate_issues)[::-1]
    summary = host.store.issues_summary
    assert list(summary.columns) == ["issue", "feature", "metric", "segment"]
    if issue is None:
        assert host.issues == [] and summary.empty
        return
    [found] = host.issues
    assert (found.name, found.segment, found.threshold, found.metric, found.metric_value, found.feature) == (
        f"accuracy_{issue}_threshold", "all", (LOW, HIGH), accuracy, value, None)
    assert summary.to_dict("records") == [
        {"issue": found.name, "feature": None, "metric": "accuracy", "segment": ["all"]}]
    [aggregate] = [a for a in host.aggregate_issues if a.name == found.name]
    assert aggregate.segments == {"all"} and aggregate.metric is accuracy


def test_segments_lookup_and_unvalued_metrics():
    host = _host(metrics={"accuracy": 0.6, "true_pos_rate": 0.6})
    TestMetricIssue((0.0, 0.5), threshold_lookup={"accuracy": (0.7, 1.0)},
                    metrics_list=[accuracy, true_pos_rate, true_neg_rate]).execute(host.log, host)
    [segment] = host.segments
    assert (segment.name, segment.business_rule, segment.number_of_samples) == ("all", "all", 0)
    assert segment.tags == {"accuracy", "true_pos_rate", "true_neg_rate"}
    assert list(host.store.segment_masks) == ["all"] and host.store.segment_business_rules == {"all": "all"}
    assert {(i.name, i.threshold) for i in host.issues} == {
        ("accuracy_below_threshold", (0.7, 1.0)), ("true_pos_rate_above_threshold", (0.0, 0.5))}

    # stored segments all go over, the stored "all" untouched
    mask = np.array([True, False, True])
    host = _host(metrics={}, segment_masks={"all": mask, "7": ~mask}, segment_business_rules={"all": "all", "7": "x"})
    TestMetricIssue((0.0, 1.0), metrics_list=[accuracy]).execute(host.log, host)
    assert [(s.name, s.number_of_samples) for s in host.segments] == [("all", 2), ("7", 1)]
    assert host.store.segment_masks["all"] is mask and host.aggregate_issues == []
    assert host.store.issues_summary.empty


# -- calculation steps --------------------------------------------------------------------------

LABEL = np.array([1, 1, 1, 0, 0, 1, 0, 1])
PRED = np.array([1, 0, 1, 0, 1, 1, 0, 0])
GROUP = np.array(["male", "male", "male", "male", "female", "female", "female", "female"])
X = pd.DataFrame({"x": np.arange(8.0)})


def test_accuracy_step_follows_registry_order_and_values():
    host = _host()
    step = CalculateAccuracyMetrics(metric_filter=["true_neg_rate", "accuracy", "nothing"], x=X, pred=PRED,
                                    label=LABEL, bias_params=BIAS)
    step.execute(host.log, host)
    assert list(host.store.metrics) == ["accuracy", "true_neg_rate"]
    assert host.store.metrics["accuracy"] == pytest.approx(np.mean(PRED == LABEL))
    assert host.store.metrics["true_neg_rate"] == pytest.approx(np.mean(PRED[LABEL == 0] == 0))

    everything = CalculateAccuracyMetrics(x=X, pred=PRED, label=LABEL, bias_params=BIAS)
    everything.execute(host.log, host)
    assert everything.metrics is ACCURACY_METRICS_REGISTRY
    assert list(host.store.metrics) == [m.__name__ for m in ACCURACY_METRICS_REGISTRY]


def test_bias_step_stores_absolute_group_differences():
    host = _host()
    CalculateBiasMetrics(x=X, pred=PRED, label=LABEL, protected=GROUP, bias_params=BIAS,
                         metric_filter=["equal_opportunity", "individual_fairness_cf"]).execute(host.log, host)
    male, female = GROUP == "male", GROUP == "female"

    def tpr(rows):
        positive = rows & (LABEL == 1)
        return np.mean(PRED[positive] == 1)

    # privileged tpr 2/3, unprivileged 1/2: stored without its sign
    assert host.store.metrics["equal_opportunity"] == pytest.approx(abs(tpr(male) - tpr(female)))
    assert math.isnan(host.store.metrics["individual_fairness_cf"])
    assert list(host.store.metrics) == ["equal_opportunity", "individual_fairness_cf"]


@pytest.mark.parametrize("cls, kwargs, message", [
    (CalculateAccuracyMetrics, dict(label=LABEL), "Input feature(s) need to be specified in order to calculate "
                                                   "accuracy metrics."),
    (CalculateAccuracyMetrics, dict(x=X), "Output labels/values need to be specified in order to  calculate "
                                          "accuracy metrics."),
    (CalculateBiasMetrics, dict(), "Input feature(s) need to be specified in order to calculate bias metrics."),
    (CalculateBiasMetrics, dict(x=X), "Output labels/values need to be specified in order to calculate bias "
                                      "metrics."),
])
def test_calculation_steps_need_rows_and_labels(cls, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cls(**kwargs)


@pytest.mark.parametrize("cls", [CalculateAccuracyMetrics, CalculateBiasMetrics])
def test_missing_bias_params_is_a_clear_error_only_when_a_metric_needs_them(cls):
    host = _host()
    with pytest.raises(ValueError, match="No bias_params"):
        cls(x=X, pred=PRED, label=LABEL).execute(host.log, host)
    cls(x=X, pred=PRED, label=LABEL, metric_filter=[]).execute(host.log, host)
    assert host.store.metrics == {}


def test_predictions_are_made_once_by_the_model():
    host = _host()
    calls = []

    class Counting(FixedModel):
        def predict(self, X):
            calls.append(len(X))
            return PRED

    host.model = Counting()
    step = CalculateAccuracyMetrics(x=X, label=LABEL, bias_params=BIAS, metric_filter=["accuracy"])
    step.execute(host.log, host)
    step.execute(host.log, host)
    assert calls == [len(X)] and step.pred is PRED


# -- the ready-made pipelines --------------------------------------------------------------------


@pytest.fixture(scope="module")
def credit():
    return credit_dataset()


@pytest.fixture(scope="module")
def credit_with_predictions():
    return credit_dataset(frame=load_sample("credit"), prediction="prediction")


def test_accuracy_scan_fits_computes_and_tests(credit, caplog):
    model = credit_model()
    scan = AccuracyMetricsScanPipeline(dataset=credit, model=model, bias_params=BIAS, ignore_lower_threshold=False,
                                       threshold_lookup={"accuracy": (0.99, 1.0)})
    assert re.fullmatch(r"AccuracyMetricsIssuePipeline\d{4}", scan.name)
    assert scan.store.tags == ["scan accuracy metrics pipeline"] and scan.threshold_interval == (0.5, 1.0)
    scan.run()
    scan.run()
    assert scan.state == PipelineState.COMPLETE
    assert [type(s) for s in scan.steps] == [FitModelStep, CalculateAccuracyMetrics, TestMetricIssue]
    assert scan.get_model() is model and scan.get_model_fit() is model.model_fitted is not None
    summary = scan.get_issues_summary()
    assert "accuracy_below_threshold" in set(summary["issue"])
    assert list(scan.store.metrics) == [m.__name__ for m in ACCURACY_METRICS_REGISTRY]


def test_bias_scan_on_given_predictions(credit_with_predictions):
    scan = BiasMetricsScanPipeline(dataset=credit_with_predictions, model=credit_model(), bias_params=BIAS,
                                   metric_filter=["equal_opportunity", "demographic_parity"],
                                   threshold_lower=0.0, threshold_upper=0.01)
    scan.run()
    assert [type(s) for s in scan.steps] == [CalculateBiasMetrics, TestMetricIssue]
    assert list(scan.store.metrics) == ["demographic_parity", "equal_opportunity"]
    assert all(v >= 0 for v in scan.store.metrics.values())
    assert {i.name for i in scan.get_issues_output()} == {"demographic_parity_above_threshold",
                                                          "equal_opportunity_above_threshold"}
    assert len(scan.get_aggregate_issues()) == 2
    assert scan.steps[1].metrics_list is BIAS_METRICS_REGISTRY


def test_bias_scan_without_bias_params_fails_clearly(credit_with_predictions):
    scan = BiasMetricsScanPipeline(dataset=credit_with_predictions)
    with pytest.raises(ValueError, match="No bias_params"):
        scan.run()
    assert scan.state == PipelineState.FAILED


@pytest.mark.parametrize("cls, message", [
    (AccuracyMetricsScanPipeline, "Both the upper and lower threshold cannot be ignored."),
    (BiasMetricsScanPipeline, "A BiasMetricsScanPipeline object needs a Dataset object to read data from."),
])
def test_refusals_come_in_each_pipelines_order(cls, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cls(dataset=None, ignore_lower_threshold=True, ignore_upper_threshold=True)


@pytest.mark.parametrize("cls", [AccuracyMetricsScanPipeline, BiasMetricsScanPipeline])
@pytest.mark.parametrize("fitted, protected, warnings", [
    (True, "gender", ["data leak", "removed the column"]),
    (False, "age", []),
])
def test_construction_warnings(credit, cls, fitted, protected, warnings, caplog):
    params = BIAS.__class__(protected=protected, privileged="male", unprivileged="female",
                            positive_outcome_label=1, negative_outcome_label=0)
    with caplog.at_level(logging.WARNING):
        cls(dataset=credit, model=FixedModel(fitted=fitted), bias_params=params)
    logged = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(logged) == len(warnings)
    for text, expected in zip(logged, warnings):
        assert expected in text


def test_given_steps_run_unchanged_and_empty_summary(credit_with_predictions):
    scan = AccuracyMetricsScanPipeline(dataset=credit_with_predictions, bias_params=BIAS)
    scan.run()
    summary = scan.get_issues_summary()
    assert summary.empty and list(summary.columns) == ["issue", "feature", "metric", "segment"]
    own = TestMetricIssue((0.0, 1.0), metrics_list=[accuracy])
    given = AccuracyMetricsScanPipeline(dataset=credit_with_predictions, bias_params=BIAS, steps=[own])
    given.store.metrics = {"accuracy": 0.1}
    given.run()
    assert given.steps == [own]
