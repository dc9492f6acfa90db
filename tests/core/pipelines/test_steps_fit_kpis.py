"""The KPI steps of the data and debias pipelines: missed actual positives per protected group."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from steps_host import (
    FixedModel,
    HostDataPipeline,
    HostDebiasPipeline,
    credit_dataset,
    credit_model,
    run_steps,
    small_dataset,
)
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.pipelines.steps import DataPipelineKPIsStep, DebiasPipelineKPIsStep

FIGURES = ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
           "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]
DECREASES = ["decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
             "percentage_capture_additional_good_customers"]


def validation_rows(privileged, unprivileged, negatives=3):
    """Target, protected values and predictions with (actual positives, missed) per group, plus a few
    actual negatives predicted negative, which no count takes."""
    target, protected, pred = [], [], []
    for group, (positives, missed) in (("male", privileged), ("female", unprivileged)):
        target += [1] * positives + [0] * negatives
        protected += [group] * (positives + negatives)
        pred += [0] * missed + [1] * (positives - missed) + [0] * negatives
    return target, protected, pred


def data_host(privileged, unprivileged, bias_params=None, **kwargs):
    target, protected, pred = validation_rows(privileged, unprivileged)
    host = HostDataPipeline(dataset=small_dataset(target, protected), model=FixedModel(pred), **kwargs)
    if bias_params is not None:
        host.store.bias_params = bias_params
    return host


@pytest.mark.parametrize("privileged, unprivileged, expected", [
    # The worked example and the same with the groups' miss rates reversed: negatives become 0.
    ((200, 20), (100, 30), [10.0, 30.0, 20.0, 6.0, 6.0]),
    ((100, 30), (200, 20), [30.0, 10.0, 0, 0, 0]),
    ((10, 1), (50, 20), [10.0, 40.0, 30.0, 6.0, 12.0]),
    ((10, 2), (20, 4), [20.0, 20.0, 0.0, 0.0, 0.0]),
])
def test_data_kpis_figures(privileged, unprivileged, expected):
    host = data_host(privileged, unprivileged)
    host.store.kpis.update({key: 7 for key in DECREASES})
    run_steps(host, DataPipelineKPIsStep())
    kpis = host.store.kpis
    # Entries already in the map keep their place; new ones come in the order written.
    assert list(kpis) == DECREASES + ["nr_pipelines_run", "types_pipeline_run"] + FIGURES
    assert [kpis[key] for key in FIGURES] == pytest.approx(expected)
    assert [kpis[key] for key in DECREASES] == [0, 0, 0]
    assert kpis["nr_pipelines_run"] == 1
    # Clamped figures are the integer 0; equal miss rates give a real 0.0.
    for key, value in zip(FIGURES[2:], expected[2:]):
        assert type(kpis[key]) is type(value)


@pytest.mark.parametrize("groups", [
    dict(privileged="male", unprivileged="female"),
    dict(privileged=["male"], unprivileged=("female", "other")),
])
def test_data_kpis_take_one_value_or_a_collection_per_group(groups):
    bias = BiasParams(protected="gender", positive_outcome_label=1, negative_outcome_label=0, **groups)
    host = data_host((200, 20), (100, 30), bias_params=bias)
    run_steps(host, DataPipelineKPIsStep())
    assert host.store.kpis["diff_priv_unpriv_due_mislabel"] == pytest.approx(20.0)


def test_a_group_without_actual_positives_gives_nan_not_a_division_error():
    host = data_host((10, 1), (0, 0))
    run_steps(host, DataPipelineKPIsStep())
    kpis = host.store.kpis
    assert kpis["percentage_fn_privileged"] == pytest.approx(10.0)
    assert all(math.isnan(kpis[key]) for key in FIGURES[1:])


def test_data_kpis_tags_fit_and_missing_dataset(caplog):
    host = data_host((10, 1), (10, 2))
    host.store.tags.extend(["debias pipeline", "data pipeline"])
    model = host.model
    with caplog.at_level(logging.INFO):
        run_steps(host, DataPipelineKPIsStep())
    assert sorted(host.store.kpis["types_pipeline_run"]) == ["data pipeline", "debias pipeline"]
    # A fitted model predicts as it is.
    assert model.fits == [] and not caplog.records

    model.model_fitted = None
    with caplog.at_level(logging.INFO):
        run_steps(host, DataPipelineKPIsStep())
    assert [r.getMessage() for r in caplog.records] == ["Fitting model on the baseline pipeline dataset"]
    assert len(model.fits) == 1 and isinstance(model.fits[0][0], pd.DataFrame)

    caplog.clear()
    bare = HostDataPipeline(dataset=None, model=model)
    del bare.store.dataset
    with caplog.at_level(logging.INFO):
        run_steps(bare, DataPipelineKPIsStep())
    assert list(bare.store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]
    assert caplog.records[-1].levelno == logging.ERROR and caplog.records[-1].exc_info
    assert caplog.records[-1].getMessage() == "There is no dataset available for the baseline pipeline"


# -- the debias pipeline's indicators ------------------------------------------------------------


def debias_host(baseline, current, summary=(("a", "b"), ("c",)), labels=("s1", "s2", "s3", "s4"),
                repaired=True):
    """A debias host over a data host that ran its KPIs with `baseline`; the debias side's validation
    rows give `current`."""
    data = data_host(*baseline)
    run_steps(data, DataPipelineKPIsStep())
    debias = HostDebiasPipeline(data)
    target, protected, pred = validation_rows(*current)
    debias.model = FixedModel(pred)
    if repaired:
        debias.store.repaired_datasets.append(small_dataset(target, protected))
    else:
        debias.store.dataset = small_dataset(target, protected)
    if summary is not None:
        debias.store.issues_summary = pd.DataFrame(
            {"issue": ["skew"] * len(summary), "features": ["f"] * len(summary), "segments": list(summary)})
    debias.store.nr_issues_tested = 6
    debias.store.all_segment_labels = list(labels)
    return data, debias


def test_debias_kpis_write_into_the_data_pipelines_map_with_decreases():
    # Baseline gap 20 (customers 6, gain 6); the repaired side misses 10 % and 40 %:
    # gap 30, customers 6, gain 12.
    data, debias = debias_host(((200, 20), (100, 30)), ((10, 1), (50, 20)))
    run_steps(debias, DebiasPipelineKPIsStep())
    kpis = debias.get_kpis()
    assert kpis is data.store.kpis
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"], kpis["nr_pipelines_run"]) == (3, 24, 0)
    assert sorted(kpis["types_pipeline_run"]) == ["data pipeline", "debias pipeline"]
    assert [kpis[key] for key in FIGURES] == pytest.approx([10.0, 40.0, 30.0, 6.0, 12.0])
    assert [kpis[key] for key in DECREASES] == pytest.approx([-50.0, 0.0, -100.0])


@pytest.mark.parametrize("baseline, current, decrease", [
    (((10, 1), (10, 2)), ((10, 1), (10, 1)), 100.0),  # gap 10 -> 0
    (((10, 2), (10, 2)), ((10, 1), (10, 2)), 0),      # baseline gap 0: 0 whatever the current gap
    (((20, 2), (10, 2)), ((10, 1), (20, 4)), -0.0),   # gap 10 -> 10
    (((10, 0), (10, 10)), ((10, 0), (10, 4)), 60.0),  # gap 100 -> 40
])
def test_debias_gap_decrease(baseline, current, decrease):
    _, debias = debias_host(baseline, current)
    run_steps(debias, DebiasPipelineKPIsStep())
    assert debias.get_kpis()["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(decrease)


def test_debias_kpis_without_summary_or_repaired_dataset(caplog):
    data, debias = debias_host(((10, 1), (10, 2)), ((10, 1), (10, 5)), summary=None)
    before = dict(data.store.kpis)
    with caplog.at_level(logging.DEBUG):
        run_steps(debias, DebiasPipelineKPIsStep())
    assert data.store.kpis == before and not caplog.records

    # No repaired dataset: the pipeline's own dataset is measured, silently.
    _, debias = debias_host(((10, 1), (10, 2)), ((10, 1), (10, 5)), summary=(), repaired=False)
    run_steps(debias, DebiasPipelineKPIsStep())
    assert debias.get_kpis()["nr_issues_found"] == 0
    assert debias.get_kpis()["percentage_fn_unprivileged"] == pytest.approx(50.0)


def test_debias_group_without_actual_positives_gives_nan():
    _, debias = debias_host(((10, 1), (10, 2)), ((10, 1), (0, 0)))
    run_steps(debias, DebiasPipelineKPIsStep())
    kpis = debias.get_kpis()
    assert all(math.isnan(kpis[key]) for key in FIGURES[1:] + DECREASES)


def test_debias_kpis_without_model_log_and_keep_the_counts(caplog):
    _, debias = debias_host(((10, 1), (10, 2)), ((10, 1), (10, 5)))
    debias.model = None
    with caplog.at_level(logging.ERROR):
        run_steps(debias, DebiasPipelineKPIsStep())
    assert caplog.records[-1].getMessage() == "The pipeline does not have an available model"
    assert debias.get_kpis()["nr_issues_found"] == 3 and debias.get_kpis()["diff_priv_unpriv_due_mislabel"] == 10.0


def test_the_data_host_runs_its_default_steps_on_the_credit_sample():
    host = HostDataPipeline(dataset=credit_dataset(), model=credit_model())
    host.run()
    dataset = host.store.dataset
    pred = host.model.predict(dataset.features_validation)
    frame = pd.DataFrame({"pred": pred, "target": dataset.target_validation.to_numpy(),
                          "gender": dataset.protected_validation.to_numpy()})
    positives = frame[frame["target"] == 1]
    missed = (positives["pred"] == 0).groupby(positives["gender"]).mean() * 100
    kpis = host.store.kpis
    assert kpis["percentage_fn_privileged"] == pytest.approx(missed["male"])
    assert kpis["percentage_fn_unprivileged"] == pytest.approx(missed["female"])
    assert kpis["diff_priv_unpriv_due_mislabel"] == pytest.approx(max(missed["female"] - missed["male"], 0))
    assert np.isfinite(kpis["additional_good_customers_potential_gain"])
    # The default steps ran to the end: metrics and a binned copy of the dataset are there too.
    assert host.store.computed_metrics[host.name] and list(host.store.feature_thresholds) == \
        list(dataset.continuous_features)
