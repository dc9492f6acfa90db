import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.anomaly_detection.detectors.univariate_tests import (
    DateRangeTest,
    DominantTypeTest,
    IQRTest,
    MADTest,
    MedianMADTest,
    MissingValuesTest,
    PositiveValueTest,
    TypeCheckTest,
    ZScoreTest,
)

NUMERIC_TESTS = [ZScoreTest, MADTest, IQRTest, MedianMADTest, PositiveValueTest]


@pytest.fixture(scope="module")
def mixed_frame():
    return pd.DataFrame(
        {
            "text": ["a", "b", "c", "d", "e"],
            "x": [1, 2, 3, 4, 100],
            "when": pd.date_range("2020-01-01", periods=5),
            "flag": [True, False, True, True, False],
            "nullable": pd.array([1, None, 3, 4, 5], dtype="Int64"),
            "cat": pd.Categorical(["u", "v", "u", "u", "v"]),
        }
    )


@pytest.mark.parametrize(
    "test, columns",
    [
        (ZScoreTest(), ["x", "flag", "nullable"]),
        (MADTest(), ["x", "flag", "nullable"]),
        (IQRTest(), ["x", "flag", "nullable"]),
        (MedianMADTest(), ["x", "flag", "nullable"]),
        (PositiveValueTest(), ["x", "flag", "nullable"]),
        (MissingValuesTest(), ["text", "x", "when", "flag", "nullable", "cat"]),
        (DominantTypeTest(), ["text", "x", "when", "flag", "nullable", "cat"]),
        (TypeCheckTest(), ["text", "cat"]),
        (DateRangeTest(), ["when"]),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, list) else "",
)
def test_each_test_reports_exactly_its_columns_in_frame_order(mixed_frame, test, columns):
    before = mixed_frame.copy()
    assert test.get_relevant_columns(mixed_frame) == columns
    assert list(test.run_test(mixed_frame)) == columns
    pd.testing.assert_frame_equal(mixed_frame, before)


@pytest.mark.parametrize("cls", NUMERIC_TESTS)
def test_numeric_tests_ignore_frames_without_numbers(cls):
    frame = pd.DataFrame({"s": ["a"], "d": pd.to_datetime(["2020-01-01"])})
    assert cls().run_test(frame) == {}


@pytest.mark.parametrize(
    "cls, numbers",
    [
        (IQRTest, {"q1": 2.0, "q3": 4.0, "iqr": 2.0, "lower_bound": -1.0, "upper_bound": 7.0}),
        (MADTest, {"median": 3.0, "mad": 1.0, "lower_bound": 0.0, "upper_bound": 6.0}),
    ],
)
def test_iqr_and_mad_flag_the_planted_outlier(cls, numbers):
    result = cls().run_test(pd.DataFrame({"x": [1, 2, 3, 4, 100]}))["x"]
    assert list(result) == ["test"] + list(numbers) + ["outlier_indices", "outlier_values", "outlier_count"]
    assert {k: result[k] for k in numbers} == numbers
    assert (result["outlier_indices"], result["outlier_values"], result["outlier_count"]) == ([4], [100], 1)


@pytest.mark.parametrize(
    "values, flagged, mean, std, top_z, top_p",
    [
        ([1, 2, 3, 4, 100], [], 22.0, 43.6177, 1.788, None),
        ([0] * 10 + [10], [10], 0.9091, 3.0151, 3.0151, 0.00257),
        ([0] * 9 + [10], [], 1.0, 3.1623, 2.846, None),
    ],
)
def test_zscore_worked_numbers(values, flagged, mean, std, top_z, top_p):
    result = ZScoreTest().run_test(pd.DataFrame({"x": values}))["x"]
    assert result["outlier_indices"] == flagged and result["outlier_count"] == len(flagged)
    assert result["mean"] == pytest.approx(mean, abs=1e-4) and result["std"] == pytest.approx(std, abs=1e-4)
    assert max(result["z_scores"]) == pytest.approx(top_z, abs=1e-3)
    assert result["lower_bound"] == pytest.approx(mean - 3 * std, abs=1e-3)
    if top_p is not None:
        assert result["p_values"][-1] == pytest.approx(top_p, abs=1e-5)
    assert len(result["z_scores"]) == len(result["p_values"]) == len(values)


@pytest.mark.parametrize(
    "values",
    [[5, 5, 5], [np.nan, 7.0, np.nan]],
    ids=["constant", "single value"],
)
def test_zscore_without_spread_flags_nothing(values):
    result = ZScoreTest().run_test(pd.DataFrame({"x": values}))["x"]
    assert all(math.isnan(z) for z in result["z_scores"]) and all(math.isnan(p) for p in result["p_values"])
    assert result["outlier_count"] == 0 and len(result["z_scores"]) == 3


