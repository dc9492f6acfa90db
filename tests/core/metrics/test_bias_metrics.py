"""The bias family: group metrics and individual fairness."""
import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.core.metrics.bias.metrics as module
from vemo_ostrel.core.metrics.accuracy import proxy_accuracy_metric
from vemo_ostrel.core.metrics.bias import (
    BIAS_METRICS_REGISTRY,
    BiasMetric,
    bias_metric,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    individual_fairness,
    individual_fairness_cf,
    proxy_bias_metric,
    reset_bias_metric_registry,
)
from vemo_ostrel.core.utils import load_sample

HANDLERS = module.__dict__["__BIAS_METRIC_HANDLER_REGISTRY"]
BUILT_IN = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity",
            "individual_fairness", "individual_fairness_cf"]


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(BIAS_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    BIAS_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


def test_registry_declaration_and_reset():
    assert [metric.__name__ for metric in BIAS_METRICS_REGISTRY] == BUILT_IN
    assert module.__dict__["__final_metric_counts"] == {"BIAS_METRICS": 6}

    @bias_metric
    def custom(pred, **kwargs):
        return 0.5

    assert BIAS_METRICS_REGISTRY[6] is custom and custom(pred=[1]) == BiasMetric(name="custom", value=0.5)
    reset_bias_metric_registry()
    assert [metric.__name__ for metric in BIAS_METRICS_REGISTRY] == BUILT_IN


class Frame:
    pass


def test_handler_for_data_class_replaces_computation():
    proxy_bias_metric("equal_opportunity", Frame)(lambda **kwargs: 0.125)
    assert equal_opportunity(data=Frame(), pred=[1], label=[1], positive_outcome_label=1).value == 0.125
    assert module.get_proxy_metric_handler("equal_odds_tpr", Frame) is None


@pytest.mark.parametrize(
    "metric, kwargs, expected",
    [
        (demographic_parity, dict(pred=[1, 0, 1, 1], positive_outcome_label=1), 0.75),
        (demographic_parity, dict(pred=[]), np.nan),
        (demographic_parity, dict(pred=[1, 0]), 0.0),
        (equal_odds_tpr, dict(pred=[1, 0, 0], label=[1, 1, 0], positive_outcome_label=1), 0.5),
        (equal_opportunity, dict(pred=[1, 0, 0], label=[1, 1, 0], positive_outcome_label=1), 0.5),
        (equal_odds_tnr, dict(pred=[1, 0, 0], label=[1, 1, 0], negative_outcome_label=0), 1.0),
        (equal_odds_tnr, dict(pred=[1, 0], label=[1, 1], negative_outcome_label=0), np.nan),
    ],
)
def test_group_metric_values(metric, kwargs, expected):
    record = metric(**kwargs, protected=["a"] * len(kwargs["pred"]), unprivileged="b")
    assert record.name == metric.__name__
    np.testing.assert_equal(record.value, expected)


def test_rate_metrics_go_through_the_accuracy_family_keyed_on_pred():
    class Predictions(list):
        pass

    proxy_accuracy_metric("true_pos_rate", Predictions)(lambda **kwargs: 0.75)
    assert equal_odds_tpr(data=pd.DataFrame(), pred=Predictions([1]), label=[0], positive_outcome_label=1).value == 0.75


def confusion(pred, label, positive, negative):
    table = pd.crosstab(pd.Series(label, name="label"), pd.Series(pred, name="pred")).reindex(
        index=[positive, negative], columns=[positive, negative], fill_value=0)
    return table.loc[positive, positive], table.loc[positive, negative], table.loc[negative, positive], table.loc[negative, negative]


@pytest.mark.parametrize("group", ["male", "female"])
def test_group_metrics_agree_with_the_confusion_matrix_on_sample_data(group):
    credit = load_sample("credit")
    rows = credit[credit["gender"] == group]
    pred, label = rows["prediction"].to_numpy(), rows["target"].to_numpy()
    tp, fn, fp, tn = confusion(pred, label, 1, 0)
    kwargs = dict(data=rows.drop(columns=["gender"]), pred=pred, label=label,
                  positive_outcome_label=1, negative_outcome_label=0)
    values = {metric.__name__: metric(**kwargs).value for metric in BIAS_METRICS_REGISTRY[:4]}
    assert values == pytest.approx({
        "demographic_parity": (tp + fp) / (tp + fn + fp + tn),
        "equal_odds_tpr": tp / (tp + fn),
        "equal_odds_tnr": tn / (tn + fp),
        "equal_opportunity": tp / (tp + fn),
    }, rel=1e-15)


# ---- individual fairness -------------------------------------------------------------------------


def test_fewer_than_ten_rows_give_nan():
    data = np.arange(18.0).reshape(9, 2)
    assert np.isnan(individual_fairness(data=data, pred=np.ones(9)).value)
    assert np.isnan(individual_fairness_cf(pred=np.zeros(9), data=data, protected=np.zeros(9), privileged=1,
                                           unprivileged=0, positive_outcome_label=1, negative_outcome_label=0).value)


@pytest.mark.parametrize("pred, expected", [([1] * 10, 1.0), ([1] * 5 + [0] * 5, 0.5)])
def test_ten_rows_form_one_neighbourhood(pred, expected):
    data = np.column_stack([np.arange(10.0), np.full(10, 3.0)])  # a constant column scales to zeros
    kwargs = dict(data=data, pred=np.array(pred))
    assert individual_fairness(**kwargs).value == pytest.approx(expected)
    assert individual_fairness(**kwargs, label=np.zeros(10), positive_outcome_label=1,
                               negative_outcome_label=0).value == individual_fairness(**kwargs).value


def test_separated_clusters_with_constant_predictions_are_fair():
    rng = np.random.default_rng(0)
    data = np.vstack([rng.normal(0, 0.1, (10, 3)), rng.normal(100, 0.1, (10, 3))])
    pred = np.array([0] * 10 + [1] * 10)
    assert individual_fairness(data=pd.DataFrame(data), pred=pred).value == 1.0


def counterfactual(pred, protected, data=None):
    data = np.arange(10.0).reshape(10, 1) if data is None else data
    return individual_fairness_cf(pred=np.array(pred), data=data, protected=np.array(protected),
                                  privileged="p", unprivileged="u", positive_outcome_label=1,
                                  negative_outcome_label=0).value


@pytest.mark.parametrize(
    "pred, protected, expected",
    [
        ([0] * 5 + [1] * 5, ["u"] * 5 + ["p"] * 5, 1.0),
        ([0] * 5 + [0] * 5, ["u"] * 5 + ["p"] * 5, 0.0),
        # no unprivileged row with the negative prediction: nothing to measure
        ([1] * 5 + [0] * 5, ["u"] * 5 + ["p"] * 5, np.nan),
    ],
)
def test_counterfactual_on_one_neighbourhood(pred, protected, expected):
    np.testing.assert_equal(counterfactual(pred, protected), expected)


def test_counterfactual_counts_candidates_with_a_favoured_neighbour():
    # two far-apart clusters; only the first holds a favoured privileged row
    data = np.concatenate([np.arange(10.0), np.arange(10.0) + 1000]).reshape(20, 1)
    pred = [1] + [0] * 19
    protected = ["p"] + ["u"] * 19
    assert counterfactual(pred, protected, data) == pytest.approx(9 / 19)
