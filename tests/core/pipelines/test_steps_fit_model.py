"""Fitting, refitting and measuring the pipeline's model; comparing the predictions of two pipelines."""
import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from steps_host import (
    BIAS,
    FixedModel,
    HostDataPipeline,
    HostDebiasPipeline,
    credit_dataset,
    credit_model,
    fitted_credit_pipeline,
    run_steps,
    small_dataset,
)
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.metrics.accuracy import accuracy, true_pos_rate
from vemo_ostrel.core.metrics.bias import demographic_parity
from vemo_ostrel.core.metrics.metrics import metric_diff, metric_protected
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.pipelines.steps import (
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DataPipelineKPIsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
)


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records]


# -- fitting -------------------------------------------------------------------------------------


@pytest.mark.parametrize("step_class", [FitModelStep, FitRepairedModelStep])
@pytest.mark.parametrize("fitted, refit, logged", [
    # Two runs of one step: an unfitted model is fitted whatever refit says.
    (False, True, ["Fitting model", "Refitting model"]),
    (False, False, ["Fitting model"]),
    (True, True, ["Refitting model", "Refitting model"]),
    (True, False, []),
])
def test_fit_decision(step_class, fitted, refit, logged, caplog):
    dataset = small_dataset([1, 0], ["male", "female"])
    host = HostDataPipeline(dataset=dataset, model=FixedModel(fitted=fitted))
    host.store.repaired_datasets.append(dataset)
    step = step_class(dataset.features_training, dataset.target_training, refit=refit) \
        if step_class is FitModelStep else step_class(refit=refit)
    with caplog.at_level(logging.INFO):
        run_steps(host, step, step)
    assert [m for _, m in messages(caplog)] == logged
    assert len(host.get_model().fits) == len(logged)
    # The training tables themselves, the kind of table the model later predicts on.
    for x, y in host.get_model().fits:
        assert x.equals(dataset.features_training) and y.equals(dataset.target_training)


def test_fit_model_step_on_the_credit_training_split():
    host = HostDataPipeline(dataset=credit_dataset(), model=credit_model())
    dataset = host.store.dataset
    run_steps(host, FitModelStep(x=dataset.features_training, y=dataset.target_training))
    assert host.model.model_fitted is not None
    expected = credit_model().model_architecture.fit(dataset.features_training, dataset.target_training)
    np.testing.assert_array_equal(host.model.predict(dataset.features_validation),
                                  expected.predict(dataset.features_validation))


def test_refit_on_a_repaired_dataset_keeps_the_data_pipelines_model():
    data = fitted_credit_pipeline()
    original = data.model
    baseline_coefficients = original.model_fitted[-1].coef_.copy()
    debias = HostDebiasPipeline(data)
    older = credit_dataset(splits=(0.5, 0.5, 0.0))
    newest = credit_dataset(splits=(0.3, 0.7, 0.0))
    debias.store.repaired_datasets.extend([older, newest])

    run_steps(debias, FitRepairedModelStep())

    assert data.get_model() is original and debias.get_model() is not original
    np.testing.assert_array_equal(original.model_fitted[-1].coef_, baseline_coefficients)
    expected = credit_model().model_architecture.fit(newest.features_training, newest.target_training)
    np.testing.assert_allclose(debias.get_model().model_fitted[-1].coef_, expected[-1].coef_)


@pytest.mark.parametrize("index, ident, chosen", [(None, None, 2), (0, None, 2), (1, None, 1), (None, "first", 0)])
def test_repaired_dataset_choice(index, ident, chosen):
    datasets = [
        small_dataset([1], ["male"], train=pd.DataFrame({"x": np.arange(n, dtype=float), "target": 1, "gender": "male"}))
        for n in (2, 3, 4)
    ]
    host = HostDataPipeline(dataset=datasets[0], model=FixedModel(fitted=False))
    host.store.repaired_datasets.extend(datasets)
    if ident:
        ident = datasets[0].id
    run_steps(host, FitRepairedModelStep(repaired_dataset_index=index, repaired_dataset_id=ident))
    (x, _), = host.get_model().fits
    assert x.equals(datasets[chosen].features_training)


