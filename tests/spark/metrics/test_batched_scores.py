"""Many conditions scored in one aggregation give the same floats as each metric on its filtered frame."""
import math

import pytest

pytest.importorskip("pyspark")

import vemo_ostrel.spark  # noqa: E402,F401
from vemo_ostrel.core.calculation_handlers import get_calculation_handler  # noqa: E402
from vemo_ostrel.core.metrics import metrics as core_metrics  # noqa: E402
from vemo_ostrel.core.metrics.accuracy import accuracy, true_neg_rate  # noqa: E402
from vemo_ostrel.core.metrics.accuracy.metrics import get_proxy_metric_handler, proxy_accuracy_metric  # noqa: E402
from vemo_ostrel.core.metrics.bias import (  # noqa: E402
    demographic_parity,
    equal_opportunity,
    individual_fairness,
)
from vemo_ostrel.spark.metrics.batched import spark_metric_scores  # noqa: E402

ROWS = [  # (x, c, g, p, y): a null feature, a null label and a null prediction among them
    (1.0, "a", "m", 1, 1), (2.0, "a", "m", 1, 0), (3.0, "b", "m", 0, 0), (4.0, "b", "f", 1, 1),
    (5.0, "a", "f", 0, 1), (None, "b", "f", 0, 0), (7.0, "b", "x", 1, None), (8.0, "a", "m", None, 1),
    (9.0, "b", "f", 1, 0), (10.0, "a", "f", 1, 1),
]
CONDITIONS = ["", "`x` > 4.0", "`c` != 'a' and `x` <= 9.0", "`x` > 100.0", "`c` == 'b' and `g` == 'x'"]
LABELS = dict(positive_outcome_label=1, negative_outcome_label=0)


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(ROWS, "x double, c string, g string, p long, y long").cache()


def same(got, expected):
    return math.isnan(got) if math.isnan(expected) else got == expected


@pytest.mark.parametrize("metric, use_diff", [
    (accuracy, False), (true_neg_rate, False), (demographic_parity, True), (equal_opportunity, True),
])
def test_one_pass_equals_each_condition_alone(frame, metric, use_diff):
    groups = dict(privileged="m", unprivileged=["f", "x"])
    counts, scores = spark_metric_scores(metric=metric, data=frame, pred="p", label="y", conditions=CONDITIONS,
                                         use_metric_diff=use_diff, protected="g", **groups, **LABELS)
    for condition, count, score in zip(CONDITIONS, counts, scores):
        part = frame.filter(condition) if condition else frame
        if use_diff:
            expected = core_metrics.metric_diff(metric=metric, data=part, pred="p", label="y", protected="g",
                                                **groups, **LABELS)[metric.__name__]
        else:
            expected = metric(data=part, pred="p", label="y", **LABELS).value
        assert count == part.count(), condition
        # exact: the tree must choose the same splits as when it scored side by side
        assert same(score, expected), (condition, score, expected)


def test_metrics_without_a_ratio_form_are_left_to_the_caller(frame):
    assert get_calculation_handler("metric_scores", type(frame)) is spark_metric_scores
    common = dict(data=frame, pred="p", label="y", conditions=CONDITIONS, protected="g", privileged="m",
                  unprivileged="f", **LABELS)
    assert spark_metric_scores(metric=individual_fairness, use_metric_diff=True, **common) is None
    # a handler registered over a built-in one computes something these sums do not know
    builtin = get_proxy_metric_handler("true_neg_rate", type(frame))
    try:
        proxy_accuracy_metric("true_neg_rate", type(frame))(lambda **kwargs: 0.5)
        assert spark_metric_scores(metric=true_neg_rate, **common) is None
    finally:
        proxy_accuracy_metric("true_neg_rate", type(frame))(builtin)
    assert spark_metric_scores(metric=true_neg_rate, **common) is not None
