"""The accuracy family: the metric-family pattern and its three metrics."""
import dataclasses

import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.core.metrics.accuracy.metrics as module
from vemo_ostrel.core.metrics.accuracy import (
    ACCURACY_METRICS_REGISTRY,
    AccuracyMetric,
    accuracy,
    accuracy_metric,
    proxy_accuracy_metric,
    reset_accuracy_metric_registry,
    true_neg_rate,
    true_pos_rate,
)
from vemo_ostrel.core.utils import load_sample

HANDLERS = module.__dict__["__ACCURACY_METRIC_HANDLER_REGISTRY"]


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(ACCURACY_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    ACCURACY_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


class Frame:
    pass


class SubFrame(Frame):
    pass


def test_loaded_registry_and_record():
    assert ACCURACY_METRICS_REGISTRY == [accuracy, true_pos_rate, true_neg_rate]
    assert module.__dict__["__final_metric_counts"] == {"ACCURACY_METRICS": 3}
    record = AccuracyMetric(name="accuracy", value=0.5)
    assert record == AccuracyMetric(name="accuracy", value=0.5) and hash(record) == hash(AccuracyMetric(name="accuracy", value=0.5))
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.value = 1.0
    assert AccuracyMetric.__doc__ == "Accuracy Metric dataclass storing name and value."


def test_declared_metric_is_registered_and_returns_its_value_unconverted():
    @accuracy_metric
    def hits(pred, label, **kwargs):
        """Count of hits."""
        return int(np.sum(np.asarray(pred) == np.asarray(label)))

    assert ACCURACY_METRICS_REGISTRY[-1] is hits and len(ACCURACY_METRICS_REGISTRY) == 4
    result = hits(pred=[1, 0], label=[1, 1])
    assert result == AccuracyMetric(name="hits", value=1) and type(result.value) is int
    assert hits.__name__ == "hits" and hits.__doc__ == "Count of hits."


def test_register_once_and_reset_trims_to_the_loaded_length():
    def plain(**kwargs):
        return AccuracyMetric(name="plain", value=1.0)

    assert module.register_accuracy_metric(plain) is plain
    module.register_accuracy_metric(plain)
    assert ACCURACY_METRICS_REGISTRY.count(plain) == 1
    first = accuracy_metric(lambda **kwargs: 1.0)
    second = accuracy_metric(lambda **kwargs: 1.0)
    assert first is not second and len(ACCURACY_METRICS_REGISTRY) == 6
    reset_accuracy_metric_registry()
    assert ACCURACY_METRICS_REGISTRY == [accuracy, true_pos_rate, true_neg_rate]
    reset_accuracy_metric_registry()
    assert len(ACCURACY_METRICS_REGISTRY) == 3
    # the reset restores the length, not the content
    ACCURACY_METRICS_REGISTRY.remove(true_neg_rate)
    module.register_accuracy_metric(plain)
    accuracy_metric(lambda **kwargs: 2.0)
    reset_accuracy_metric_registry()
    assert ACCURACY_METRICS_REGISTRY == [accuracy, true_pos_rate, plain]


def test_handler_lookup_is_exact_and_survives_reset():
    first, second = (lambda **k: 1.0), (lambda **k: 2.0)
    assert proxy_accuracy_metric("accuracy", Frame)(first) is first
    assert module.get_proxy_metric_handler("accuracy", Frame) is first
    proxy_accuracy_metric("accuracy", Frame)(second)
    assert module.get_proxy_metric_handler("accuracy", Frame) is second
    assert module.get_proxy_metric_handler("accuracy", SubFrame) is None
    assert module.get_proxy_metric_handler("never", Frame) is None
    reset_accuracy_metric_registry()
    assert module.get_proxy_metric_handler("accuracy", Frame) is second


def test_handler_for_the_data_class_takes_over():
    received = []

    @proxy_accuracy_metric("accuracy", Frame)
    def handler(*args, **kwargs):
        received.append(kwargs)
        return 0.25

    frame = Frame()
    assert accuracy(data=frame, pred=[1], label=[0]) == AccuracyMetric(name="accuracy", value=0.25)
    assert received == [dict(data=frame, pred=[1], label=[0])]
    # without data the class of pred decides, and no handler exists for lists
    assert accuracy(data=None, pred=[1], label=[1]).value == 1.0
    with pytest.raises(ValueError, match="None of the specified argument names"):
        accuracy(label=[1])


@pytest.mark.parametrize(
    "metric, pred, label, outcome, expected",
    [
        (accuracy, [1, 0, 1, 1], [1, 1, 1, 0], None, 0.5),
        (accuracy, [], [], None, np.nan),
        (accuracy, [1.0, np.nan], [1.0, np.nan], None, 0.5),
        (accuracy, ["a", "b"], ["a", "c"], None, 0.5),
        (true_pos_rate, [1, 0, 1, 0], [1, 1, 0, 0], 1, 0.5),
        (true_neg_rate, [1, 0, 1, 0], [1, 1, 0, 0], 0, 0.5),
        (true_pos_rate, [1, 1, 0, 0], [1, 1, 0, 1], None, np.nan),
        (true_pos_rate, [1, 1, 1, 1], [1, 1, 0, 0], 1, 1.0),
        (true_neg_rate, [1, 1], [1, 1], 0, np.nan),
    ],
)
def test_values(metric, pred, label, outcome, expected):
    keyword = "negative_outcome_label" if metric is true_neg_rate else "positive_outcome_label"
    extra = {} if metric is accuracy else {keyword: outcome}
    value = metric(pred=pred, label=label, **extra).value
    np.testing.assert_equal(value, expected)
    # unused keywords the pipelines pass change nothing
    assert np.isnan(expected) or metric(pred, label, protected=[0] * len(pred), privileged=1, unprivileged=0, **extra).value == value


def test_series_compare_by_position_not_index():
    pred = pd.Series([1, 0, 1], index=[10, 11, 12])
    label = pd.Series([1, 0, 0], index=[12, 11, 10])
    assert accuracy(pred=pred, label=label).value == pytest.approx(2 / 3)


def test_sample_credit_data():
    credit = load_sample("credit")
    pred, label = credit["prediction"], credit["target"]
    kwargs = dict(data=credit, pred=pred, label=label, positive_outcome_label=1, negative_outcome_label=0,
                  protected=credit["gender"], privileged="male", unprivileged="female")
    records = [metric(**kwargs) for metric in ACCURACY_METRICS_REGISTRY]
    p, y = pred.to_numpy(), label.to_numpy()
    assert records == [
        AccuracyMetric(name="accuracy", value=float((p == y).mean())),
        AccuracyMetric(name="true_pos_rate", value=float(((p == 1) & (y == 1)).sum() / (y == 1).sum())),
        AccuracyMetric(name="true_neg_rate", value=float(((p == 0) & (y == 0)).sum() / (y == 0).sum())),
    ]
    assert all(0 < record.value < 1 for record in records)
