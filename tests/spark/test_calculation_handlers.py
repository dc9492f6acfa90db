"""Registrations, the Spark histogram and the Spark two-sample test, against the in-memory versions."""
import logging
import math

import numpy as np
import pytest
import scipy.stats

pytest.importorskip("pyspark")

import vemo_ostrel.spark  # noqa: E402,F401
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame  # noqa: E402
from pyspark.sql.dataframe import DataFrame  # noqa: E402
from pyspark.sql.types import DoubleType, StringType, StructField, StructType  # noqa: E402

from vemo_ostrel.core.calculation_handlers import (  # noqa: E402
    GENERIC_CALCULATION_HANDLERS,
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
)
from vemo_ostrel.spark.calculation_handlers import (  # noqa: E402
    computeNumericHistogram,
    spark_histogram_handler,
    spark_ks_2samp,
)
from vemo_ostrel.spark.models import predictions_from_sklearn  # noqa: E402

FRAME_CLASSES = (DataFrame, ClassicDataFrame)


def frame(spark, values, name="x", kind="double"):
    values = [float(v) if kind == "double" and v is not None else v for v in values]
    field_type = {"double": DoubleType(), "string": StringType()}[kind]
    return spark.createDataFrame([(v,) for v in values], StructType([StructField(name, field_type)]))


def test_registrations_find_the_spark_functions_by_exact_class_only():
    for cls in FRAME_CLASSES:
        assert get_histogram_calculator(cls) is spark_histogram_handler
        assert get_calculation_handler("ks_2samp", cls) is spark_ks_2samp
        # importing the package is enough for scans with a user model
        assert get_calculation_handler("predictions", cls) is predictions_from_sklearn
        assert get_calculation_handler("metric_diff", cls).__name__ == "spark_metric_diff"
    subclass = type("Sub", (ClassicDataFrame,), {})
    assert get_histogram_calculator(subclass) is default_histogram_handler
    assert get_calculation_handler("ks_2samp", subclass) is None
    assert all(get_calculation_handler(name, cls) is None
               for name in ("missing_data", "sparsity") for cls in FRAME_CLASSES)
    assert sum(cls in GENERIC_CALCULATION_HANDLERS[name] for name in ("ks_2samp", "metric_diff", "predictions")
               for cls in FRAME_CLASSES) == 6


def test_metrics_package_exports():
    import vemo_ostrel.spark.metrics as metrics

    assert len(metrics.__all__) == 23
    assert {"spark_individual_fairness", "spark_reconstruction_loss", "spark_ks_2samp"}.isdisjoint(metrics.__all__)


# (expected, new, keyword arguments); no value missing or outside the edges, so the shares agree
# with the in-memory handler
AGREEING = [
    ([0.0, 2, 4, 9, 10], [1.0, 3, 10, 10], dict(breakpoints=[0, 1, 5, 10])),  # uneven, last edge counted
    ([1.0, 2, 3, 4, 5, 6, 7], [0.0, 7, 7], dict(number_of_bins=7)),  # max lands on the last edge
    (list(np.linspace(0, 7, 30)), list(np.linspace(1, 9, 20)), {}),  # derived bin count, L=0/U=7 style ends
    ([5.0] * 4, [5.0] * 3, dict(number_of_bins=4)),  # constant column: everything in the last bucket
    ([10.0, 20, 30, 40], [15.0, 35, 90], dict(bucket_type="other", number_of_bins=4)),  # percent grid
    ([0.0, 0, 1, 2, 2, 2], [2.0, 2, 3], dict(breakpoints=[0, 2, 2, 3])),  # repeated edge, as numpy buckets
]


@pytest.mark.parametrize("expected, new, kwargs", AGREEING)
def test_numeric_histogram_agrees_with_memory(spark, expected, new, kwargs):
    ours = spark_histogram_handler(frame(spark, expected), frame(spark, new), measure_setting=1, **kwargs)
    theirs = default_histogram_handler(np.array(expected), np.array(new), **kwargs)
    assert [list(s) for s in ours] == [pytest.approx(list(s)) for s in theirs]


def test_breakpoints_are_used_as_given(spark):
    expected = frame(spark, [0.0, 2, 4, 9, 10, -1, None, float("nan"), 11])
    ours, _ = spark_histogram_handler(expected, frame(spark, [1.0]), breakpoints=[0, 1, 5, 10])
    # [0,1): 0; [1,5): 2, 4; [5,10]: 9, 10; the rest is outside or missing and not counted
    assert ours == pytest.approx([1 / 5, 2 / 5, 2 / 5])