def test_missing_or_empty_repaired_datasets_are_logged_and_the_run_goes_on(caplog):
    dataset = small_dataset([1, 0], ["male", "female"])
    host = HostDataPipeline(dataset=dataset, model=FixedModel(fitted=False))
    later = CalculateMetricsStep(x=dataset.features_validation, label=dataset.target_validation,
                                 protected=dataset.protected_validation, bias_params=BIAS)
    host.steps = [FitRepairedModelStep(), CalculateRepairedMetricsStep(), later]
    host.model.model_fitted = "fitted"
    with caplog.at_level(logging.ERROR):
        host.run()
    del host.store.repaired_datasets
    with caplog.at_level(logging.ERROR):
        host.run()
    assert host.state is PipelineState.COMPLETE and host.store.computed_metrics[host.name]
    assert messages(caplog) == [
        ("ERROR", "There were no repaired datasets available"),
        ("ERROR", " There is no repaired dataset available for CalculateRepairedMetricsStep"),
        ("ERROR", "No repaired datasets are available in the                pipeline store for the "
                  "FitRepairedModelStep"),
        ("ERROR", " There is no repaired dataset available for CalculateRepairedMetricsStep"),
    ]
    assert all(r.exc_info for r in caplog.records) and host.model.fits == []


# -- metrics -------------------------------------------------------------------------------------


def named_metric(name):
    """A metric under the given name whose value is the share of right predictions."""
    def metric(pred, label, positive_outcome_label=None, negative_outcome_label=None, **kwargs):
        return SimpleNamespace(name=name, value=float(np.mean(np.asarray(pred) == np.asarray(label))))

    metric.__name__ = name
    return metric


ROUTING = [
    # metric names -> names in computed, protected, diff
    (["true_pos_rate"], ["true_pos_rate"], ["true_pos_rate"], []),
    ([], [], [], []),
    (["equal_opportunity"], [], ["equal_opportunity"], ["equal_opportunity"]),
    (["individual_fairness_cf"], ["individual_fairness_cf"], [], []),
    (["accuracy", "true_neg_rate", "demographic_parity", "equal_odds_tpr", "mine"],
     ["accuracy", "true_neg_rate", "demographic_parity", "mine"],
     ["accuracy", "true_neg_rate", "demographic_parity", "equal_odds_tpr", "mine"],
     ["demographic_parity", "equal_odds_tpr", "mine"]),
    (["mine", "mine"], ["mine", "mine"], ["mine", "mine"], ["mine", "mine"]),
]


def metric_host():
    target = [1, 1, 0, 0, 1, 0, 1, 1]
    protected = ["male", "female"] * 4
    pred = [1, 0, 0, 1, 1, 0, 1, 0]
    dataset = small_dataset(target, protected)
    host = HostDataPipeline(dataset=dataset, model=FixedModel(pred))
    host.store.repaired_datasets.append(dataset)
    return host, dataset, np.asarray(pred)


def keys(results):
    return [next(iter(element)) for element in results]


@pytest.mark.parametrize("step_kind", ["initial", "repaired"])
@pytest.mark.parametrize("names, computed, protected, diff", ROUTING)
def test_metric_routing_and_layout(step_kind, names, computed, protected, diff):
    host, dataset, pred = metric_host()
    metrics = [named_metric(name) for name in names]
    if step_kind == "initial":
        step = CalculateMetricsStep(x=dataset.features_validation, label=dataset.target_validation,
                                    protected=dataset.protected_validation, bias_params=BIAS, metrics=metrics)
    else:
        host.metrics = metrics
        step = CalculateRepairedMetricsStep()
    run_steps(host, step)
    store = host.store
    assert keys(store.computed_metrics[host.name]) == computed
    assert keys(store.protected_metrics[host.name]) == protected
    assert keys(store.diff_metrics[host.name]) == diff
    # One layout for both steps: {name: value} over all rows.
    assert [next(iter(e.values())) for e in store.computed_metrics[host.name]] == \
        [float(np.mean(pred == dataset.target_validation.to_numpy()))] * len(computed)


def test_metric_values_equal_the_metric_functions_on_the_credit_validation_split():
    host = fitted_credit_pipeline(metrics=[accuracy, true_pos_rate, demographic_parity])
    dataset = host.store.dataset
    host.steps = None
    host.init_steps()
    run_steps(host, host.steps[1])
    pred = host.model.predict(dataset.features_validation)
    arguments = dict(pred=pred, label=dataset.target_validation, protected=dataset.protected_validation,
                     data=dataset.features_validation, positive_outcome_label=1, negative_outcome_label=0,
                     privileged="male", unprivileged="female")
    store = host.store
    assert store.computed_metrics[host.name] == [{m.__name__: m(**arguments).value} for m in host.metrics]
    assert store.protected_metrics[host.name] == [metric_protected(metric=m, **arguments) for m in host.metrics]
    assert store.diff_metrics[host.name] == [metric_diff(metric=demographic_parity, **arguments)]


def test_metric_entries_are_per_pipeline_and_replaced_by_a_second_run():
    host, dataset, _ = metric_host()
    other = HostDataPipeline(dataset=dataset, model=FixedModel([1] * 8), store=host.store)
    step = CalculateMetricsStep(x=dataset.features_validation, label=dataset.target_validation,
                                protected=dataset.protected_validation, bias_params=BIAS)
    run_steps(host, step)
    first = host.store.computed_metrics[host.name]
    run_steps(other, step)
    assert set(host.store.computed_metrics) == {host.name, other.name}
    assert host.store.computed_metrics[host.name] is first
    assert host.store.computed_metrics[other.name] != first


