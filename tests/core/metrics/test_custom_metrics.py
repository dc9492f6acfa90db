"""Keyword maps for user metrics with their own parameter names."""
import warnings

import pytest

from vemo_ostrel.core.metrics.custom_metrics import (
    actual_values,
    custom_metric,
    data_values,
    keyword_map_decorator_factory,
    negative_outcome,
    positive_outcome,
    prediction_values,
    privileged_class,
    protected_values,
    unprivileged_class,
)


def test_mapping_and_filtering():
    @prediction_values("y_hat")
    def score(y_hat, other=None):
        return y_hat, other

    assert score(pred="p") == ("p", None)
    assert score(pred="a", y_hat="b") == ("a", None)
    assert score("positional", label="dropped") == ("positional", None)
    assert score.__name__ == "score"


def test_function_with_var_keywords_receives_everything():
    @prediction_values("y_hat")
    def score(y_hat, **kwargs):
        return y_hat, kwargs

    assert score(pred=1, label=2, protected=3) == (1, {"label": 2, "protected": 3})


def test_keyword_only_parameter_and_unknown_target_are_dropped():
    @keyword_map_decorator_factory("flag", "pred")
    def strict(*, flag):
        return flag

    with pytest.raises(TypeError):
        strict(pred=1)

    @prediction_values("nowhere")
    def lenient(value=None):
        return value

    assert lenient(pred=1) is None


def test_stacked_maps():
    @prediction_values("y_hat")
    @actual_values("y_true")
    def score(y_true, y_hat):
        return y_true, y_hat

    assert score(pred="p", label="l", data="ignored") == ("l", "p")


@pytest.mark.parametrize(
    "factory, source",
    [(prediction_values, "pred"), (actual_values, "label"), (protected_values, "protected"),
     (data_values, "data"), (positive_outcome, "positive_outcome_label"),
     (negative_outcome, "negative_outcome_label"), (privileged_class, "privileged"),
     (unprivileged_class, "unprivileged")],
)
def test_ready_made_maps(factory, source):
    @factory("mine")
    def f(mine):
        return mine

    assert f(**{source: 42}) == 42


def test_custom_metric_is_deprecated_and_returns_the_callable():
    def metric():
        pass

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert custom_metric(metric) is metric
    assert [(w.category, str(w.message), w.filename) for w in caught] == [
        (DeprecationWarning, "This function is deprecated.", __file__)]
