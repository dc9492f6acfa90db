"""The metric table and feature fingerprints: kinds, statistics, per-group records."""
import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.pipelines.fingerprint.fingerprint import (
    FINGERPRINT_METRICS,
    FeatureType,
    FingerPrint,
    compare_datasets,
    create_fingerprints_per_group,
    fingerprint_feature,
    generate_feature_metrics,
    identify_featuretype,
    similarity,
    size,
)

ALL_NAMES = ["count", "min", "max", "mean", "median", "missing", "sum", "unique", "std"]
DATES = pd.Series(["2021-01-01", "2021-01-03", None, "2021-01-05"], dtype=object)


def test_continuous_column_gets_every_statistic_in_table_order():
    metrics = generate_feature_metrics(FeatureType.CONTINUOUS, pd.Series([1.0, 2.0, np.nan, 4.0]))
    assert metrics == {
        "count": 4, "min": 1.0, "max": 4.0, "mean": 2.3333333333333335, "median": 2.0, "missing": 1, "sum": 7.0,
        "unique": 3, "std": pytest.approx(1.5275252316519468, rel=1e-15),
    }  # fmt: skip
    assert list(metrics) == ALL_NAMES == [m.name for m in FINGERPRINT_METRICS]


@pytest.mark.parametrize(
    "kind, names",
    [
        (FeatureType.CONTINUOUS, ALL_NAMES),
        (FeatureType.CATEGORICAL, ["count", "missing", "unique"]),
        (FeatureType.DATE, ["count", "min", "max", "mean", "median", "missing", "unique", "std"]),
        (FeatureType.ID, ["count", "min", "max", "mean", "median", "missing", "unique"]),
    ],
)
def test_statistics_by_kind(kind, names):
    assert list(generate_feature_metrics(kind, pd.Series([3, 1, 2]))) == names


@pytest.mark.parametrize(
    "only, names",
    [(None, ALL_NAMES), ([], ALL_NAMES), (["mean", "nope"], ["mean"]), (["sum", "unique"], ["unique"])],
)
def test_name_filter(only, names):
    kind = FeatureType.DATE if only == ["sum", "unique"] else FeatureType.CONTINUOUS
    column = DATES if kind is FeatureType.DATE else pd.Series([1, 2])
    assert list(generate_feature_metrics(kind, column, only)) == names


def test_size_similarity_and_grouped_counts():
    frame = pd.DataFrame({"g": ["a", "a", "b"], "v": [1.0, np.nan, 3.0]})
    grouped = frame.groupby("g")["v"]
    metrics = generate_feature_metrics(FeatureType.CONTINUOUS, grouped, ["count", "missing"])
    assert metrics["count"].to_dict() == {"a": 2, "b": 1} and metrics["missing"].to_dict() == {"a": 1, "b": 0}
    assert size(frame["v"]) == 3
    assert math.isnan(generate_feature_metrics(FeatureType.CONTINUOUS, pd.Series([5.0]))["std"])
    assert (similarity(100, 100), similarity(100, 90), similarity(100, 250)) == (1.0, 0.9, -0.5)
    assert (similarity(10, 5), similarity(5, 10)) == (0.5, 0)
    with pytest.raises(ZeroDivisionError):
        similarity(0, 1)


@pytest.mark.parametrize(
    "column, kind",
    [
        (pd.Series([], dtype=object), FeatureType.DATE),
        (pd.Series([None] * 60 + ["2021-01-01"], dtype=object), FeatureType.DATE),
        (pd.Series(["apple", "pear"], dtype=object), FeatureType.CATEGORICAL),
        (pd.Series(["2021-01-01", "pear"], dtype="string"), FeatureType.CATEGORICAL),
        (DATES, FeatureType.DATE),
        (pd.Series([True, False]), FeatureType.CONTINUOUS),
        (pd.Series([1, 2]), FeatureType.CONTINUOUS),
        (pd.Series(pd.to_datetime(["2021-01-01"])), FeatureType.CONTINUOUS),
        # dates in the first 50 values only: the column is text, not dates that fail later
        (pd.Series(["2021-01-01"] * 50 + ["not a date"], dtype=object), FeatureType.CATEGORICAL),
        (pd.Series(["2021-01-01"] * 50 + ["01/02/2021"], dtype=object), FeatureType.CATEGORICAL),
        (pd.Series(["2021-01-01"] * 50 + ["2021-02-01"], dtype=object), FeatureType.DATE),
    ],
)
def test_kind_of_a_column(column, kind):
    assert identify_featuretype(column) is kind