@pytest.mark.parametrize("step_kind", ["initial", "repaired"])
def test_predictions_follow_a_refit(step_kind):
    host, dataset, _ = metric_host()
    host.metrics = [accuracy]
    if step_kind == "initial":
        step = CalculateMetricsStep(x=dataset.features_validation, label=dataset.target_validation,
                                    protected=dataset.protected_validation, bias_params=BIAS, metrics=[accuracy])
    else:
        step = CalculateRepairedMetricsStep()
    run_steps(host, step)
    host.model.predictions = dataset.target_validation.to_numpy()  # refitted: now always right
    run_steps(host, step)
    assert host.store.computed_metrics[host.name] == [{"accuracy": 1.0}]
    np.testing.assert_array_equal(step.pred, dataset.target_validation.to_numpy())


@pytest.mark.parametrize("step_kind", ["initial", "repaired"])
def test_given_predictions_never_ask_the_model(step_kind):
    host, dataset, _ = metric_host()
    host.model = None
    given = dataset.target_validation.to_numpy()
    host.metrics = [accuracy]
    step = CalculateMetricsStep(x=dataset.features_validation, pred=given, label=dataset.target_validation,
                                protected=dataset.protected_validation, bias_params=BIAS, metrics=[accuracy]) \
        if step_kind == "initial" else CalculateRepairedMetricsStep(pred=given)
    run_steps(host, step, step)
    assert host.store.computed_metrics[host.name] == [{"accuracy": 1.0}] and step.pred is given


def test_repaired_metrics_take_each_metric_once_in_a_fixed_order():
    host, _, _ = metric_host()
    mine, theirs = named_metric("mine"), named_metric("theirs")
    host.metrics = [true_pos_rate, mine]
    run_steps(host, CalculateRepairedMetricsStep(step_metrics=[theirs, mine, true_pos_rate]))
    assert keys(host.store.computed_metrics[host.name]) == ["true_pos_rate", "mine", "theirs"]
    assert keys(host.store.diff_metrics[host.name]) == ["mine", "theirs"]


def test_metrics_without_bias_params_fail_clearly():
    host, dataset, _ = metric_host()
    with pytest.raises(ValueError, match="No bias_params"):
        run_steps(host, CalculateMetricsStep(x=dataset.features_validation, label=dataset.target_validation))
    # Without metrics there is nothing to compute and nothing to fail.
    run_steps(host, CalculateMetricsStep(x=dataset.features_validation, metrics=[]))
    assert host.store.computed_metrics[host.name] == []


# -- comparing two pipelines' predictions ------------------------------------------------------


def change_hosts(predi, predf, fitted=True):
    target = [1] * len(predi)
    data = HostDataPipeline(dataset=small_dataset(target, ["male"] * len(predi)), model=FixedModel(predi, fitted))
    debias = HostDebiasPipeline(data)
    debias.model = FixedModel(predf, fitted)
    debias.store.repaired_datasets.append(small_dataset([1] * len(predf), ["male"] * len(predf)))
    return data, debias


@pytest.mark.parametrize("predi, predf, counts", [
    ([1, 0, 1], [0, 0, 1], (1, 0, 1, -1, 1)),
    ([1, 0, 1, 0], [1, 0, 1, 0], (0, 0, 0, 0, 0)),
    ([0, 0, 1, 1], [1, 1, 0, 1], (1, 2, 3, 1, -1)),
])
def test_prediction_changes(predi, predf, counts, caplog):
    data, debias = change_hosts(predi, predf)
    with caplog.at_level(logging.INFO):
        run_steps(debias, CalculatePipelineChangeStatsStep(baseline_pipeline=data))
    assert tuple(debias.store.compared_pred_metrics.values()) == counts
    assert list(debias.store.compared_pred_metrics) == ["pos_outcome_changed", "neg_outcome_changed",
                                                         "all_outcome_changed", "count_all_pos_changed",
                                                         "count_all_neg_changed"]
    assert messages(caplog) == [("INFO", "Compare pipeline predictions")]