def test_odd_column_names_and_bad_bounds(spark):
    odd = "weird.`name` with space"
    assert spark_histogram_handler(frame(spark, [1.0, 2], odd), frame(spark, [2.0], odd), number_of_bins=2) == (
        [0.5, 0.5], [0.0, 1.0])
    for bad in ([0.0, float("inf")], [float("nan"), 1.0], [3.0, 1.0]):
        with pytest.raises(ValueError, match="breakpoints"):
            spark_histogram_handler(frame(spark, [1.0]), frame(spark, [1.0]), breakpoints=bad)
    with pytest.raises(ValueError, match="finite"):
        computeNumericHistogram(frame(spark, [1.0]), "x", float("inf"), 0.0, 2)


@pytest.mark.parametrize("options", [{"number_of_bins": 3}, {"breakpoints": [0.0, 2.0, 9.0]}], ids=str)
def test_missing_values_are_left_out_of_the_shares(spark, options):
    # the shares are those of the values present, as the in-memory histogram gives them
    with_gaps = frame(spark, [1.0, float("nan"), 2.0, None, 7.0]), frame(spark, [None, 3.0, float("nan"), 8.0])
    present = frame(spark, [1.0, 2.0, 7.0]), frame(spark, [3.0, 8.0])
    assert spark_histogram_handler(*with_gaps, **options) == spark_histogram_handler(*present, **options)
    assert spark_histogram_handler(*with_gaps, **options) == tuple(
        list(shares) for shares in default_histogram_handler(np.array([1.0, np.nan, 2.0, 7.0]),
                                                             np.array([3.0, np.nan, 8.0]), **options))


@pytest.mark.parametrize("kind", ["double", "bigint"])
def test_quantile_buckets_come_from_the_approximate_percentiles(spark, kind):
    expected = spark.range(0, 50).selectExpr(f"cast(id as {kind}) as x")
    new = spark.range(30, 100).selectExpr(f"cast(id as {kind}) as x")
    ours = spark_histogram_handler(expected, new, number_of_bins=4, bucket_type="quantiles")
    edges = expected.union(new).selectExpr("percentile_approx(x, array(0.0, 0.25, 0.5, 0.75, 1.0))").first()[0]
    assert ours == spark_histogram_handler(expected, new, breakpoints=[float(e) for e in edges])
    assert [len(s) for s in ours] == [4, 4] and [sum(s) for s in ours] == [pytest.approx(1.0)] * 2


def test_empty_and_categorical_histograms(spark):
    empty = frame(spark, [])
    assert spark_histogram_handler(empty, frame(spark, [1.0, 2.0]), number_of_bins=2) == ([], [0.5, 0.5])
    assert spark_histogram_handler(empty, empty) == ([], [])
    assert computeNumericHistogram(empty, "x", 1.0, 0.0, 3)[1] == [0, 0, 0]
    a, b = (frame(spark, v, kind="string") for v in (["a", "a", "b", None], ["b", "c"]))
    expected, new = spark_histogram_handler(a, b, is_categorical=True)
    assert sorted(zip(expected, new)) == sorted([(2 / 3, 0.0), (1 / 3, 0.5), (0.0, 0.5)])
    assert expected[-1] == 0.0 and new[-1] == 0.5  # a category met only in the new frame comes last


KS_CASES = [
    ([1.0, 2, 3, 4], [3.0, 4, 5, 6]),
    ([1.0, 2, 3], [4.0, 5, 6]),  # no overlap: the statistic is 1
    ([1.0, 1, 2, 5, 5, 5, 9], [0.0, 5, 5, 8, 9, 9]),
    ([2.0, 2, 2], [2.0, 2]),
]


@pytest.mark.parametrize("first, second", KS_CASES)
def test_ks_agrees_with_scipy_asymptotic(spark, first, second):
    stat, prob = spark_ks_2samp(frame(spark, first + [None]), frame(spark, second + [float("nan")]))
    reference = scipy.stats.ks_2samp(first, second, method="asymp")
    assert stat == pytest.approx(reference.statistic)
    n, m = len(first), len(second)
    en = math.sqrt(n * m / (n + m))
    assert prob == pytest.approx(scipy.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * stat))


def test_ks_worked_numbers_and_empty_samples(spark, caplog):
    assert spark_ks_2samp(frame(spark, [1.0, 2, 3, 4]), frame(spark, [3.0, 4, 5, 6])) == (
        pytest.approx(0.5), pytest.approx(0.534416, abs=1e-6))
    with caplog.at_level(logging.WARNING):
        for pair in (([], [1.0]), ([1.0], [None]), ([], [])):
            stat, prob = spark_ks_2samp(*(frame(spark, v, "income") for v in pair))
            assert math.isnan(stat) and math.isnan(prob)
    assert sum("'income'" in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING) == 3