def test_a_column_with_dates_only_at_the_start_compares_as_text():
    frame = pd.DataFrame({"when": ["2021-01-01"] * 50 + ["unknown"] * 10, "x": range(60)})
    compared = compare_datasets(frame, frame.copy())
    checks = [(r.metric, r.passed) for r in compared.results if r.feature == "when"]
    assert checks == [("count", True), ("missing", True), ("unique", True)]


def test_dates_are_stored_as_nanoseconds_and_their_spread_as_a_duration():
    metrics = generate_feature_metrics(FeatureType.DATE, DATES)
    start = pd.Timestamp("2021-01-01").value
    day = 86_400 * 10**9
    assert (metrics["min"], metrics["max"], metrics["mean"], metrics["median"]) == (
        start, start + 4 * day, start + 2 * day, start + 2 * day,
    )  # fmt: skip
    assert all(type(metrics[name]) is int for name in ("min", "max", "mean", "median"))
    assert metrics["std"] == pd.Timedelta(days=2) and (metrics["count"], metrics["missing"]) == (4, 1)


def test_grouped_dates_are_read_as_dates_per_group():
    frame = pd.DataFrame({"g": [1, 1, 2, 2], "when": ["2021-01-01", "2021-01-03", "2021-01-05", None]})
    metrics = generate_feature_metrics(FeatureType.DATE, frame.groupby("g")["when"], ["min", "max", "missing"])
    day = 86_400 * 10**9
    start = pd.Timestamp("2021-01-01").value
    assert metrics["min"].tolist() == [start, start + 4 * day] and metrics["max"].tolist() == [start + 2 * day, start + 4 * day]
    assert metrics["missing"].tolist() == [0, 1]
    compared = compare_datasets(frame, frame.copy(), grouping="g")
    assert compared.failed == 0 and compared.passed > 0


def test_statistics_the_data_cannot_give_read_as_nan_on_both_sides():
    # date-times of a native dtype are continuous: their sum does not exist
    column = pd.Series(pd.to_datetime(["2021-01-01", "2021-01-02"]))
    metrics = generate_feature_metrics(FeatureType.CONTINUOUS, column)
    assert math.isnan(metrics["sum"]) and metrics["min"] == pd.Timestamp("2021-01-01").value
    frame = pd.DataFrame({"when": column, "kind": pd.Categorical(["a", "b"])})
    assert compare_datasets(frame, frame.copy()).failed == 0


def test_nullable_columns_without_values_compare():
    frame = pd.DataFrame({"n": pd.array([None, None], dtype="Int64"), "g": [1, 2]})
    compared = compare_datasets(frame, frame.copy())
    assert compared.failed == 0
    grouped = compare_datasets(frame, frame.copy(), grouping="g")
    assert grouped.failed == 0


def test_fingerprints_per_group():
    per_metric = {
        "count": pd.Series([2, 5], index=[1, "b"]),
        "unique": pd.Series([1, 3], index=["1", "c"]),
    }
    prints = create_fingerprints_per_group("x", FeatureType.CONTINUOUS, per_metric)
    assert prints == {
        "1": FingerPrint("x", FeatureType.CONTINUOUS, {"count": 2, "unique": 1}, "1"),
        "b": FingerPrint("x", FeatureType.CONTINUOUS, {"count": 5}, "b"),
        "c": FingerPrint("x", FeatureType.CONTINUOUS, {"unique": 3}, "c"),
    }
    assert create_fingerprints_per_group("x", FeatureType.ID, {}) == {}
    whole = fingerprint_feature(pd.Series([1, 2]), "x", FeatureType.ID, ["count"])
    assert whole == FingerPrint("x", FeatureType.ID, {"count": 2}, None)