def test_change_step_failures(caplog):
    data, debias = change_hosts([1, 0, 1], [1, 0], fitted=False)
    with pytest.raises(IndexError, match="cannot be compared"):
        run_steps(debias, CalculatePipelineChangeStatsStep(baseline_pipeline=data))
    assert debias.store.compared_pred_metrics == {}
    assert len(data.model.fits) == len(debias.model.fits) == 1

    caplog.clear()
    with caplog.at_level(logging.INFO):
        run_steps(debias, CalculatePipelineChangeStatsStep())
    assert messages(caplog) == [("ERROR", "There is no dataset available for the baseline pipeline")]

    calls = []

    def first(**kwargs):
        calls.append(sorted(kwargs))
        return "first"

    caplog.clear()
    with caplog.at_level(logging.INFO):
        run_steps(debias, CalculatePipelineChangeStatsStep(baseline_pipeline=debias, metrics=[first, first]))
    assert debias.store.compared_pred_metrics == "first" and len(calls) == 2
    assert calls[0] == ["negative_outcome_label", "positive_outcome_label", "predf", "predi"]

    caplog.clear()
    debias.store.repaired_datasets.clear()
    with caplog.at_level(logging.INFO):
        run_steps(debias, CalculatePipelineChangeStatsStep(baseline_pipeline=data))
    assert messages(caplog) == [("ERROR", "There are no repaired datasets to compare to the initial dataset")]


def test_debias_road_after_the_data_pipeline_on_the_credit_sample():
    data = HostDataPipeline(dataset=credit_dataset(), model=credit_model())
    data.run()
    dataset = data.store.dataset
    original = data.model
    predi = original.predict(dataset.features_validation)
    # Repaired training rows: the unprivileged group's actual negatives counted three times.
    train = dataset.features_training.assign(target=dataset.target_training.to_numpy(),
                                             gender=dataset.protected_training.to_numpy())
    boost = train[(train["gender"] == "female") & (train["target"] == 0)]
    train = pd.concat([train, boost, boost], ignore_index=True)
    repaired = BiasPandasDataset(
        x_train=train.drop(columns=["target", "gender"]), y_train=train["target"], protected_train=train["gender"],
        x_valid=dataset.features_validation, y_valid=dataset.target_validation,
        protected_valid=dataset.protected_validation,
        col={"features_col": list(dataset.feature_names), "cat_col": list(dataset.categorical_features),
             "cont_col": list(dataset.continuous_features)},
    )
    debias = HostDebiasPipeline(data, steps=[
        FitRepairedModelStep(), CalculateRepairedMetricsStep(),
        CalculatePipelineChangeStatsStep(baseline_pipeline=data), DebiasPipelineKPIsStep(),
    ])
    debias.store.repaired_datasets.append(repaired)
    debias.store.issues_summary = pd.DataFrame({"issue": ["skew"], "features": ["age"], "segments": [["s1"]]})
    debias.store.nr_issues_tested = 6
    debias.store.all_segment_labels = ["s1", "s2"]
    baseline_gap = data.store.kpis["diff_priv_unpriv_due_mislabel"]
    debias.run()

    assert debias.state is PipelineState.COMPLETE
    # The data pipeline keeps its own fit; the debias pipeline predicts with the refit.
    assert data.model is original
    np.testing.assert_array_equal(original.predict(dataset.features_validation), predi)
    predf = debias.get_model().predict(dataset.features_validation)
    changed = debias.store.compared_pred_metrics
    assert changed["all_outcome_changed"] == int(np.sum(predi != predf)) > 0
    # Metric results of both pipelines side by side, in one layout.
    computed = data.store.computed_metrics
    assert computed is debias.store.computed_metrics and set(computed) == {data.name, debias.name}
    assert computed[debias.name] == [{"true_pos_rate": true_pos_rate(
        pred=predf, label=dataset.target_validation, positive_outcome_label=1, negative_outcome_label=0).value}]
    kpis = debias.get_kpis()
    assert kpis is data.store.kpis and (kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (1, 12)
    if baseline_gap:
        assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(
            100 * (baseline_gap - kpis["diff_priv_unpriv_due_mislabel"]) / baseline_gap)


def test_steps_reading_missing_bias_params_say_so():
    host, dataset, _ = metric_host()
    host.metrics = [accuracy]
    baseline = HostDataPipeline(dataset=dataset, model=FixedModel([1] * 8))
    debias = HostDebiasPipeline(baseline)
    debias.store.issues_summary = pd.DataFrame({"segments": []})
    debias.store.nr_issues_tested = 6
    debias.store.all_segment_labels = []
    baseline.store.kpis.update(diff_priv_unpriv_due_mislabel=0, nr_customers_mislabeled_due_bias=0,
                               additional_good_customers_potential_gain=0)
    del host.store.bias_params  # missing here, none in the debias store
    debias.store.bias_params = None
    for pipeline, step in [(host, CalculateRepairedMetricsStep()),
                           (host, CalculatePipelineChangeStatsStep(baseline_pipeline=baseline)),
                           (host, DataPipelineKPIsStep()), (debias, DebiasPipelineKPIsStep())]:
        with pytest.raises(ValueError, match="No bias_params"):
            run_steps(pipeline, step)