def test_zscore_threshold_zero_flags_every_nonzero_z_and_p_reaches_zero():
    frame = pd.DataFrame({"x": [0.0] * 2000 + [1e6, np.nan, 0.0]})
    result = ZScoreTest(threshold=0).run_test(frame)["x"]
    assert result["outlier_indices"] == list(range(2000)) + [2000, 2002]
    assert result["p_values"][2000] == 0.0 and math.isnan(result["p_values"][2001])
    strict = ZScoreTest().run_test(frame)["x"]
    assert strict["outlier_indices"] == [2000]


@pytest.mark.parametrize("cls", [ZScoreTest, MADTest, IQRTest])
def test_outlier_tests_on_a_frame_without_rows(cls):
    result = cls().run_test(pd.DataFrame({"x": pd.Series([], dtype=float)}))["x"]
    assert math.isnan(result["lower_bound"]) and math.isnan(result["upper_bound"])
    assert (result["outlier_indices"], result["outlier_values"], result["outlier_count"]) == ([], [], 0)


def test_missing_values_do_not_blind_the_mad():
    # a gap in the column must not turn the MAD and the bounds into NaN
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 100.0, np.nan]})
    mad = MADTest().run_test(frame)["x"]
    assert (mad["median"], mad["mad"], mad["lower_bound"], mad["upper_bound"]) == (3.0, 1.0, 0.0, 6.0)
    assert mad["outlier_indices"] == [4]
    band = MedianMADTest().run_test(frame)["x"]
    assert band["mad"] == pytest.approx(1.482602218505602)
    assert band["lower_bound"] == pytest.approx(3.0 - 1.482602218505602)
    for cls in (ZScoreTest, IQRTest):
        assert cls().run_test(pd.DataFrame({"x": [0.0] * 10 + [10.0, np.nan]}))["x"]["outlier_indices"] == [10]


def test_mad_flags_everything_off_a_dominant_median_and_repeated_labels_give_every_value():
    frame = pd.DataFrame({"x": [5, 5, 5, 5, 6, 9]}, index=[0, 1, 2, 3, 7, 7])
    result = MADTest().run_test(frame)["x"]
    assert (result["mad"], result["lower_bound"], result["upper_bound"]) == (0.0, 5.0, 5.0)
    assert result["outlier_indices"] == [7, 7]
    assert result["outlier_values"] == [6, 9, 6, 9]


def test_median_mad_band_on_a_constant_column():
    result = MedianMADTest().run_test(pd.DataFrame({"x": [4, 4, 4]}))["x"]
    assert result == {
        "test": "Median MAD",
        "test_type": "regularity",
        "median": 4.0,
        "mad": 0.0,
        "pattern_detected": True,
        "lower_bound": 4.0,
        "upper_bound": 4.0,
        "occurence": 1.0,
    }


@pytest.mark.parametrize(
    "values, threshold, share, detected",
    [
        ([1.0] * 19 + [np.nan], 0.95, 0.95, True),
        ([0, 0, 0], 0.95, 0.0, False),
        ([-1, 0, 2], 0.0, 1 / 3, True),
        ([1, 2, 0.5], 1.0, 1.0, True),
        ([1, 2, 0], 1.0, 2 / 3, False),
        ([], 0.0, math.nan, False),
    ],
)
def test_positive_value_share(values, threshold, share, detected):
    result = PositiveValueTest(pattern_threshold=threshold).run_test(pd.DataFrame({"x": pd.Series(values, dtype=float)}))["x"]
    assert list(result) == ["test", "test_type", "percentage_positive", "pattern_detected", "lower_bound", "upper_bound", "occurence"]
    assert result["percentage_positive"] == pytest.approx(share, nan_ok=True)
    assert bool(result["pattern_detected"]) is detected
    assert result["lower_bound"] == (0 if detected else None) and result["upper_bound"] is None


@pytest.mark.parametrize("threshold", [1.5, -0.1, math.nan])
def test_positive_value_refuses_thresholds_outside_the_unit_interval(threshold):
    with pytest.raises(ValueError, match="^pattern_threshold must be between 0 and 1$"):
        PositiveValueTest(pattern_threshold=threshold)


def test_missing_values_counts_none_nan_and_nat():
    frame = pd.DataFrame({"s": ["a", None, "c"], "f": [1.0, 2.0, 3.0], "d": pd.to_datetime(["2020-01-01", None, None])})
    result = MissingValuesTest().run_test(frame)
    assert [(r["missing_count"], r["total_count"], bool(r["no_missing_values"]), r["occurence"]) for r in result.values()] == [
        (1, 3, False, 0.0),
        (0, 3, True, 1.0),
        (2, 3, False, 0.0),
    ]
    empty = MissingValuesTest().run_test(pd.DataFrame({"s": pd.Series([], dtype=object)}))["s"]
    assert (empty["missing_count"], empty["total_count"], bool(empty["pattern_detected"]), empty["occurence"]) == (0, 0, True, 1.0)


