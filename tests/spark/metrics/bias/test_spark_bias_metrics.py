"""Spark bias metrics, the metric difference and individual fairness."""
import math

import numpy as np
import pytest

pytest.importorskip("pyspark")

import vemo_ostrel.spark  # noqa: E402,F401
from vemo_ostrel.core.metrics import metrics as core_metrics  # noqa: E402
from vemo_ostrel.core.metrics.accuracy import accuracy  # noqa: E402
from vemo_ostrel.core.metrics.bias import (  # noqa: E402
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    individual_fairness,
    individual_fairness_cf,
)

ROWS = [  # (group, prediction, label)
    ("m", 1, 1), ("m", 1, 0), ("m", 0, 0), ("m", 1, 1), ("m", 0, 1),
    ("f", 0, 1), ("f", 1, 1), ("f", 0, 0), ("f", 0, 0), ("x", 1, 1), (None, 1, 0),
]
GROUPS = [("m", "f"), ("m", ["f", "x"])]
OUTCOME = dict(positive_outcome_label=1, negative_outcome_label=0)


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(ROWS, "g string, p long, y long")


@pytest.mark.parametrize("metric", [demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity, accuracy])
@pytest.mark.parametrize("privileged, unprivileged", GROUPS)
def test_metric_diff_agrees_with_memory(frame, metric, privileged, unprivileged):
    group, pred, label = (np.array(c, dtype=object) for c in zip(*ROWS))
    pred, label = pred.astype(int), label.astype(int)
    common = dict(metric=metric, privileged=privileged, unprivileged=unprivileged, **OUTCOME)
    ours = core_metrics.metric_diff(data=frame, pred="p", label="y", protected="g", extra="ignored", **common)
    theirs = core_metrics.metric_diff(pred=pred, label=label, protected=group, **common)
    assert ours.keys() == theirs.keys()
    assert ours[metric.__name__] == pytest.approx(theirs[metric.__name__], nan_ok=True)


def test_bias_metric_values(frame):
    kw = dict(data=frame, pred="p", label="y", **OUTCOME)
    assert demographic_parity(**kw).value == pytest.approx(6 / 11)
    assert equal_odds_tpr(**kw).value == equal_opportunity(**kw).value == pytest.approx(4 / 6)
    assert math.isnan(core_metrics.metric_diff(metric=individual_fairness_cf, protected="g", privileged="m",
                                               unprivileged="f", **kw)["individual_fairness_cf"])
    assert math.isnan(core_metrics.metric_diff(metric=demographic_parity, protected="g", privileged="nobody",
                                               unprivileged="f", **kw)["demographic_parity"])


def clusters(spark, predictions):
    rng = np.random.default_rng(3)
    points = np.vstack([rng.normal(0, 0.1, (10, 2)), rng.normal(50, 0.1, (10, 2))])
    rows = [(float(a), float(b), "m" if i % 2 else "f", p, 0) for i, ((a, b), p) in enumerate(zip(points, predictions))]
    return spark.createDataFrame(rows, "a double, b double, g string, p long, y long")


@pytest.mark.parametrize("predictions, expected", [
    ([0] * 10 + [1] * 10, 1.0),
    ([1] + [0] * 9 + [1] * 10, 1.0 - (0.9 + 9 * 0.1) / 20),
    ([1] * 20, 1.0),
])
def test_individual_fairness_on_two_clusters(spark, predictions, expected):
    # the text protected column is left out of the features, or the assembly would fail
    data = clusters(spark, predictions)
    value = individual_fairness(data=data, pred="p", label="y", protected="g", positive_outcome_label=1).value
    assert value == pytest.approx(expected)


def test_individual_fairness_needs_ten_rows(spark):
    data = clusters(spark, [0] * 20).limit(9)
    assert math.isnan(individual_fairness(data=data, pred="p", label="y", protected="g").value)
