"""Spark accuracy metrics through the core metrics, against the in-memory results on the same rows."""
import math

import numpy as np
import pytest

pytest.importorskip("pyspark")

import vemo_ostrel.spark  # noqa: E402,F401
from vemo_ostrel.core.metrics.accuracy import accuracy, true_neg_rate, true_pos_rate  # noqa: E402

ROWS = [  # (prediction, label)
    ([1, 0, 1, 1], [1, 0, 0, 1]),
    ([1, 1, 1, 0, 0], [1, 1, 1, 1, 1]),  # no negative rows: the negative rate is NaN
    ([0, 0, 0], [1, 1, 0]),
    (["yes", "no", "yes"], ["yes", "yes", "no"]),
]
METRICS = [accuracy, true_pos_rate, true_neg_rate]


def labels_for(values):
    return ("yes", "no") if isinstance(values[0], str) else (1, 0)


@pytest.mark.parametrize("pred, label", ROWS)
def test_agrees_with_memory(spark, pred, label):
    kind = "string" if isinstance(pred[0], str) else "long"
    data = spark.createDataFrame(list(zip(pred, label)), f"p {kind}, y {kind}")
    positive, negative = labels_for(pred)
    outcome = dict(positive_outcome_label=positive, negative_outcome_label=negative)
    for metric in METRICS:
        ours = metric(data=data, pred="p", label="y", protected="g", privileged=1, **outcome)
        theirs = metric(pred=np.array(pred), label=np.array(label), **outcome)
        assert ours.name == theirs.name
        assert ours.value == pytest.approx(theirs.value, nan_ok=True)


def test_nulls_and_empty_frames(spark):
    data = spark.createDataFrame([(None, 1), (1, 1), (0, None), (0, 0)], "p long, y long")
    kw = dict(data=data, pred="p", label="y", positive_outcome_label=1, negative_outcome_label=0)
    # a null prediction is a miss everywhere; a null label is a miss for accuracy and out of both rates
    assert [m(**kw).value for m in METRICS] == [0.5, 0.5, 1.0]
    empty = spark.createDataFrame([], "p long, y long")
    assert all(math.isnan(m(**dict(kw, data=empty)).value) for m in METRICS)
    assert math.isnan(true_pos_rate(**dict(kw, positive_outcome_label=None)).value)