def _kinds_frames(spark):
    """Two frames of one column of each kind the drift inputs read, with missing values and values
    lying on the edges."""

    import pandas as pd

    rng = np.random.default_rng(7)
    frames = []
    for side in (0, 1):
        n = 60 + 20 * side
        normal = rng.normal(side, 1, n)
        normal[:3] = [np.nan, 0.0, 1.0]
        frames.append(pd.DataFrame({
            "normal": normal,
            "a.b `c`": np.round(rng.uniform(0, 10, n)),  # whole numbers: many values on edges
            "constant": np.full(n, 5.0),
            "ints": rng.integers(-3, 4, n).astype(np.int32),
            "big": 2**62 + rng.integers(0, 5, n) * 2**10,
            "flag": rng.integers(0, 2, n).astype(bool),
            "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, n) + 10 * side, unit="D"),
            "text": np.where(rng.integers(0, 4, n) == 0, None, rng.choice(["x", "y", "z", "w"][: 3 + side], n)),
            "code": rng.integers(0, 3 + side, n),
        }))
    return frames, [spark.createDataFrame(f) for f in frames]


NUMERIC_KINDS = ["normal", "a.b `c`", "constant", "ints", "big", "flag", "when"]
CATEGORICAL_KINDS = ["text", "code"]


@pytest.mark.parametrize("edges_of", [
    None,  # Scott's edges: equal widths, placed by arithmetic
    lambda rows, spread, high, low: [low, low + 0.1, 3.0, 3.0, high] if high > 3.0 > low + 0.1 else [low, high],
], ids=["equal widths", "uneven and repeated edges"])
def test_drift_inputs_of_many_columns_agree_with_the_per_column_handlers(spark, edges_of):
    from vemo_ostrel.core.datasets.utils import bin_breakpoints
    from vemo_ostrel.spark.calculation_handlers import spark_drift_inputs

    (pandas_first, pandas_second), (first, second) = _kinds_frames(spark)
    rows = len(pandas_first) + len(pandas_second)
    ours = spark_drift_inputs(first, second, rows, NUMERIC_KINDS, CATEGORICAL_KINDS, True, edges_of or bin_breakpoints)
    for name in NUMERIC_KINDS:
        edges = ours[name]["breakpoints"]
        if name == "when":
            # dates are binned on their nanoseconds, as in memory
            values = [pd_frame[name].astype("int64").to_numpy().astype(float) for pd_frame in (pandas_first,
                                                                                            pandas_second)]
            both = np.concatenate(values)
            if edges_of is None:
                assert edges == pytest.approx(list(bin_breakpoints(rows, np.std(both, ddof=1), both.max(),
                                                                   both.min())), rel=1e-12)
            expected = default_histogram_handler(*values, breakpoints=edges)
            assert [list(s) for s in ours[name]["histograms"]] == [pytest.approx(list(s)) for s in expected]
        else:
            expected = spark_histogram_handler(first.select(f"`{name.replace('`', '``')}`"),
                                               second.select(f"`{name.replace('`', '``')}`"), breakpoints=edges)
            assert tuple(ours[name]["histograms"]) == expected, name
        if name == "big":
            assert "ks" not in ours[name]  # beyond 2**53 a double would merge values: tested one column at a time
        else:
            column = f"`{name.replace('`', '``')}`"
            assert ours[name]["ks"] == spark_ks_2samp(first.select(column), second.select(column)), name
    for name in CATEGORICAL_KINDS:
        expected = spark_histogram_handler(first.select(name), second.select(name), is_categorical=True)
        assert sorted(zip(*ours[name]["histograms"])) == sorted(zip(*expected)), name
        if name == "text":
            assert ours[name]["ks"] == spark_ks_2samp(first.select(name), second.select(name))


def test_drift_inputs_refuse_an_infinite_value_and_skip_a_column_without_values(spark, caplog):
    from vemo_ostrel.core.datasets.utils import bin_breakpoints
    from vemo_ostrel.spark.calculation_handlers import spark_drift_inputs

    infinite = frame(spark, [1.0, float("-inf"), 2.0], "rate"), frame(spark, [1.0, 2.0], "rate")
    with pytest.raises(ValueError, match="'rate' holds infinite values"):
        spark_drift_inputs(*infinite, 5, ["rate"], [], True, bin_breakpoints)
    missing = frame(spark, [None, float("nan")], "gone"), frame(spark, [float("nan")], "gone")
    with caplog.at_level(logging.WARNING):
        ours = spark_drift_inputs(*missing, 3, ["gone"], [], True, bin_breakpoints)
    assert ours["gone"]["breakpoints"] is None and ours["gone"]["histograms"] == ([], [])
    assert all(math.isnan(v) for v in ours["gone"]["ks"])
    assert any("'gone'" in r.getMessage() for r in caplog.records)