def test_dominant_type_counts_non_missing_values():
    frame = pd.DataFrame({"s": ["a", "b", "c", "d", 5, None], "n": [1.5, 2.5, 3.5, 4.5, 5.5, 6.5]})
    result = DominantTypeTest().run_test(frame)
    assert result["s"] == {
        "test": "Dominant Type Test",
        "test_type": "regularity",
        "dominant_type": "str",
        "dominant_type_count": 4,
        "dominant_type_percentage": 80.0,
        "total_values": 5,
        "pattern_detected": True,
        "occurence": 80.0,
    }
    assert result["n"]["dominant_type"] == "float" and result["n"]["dominant_type_percentage"] == 100.0
    assert not DominantTypeTest(mostly_threshold=0.81).run_test(frame)["s"]["pattern_detected"]
    assert DominantTypeTest().run_test(pd.DataFrame()) == {}


@pytest.mark.parametrize("column", [pd.Series([None, None], dtype=object), pd.Series([], dtype=float)])
def test_dominant_type_reports_no_finding_for_a_column_without_values(column):
    result = DominantTypeTest().run_test(pd.DataFrame({"c": column}))["c"]
    assert (result["dominant_type_count"], result["total_values"], result["pattern_detected"]) == (0, 0, False)
    assert result["dominant_type_percentage"] == 0.0


@pytest.mark.parametrize(
    "values, primary, unique, mixed, share",
    [
        (["a", "b", "c"], "str", ["str"], False, 0.0),
        (["a", 1, 2], "int", ["str", "int"], True, 2 / 3),
        ([None, None], "NoneType", ["NoneType"], False, 0),
        (["a", None, 2.5, "b"], "str", ["str", "float"], True, 1 / 3),
        (["a", 1, 2, "b"], None, ["str", "int"], True, 0.5),
    ],
)
@pytest.mark.filterwarnings("error")
def test_type_check_finds_mixed_columns(values, primary, unique, mixed, share):
    result = TypeCheckTest().run_test(pd.DataFrame({"c": pd.Series(values, dtype=object)}))["c"]
    assert list(result) == ["primary_type", "is_mixed_type", "unique_types", "mixed_percentage", "inferred_type"]
    assert (result["unique_types"], result["is_mixed_type"]) == (unique, mixed)
    # on a tie the primary type is one of the tied classes
    assert (result["primary_type"] == primary) if primary else (result["primary_type"] in unique)
    assert result["mixed_percentage"] == pytest.approx(share)


def test_type_check_skips_numbers_booleans_and_dates():
    frame = pd.DataFrame({"f": [1.0], "b": [True], "d": pd.to_datetime(["2020-01-01"]), "s": pd.array(["x"], dtype="string")})
    assert TypeCheckTest().run_test(frame) == {}


def test_date_range_bounds_are_365_day_years_and_include_the_bounds():
    dates = pd.to_datetime(["1970-01-08", "2000-01-01", "2000-01-01", "2029-12-24", "1970-01-07", "2029-12-25", None])
    result = DateRangeTest().run_test(pd.DataFrame({"d": dates}, index=list("abcdefg")))["d"]
    assert result["median_date"] == pd.Timestamp("2000-01-01")
    assert (result["lower_bound"], result["upper_bound"]) == (pd.Timestamp("1970-01-08"), pd.Timestamp("2029-12-24"))
    assert result["outlier_indices"] == ["e", "f"]
    assert result["outlier_values"] == [pd.Timestamp("1970-01-07"), pd.Timestamp("2029-12-25")]
    assert result["outlier_count"] == 2
    assert DateRangeTest(date_range_threshold_years=1).date_range_threshold_days == 365


def test_date_range_holds_bounds_to_what_timestamps_can_represent():
    # a window wider than the timestamp range must not overflow
    dates = pd.to_datetime(["1700-01-01", "2000-01-01", "2200-01-01"], utc=True)
    result = DateRangeTest(date_range_threshold_years=400).run_test(pd.DataFrame({"d": dates}))["d"]
    assert result["lower_bound"] == pd.Timestamp.min.tz_localize("UTC")
    assert result["upper_bound"] == pd.Timestamp.max.tz_localize("UTC")
    assert result["outlier_count"] == 0
    all_missing = DateRangeTest().run_test(pd.DataFrame({"d": pd.to_datetime([None, None])}))["d"]
    assert all(pd.isna(all_missing[k]) for k in ("median_date", "lower_bound", "upper_bound"))
    assert all_missing["outlier_count"] == 0


@pytest.mark.parametrize("cls", [ZScoreTest, MADTest, IQRTest, DateRangeTest])
def test_configurable_test_types(cls):
    assert cls(test_type="regularity").test_type == "regularity"
    with pytest.raises(ValueError, match="test_type must be either"):
        cls(test_type="Anomaly")
    assert "test_type" not in next(iter(cls(test_type="regularity").run_test(pd.DataFrame({"x": [1.0, 2.0]})).values()), {})
