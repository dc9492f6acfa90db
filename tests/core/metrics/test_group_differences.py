"""Metric differences between the privileged and the unprivileged group."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core import calculation_handlers as ch
from vemo_ostrel.core.calculation_handlers import proxy_calculation_for_type
from vemo_ostrel.core.metrics.accuracy import accuracy, true_pos_rate
from vemo_ostrel.core.metrics.bias import BIAS_METRICS_REGISTRY, BiasMetric, demographic_parity
from vemo_ostrel.core.metrics.metrics import metric_diff, metric_protected, predictions_changed
from vemo_ostrel.core.utils import load_sample


@pytest.fixture(autouse=True)
def restore_calculation_handlers():
    saved = {name: dict(inner) for name, inner in ch.GENERIC_CALCULATION_HANDLERS.items()}
    yield
    ch.GENERIC_CALCULATION_HANDLERS.clear()
    ch.GENERIC_CALCULATION_HANDLERS.update(saved)


def fixed(privileged_value, unprivileged_value, name="fixed"):
    """A metric whose value depends only on which group it sees."""
    calls = []

    def metric(**kwargs):
        calls.append(kwargs)
        return BiasMetric(name=name, value=privileged_value if kwargs["pred"][0] == "p" else unprivileged_value)

    metric.__name__ = name
    return metric, calls


GROUPS = dict(pred=np.array(["p", "u", "p", "u"]), label=np.array([1, 1, 0, 0]),
              protected=np.array(["m", "f", "m", "f"]), privileged="m", unprivileged="f")


@pytest.mark.parametrize(
    "privileged_value, unprivileged_value, expected",
    [
        (0.75, 0.5, 0.25),
        (0.75, 0.0, 0.75),  # a zero on the unprivileged side is a real value
        (0.0, 0.0, 0.0),
        (0.5, -0.0, 0.5),
        (np.nan, 0.5, np.nan),
        (0.5, np.nan, np.nan),
    ],
)
def test_difference(privileged_value, unprivileged_value, expected):
    metric, _ = fixed(privileged_value, unprivileged_value)
    result = metric_diff(metric=metric, **GROUPS)
    assert list(result) == ["fixed"]
    np.testing.assert_equal(result["fixed"], expected)
    # the side-by-side values carry no zero test
    assert metric_protected(metric, **GROUPS) == {
        "fixed": ("privileged", privileged_value, "unprivileged", unprivileged_value)}


def test_group_rows_and_keywords():
    metric, calls = fixed(1.0, 0.5)
    data = pd.DataFrame({"x": [10, 20, 30, 40]})
    metric_diff(metric=metric, **GROUPS, positive_outcome_label=1, negative_outcome_label=0)
    assert [sorted(call) for call in calls] == [["label", "negative_outcome_label", "positive_outcome_label", "pred"]] * 2
    calls.clear()
    metric_diff(metric=metric, data=data, **GROUPS)
    assert [call["data"]["x"].tolist() for call in calls] == [[10, 30], [20, 40]]
    assert [call["label"].tolist() for call in calls] == [[1, 0], [1, 0]]


def test_privileged_as_a_list_of_values():
    groups = dict(GROUPS, protected=np.array(["a", "b", "c", "f"]), privileged=["a", "c"])
    result = metric_diff(metric=demographic_parity, positive_outcome_label="p", **groups)
    assert result == {"demographic_parity": 1.0}


def test_counterfactual_metric_is_never_computed_per_group():
    metric, calls = fixed(1.0, 0.5, name="individual_fairness_cf")
    proxy_calculation_for_type("metric_diff", np.ndarray)(lambda **kwargs: 99.0)
    assert np.isnan(metric_diff(metric=metric, **GROUPS)["individual_fairness_cf"])
    result = metric_protected(metric, pred=np.array([]), label=np.array([]), protected=np.array([]))
    assert result["individual_fairness_cf"][0::2] == ("privileged", "unprivileged")
    assert np.isnan(result["individual_fairness_cf"][1]) and calls == []


def test_back_end_handler_takes_the_whole_call():
    class Frame:
        pass

    received = []

    @proxy_calculation_for_type("metric_diff", Frame)
    def handler(*args, **kwargs):
        received.append((args, kwargs))
        return "done"

    frame = Frame()
    assert metric_diff(accuracy, None, None, None, frame, "m", "f", 1, 0, "extra", flag=True) == {"accuracy": "done"}
    args, kwargs = received[0]
    assert args == ("extra",) and kwargs == dict(metric=accuracy, pred=None, label=None, protected=None, data=frame,
                                                  privileged="m", unprivileged="f", positive_outcome_label=1,
                                                  negative_outcome_label=0, flag=True)
    # metric_protected always computes itself
    metric, _ = fixed(1.0, 0.5)
    proxy_calculation_for_type("metric_diff", np.ndarray)(handler)
    assert metric_protected(metric, **GROUPS) == {"fixed": ("privileged", 1.0, "unprivileged", 0.5)}


def test_every_accuracy_and_bias_metric_on_sample_data():
    credit = load_sample("credit")
    male, female = credit["gender"] == "male", credit["gender"] == "female"
    kwargs = dict(data=credit[["age", "income", "loan_amount", "duration_months"]], pred=credit["prediction"],
                  label=credit["target"], protected=credit["gender"], privileged="male", unprivileged="female",
                  positive_outcome_label=1, negative_outcome_label=0)
    for metric in [accuracy, true_pos_rate] + BIAS_METRICS_REGISTRY:
        difference = metric_diff(metric=metric, **kwargs)[metric.__name__]
        if metric.__name__ == "individual_fairness_cf":
            assert np.isnan(difference)
            continue
        def value(mask):
            subset = {key: (kwargs[key][mask] if key in ("data", "pred", "label") else kwargs[key])
                      for key in ("data", "pred", "label", "positive_outcome_label", "negative_outcome_label")}
            return metric(**subset).value
        assert difference == pytest.approx(value(male) - value(female))
        assert np.isfinite(difference)


@pytest.mark.parametrize(
    "predi, predf, expected",
    [
        ([], [], [0, 0, 0, 0, 0]),
        ([1, 1, 0, 0], [1, 0, 1, 0], [1, 1, 2, 0, 0]),
        ([2, 1, 0], [1, 1, 1], [0, 1, 1, 2, -1]),
    ],
)
def test_predictions_changed(predi, predf, expected):
    result = predictions_changed(predi=np.array(predi), predf=np.array(predf), positive_outcome_label=1,
                                 negative_outcome_label=0)
    assert list(result) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                            "count_all_pos_changed", "count_all_neg_changed"]
    assert list(result.values()) == expected and all(type(v) is int for v in result.values())


def test_user_metric_with_its_own_parameter_names_through_metric_diff():
    from vemo_ostrel.core.metrics.bias import reset_bias_metric_registry
    from vemo_ostrel.core.metrics.bias.metrics import bias_metric
    from vemo_ostrel.core.metrics.custom_metrics import actual_values, prediction_values

    try:
        @bias_metric
        @prediction_values("y_hat")
        @actual_values("y_true")
        def error_rate(y_true, y_hat):
            return float(np.mean(np.asarray(y_true) != np.asarray(y_hat)))

        assert BIAS_METRICS_REGISTRY[-1] is error_rate
        credit = load_sample("credit")
        result = metric_diff(metric=error_rate, pred=credit["prediction"], label=credit["target"],
                             protected=credit["gender"], privileged="male", unprivileged="female",
                             positive_outcome_label=1, negative_outcome_label=0)
        male, female = (credit[credit["gender"] == group] for group in ("male", "female"))
        expected = (male["prediction"] != male["target"]).mean() - (female["prediction"] != female["target"]).mean()
        assert result == {"error_rate": pytest.approx(expected)}
    finally:
        reset_bias_metric_registry()
