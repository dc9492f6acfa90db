"""Interpreters of test results: decisions, texts, summaries and expectation configurations."""
import pandas as pd
import pytest

from vemo_ostrel.engine.anomaly_detection.interpreters import interpreters as module
from vemo_ostrel.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    MissingValuesInterpreter,
    MultivariateFeatureAnomalyInterpreter,
    NumericRangeInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest

ROWS_200 = pd.DataFrame({"x": range(200)})
CONFIG_KEYS = [
    "name",
    "type",
    "parameters",
    "description",
    "number_of_datasets_required",
    "number_of_models_required",
    "feature_type",
    "category",
    "version",
    "active",
]


def zscore(count, lo=-1.5, hi=7.25, **extra):
    return {"test": "Z-Score", "lower_bound": lo, "upper_bound": hi, "outlier_count": count, **extra}


@pytest.mark.parametrize(
    "result, decision, text, made",
    [
        (
            zscore(5, outlier_indices=[1], outlier_values=[9.0]),
            True,
            "5 outliers detected in column 'x' using Z-Score. This represents 2.50% of the total data points.",
            True,
        ),
        (zscore(0), False, "No outliers detected in column 'x' using Z-Score.", True),
        ({"outlier_count": 2}, True, "2 outliers detected in column 'x' using Univariate Test. This represents 1.00% of the total data points.", False),
        (
            {"test": "Positive Value", "test_type": "regularity", "pattern_detected": True, "occurence": 0.9, "lower_bound": 0, "upper_bound": None},
            True,
            "Pattern detected in column 'x' using Positive Value.",
            True,
        ),
        ({"test": "M", "test_type": "regularity", "pattern_detected": True, "occurence": 0.8}, False, "No clear pattern detected in column 'x' using M.", False),
        ({"test": "M", "test_type": "regularity", "pattern_detected": True, "occurence": 1.0}, True, "Pattern detected in column 'x' using M.", False),
    ],
)
def test_univariate_threshold_readings(result, decision, text, made):
    interpreter = UnivariateThresholdInterpreter(ROWS_200)
    interpretations, summary = interpreter.interpret({"x": result})
    assert interpretations == [(decision, text)]
    assert interpreter.results == {"x": result}
    assert len(interpreter.expectations) == int(made)
    if "outlier_count" in result:
        assert summary["x"]["outlier_percentage"] == result["outlier_count"] / 200 * 100
        assert list(summary["x"]) == ["outlier_count", "outlier_percentage", "outlier_indices", "outlier_values"]
    else:
        assert summary == {}


def test_univariate_threshold_configuration_and_limits():
    interpreter = UnivariateThresholdInterpreter(ROWS_200, version="2.1.0")
    results = {"x": zscore(5), "skip": 3, "other": {"test_type": "Anomaly", "outlier_count": 1}}
    configs = interpreter.interpret(results, min_outlier_percentage=2.5, return_expectations_only=True)
    assert configs is interpreter.expectations and len(configs) == 1
    config = configs[0]
    assert list(config) == CONFIG_KEYS
    assert config["parameters"] == {
        "column": "x", "min_value": -1.5, "max_value": 7.25, "mostly": 0.975, "strict_min": False, "strict_max": False
    }
    assert config["description"] == "Expect column 'x' values to be between -1.5 and 7.25 based on Z-Score."
    assert config["category"] is Category.GREAT_EXPECTATIONS and config["version"] == "2.1.0"
    assert interpreter.interpret(results, min_outlier_percentage=2.6, return_expectations_only=True) == []
    # more outliers than rows never gives a negative share
    assert interpreter.interpret({"x": zscore(400)}, return_expectations_only=True)[0]["parameters"]["mostly"] == 0.0
    assert EntityTest.model_validate(config).alias == "expect_column_values_to_be_between"


def test_univariate_threshold_on_a_frame_without_rows_reports_nothing_instead_of_dividing_by_zero():
    interpreter = UnivariateThresholdInterpreter(pd.DataFrame({"x": []}))
    regular = {"test": "M", "test_type": "regularity", "pattern_detected": True, "occurence": 1.0, "lower_bound": 0}
    interpretations, summary = interpreter.interpret({"x": zscore(0), "y": regular})
    assert interpretations == [(True, "Pattern detected in column 'y' using M.")]
    assert summary == {} and len(interpreter.expectations) == 1


@pytest.mark.parametrize(
    "result, text, record",
    [
        ({"all_positive": True}, "All values in column 'c' are positive. Consider using a cutoff threshold of >0.", {"all_positive": True, "recommendation": ">0"}),
        ({"all_positive": False, "min_value": 1}, None, {"all_positive": False}),
        (
            {"min_value": 1, "max_value": 3.0},
            "Values in column 'c' are within the range [1, 3.0]. Consider filtering out values outside this range or setting new bounds if appropriate.",
            {"min_value": 1, "max_value": 3.0, "recommendation": "[1, 3.0]"},
        ),
        (
            {"min_value": 1},
            "No 'all_positive' attribute or explicit min/max range found for column 'c'. Assuming default range of (-10, 10). Consider validating or setting specific range bounds.",
            {"min_value": -10, "max_value": 10, "recommendation": "[-10, 10]"},
        ),
    ],
)
def test_numeric_range_readings(result, text, record):
    interpretations, summary = NumericRangeInterpreter().interpret({"c": result, "skipped": [1]})
    assert interpretations == ([] if text is None else [(True, text)])
    assert summary == {"c": record}


def test_type_dominance():
    interpreter = TypeDominanceInterpreter(ROWS_200)
    results = {
        "a": {"dominant_type": "str", "dominant_type_percentage": 85.714},
        "b": {"dominant_type": "int", "dominant_type_percentage": 79.99},
        "c": {"dominant_type": "", "dominant_type_percentage": 100.0},
        "d": {},
    }
    interpretations, summary = interpreter.interpret(results)
    assert interpretations == [
        (True, "Column 'a' has a dominant type 'str', representing 85.71% of the data."),
        (False, "Column 'b' has no dominant type exceeding the mostly threshold."),
        (False, "Column 'c' has no dominant type exceeding the mostly threshold."),
        (False, "Column 'd' has no dominant type exceeding the mostly threshold."),
    ]
    assert summary["d"] == {"dominant_type": None, "dominant_type_percentage": 0}
    (config,) = interpreter.expectations
    assert list(config) == CONFIG_KEYS
    assert config["parameters"] == {"column": "a", "type_list": ["str"]}
    assert config["description"] == "Expect column 'a' to contain values of type 'str' based on Dominant Type Test."


def test_missing_values():
    interpreter = MissingValuesInterpreter(ROWS_200)
    results = {"a": {"missing_count": 0, "no_missing_values": True}, "b": {"missing_count": 1, "no_missing_values": False}, "c": {}}
    interpretations, summary = interpreter.interpret(results)
    assert interpretations == [
        (True, "Column 'a' has no missing values."),
        (False, "Column 'b' has 1 missing values."),
        (False, "Column 'c' has 0 missing values."),
    ]
    assert summary["c"] == {"missing_count": 0, "no_missing_values": False}
    (config,) = interpreter.interpret(results, return_expectations_only=True)
    assert list(config)[4:7] == ["number_of_models_required", "description", "feature_type"]
    assert config["parameters"] == {"column": "a"}
    assert config["description"] == "Expect the column values to not be null."


def test_date_range():
    low, high = pd.Timestamp("1995-06-30 12:00"), pd.Timestamp("2055-06-30")
    old = pd.Timestamp("1901-01-01")
    results = {
        "d": {"median_date": pd.Timestamp("2025-06-30"), "lower_bound": low, "upper_bound": high, "outlier_values": [old, old]},
        "e": {"median_date": None, "lower_bound": low, "upper_bound": high, "outlier_values": []},
        "f": {"outlier_count": 3},
    }
    interpretations, summary = DateRangeInterpreter().interpret(results)
    assert interpretations == [
        (
            True,
            "2 date outliers detected in column 'd' outside the range of 1995-06-30 to 2055-06-30. Unique outlier "
            "values: [Timestamp('1901-01-01 00:00:00')]. Consider adding a filter to exclude these dates or "
            "investigate why these dates are present.",
        ),
        (False, "No date outliers detected in column 'e' within the range of 1995-06-30 to 2055-06-30."),
    ]
    assert summary["d"]["outlier_count"] == 2 and summary["d"]["unique_outlier_values"] == [old]
    assert list(summary) == ["d", "e"]


PAIR = {"columns": ("age", "income"), "correlation_value": 0.95678, "warning": True}
BASE = "Warning: High correlation detected between 'age' and 'income' (Correlation: 0.957)."


@pytest.mark.parametrize(
    "context, text",
    [
        ({}, BASE),
        (
            {"input_features": ["age", "income", "zip"], "target_variable": "income"},
            BASE + " Consider removing one of these features (age or income) from the input features to avoid redundancy.",
        ),
        (
            {"target_variable": "income"},
            BASE + " Check for potential data leakage as 'income' (target variable) is highly correlated with age.",
        ),
    ],
)
def test_correlation(context, text):
    interpreter = CorrelationInterpreter()
    unflagged = {"columns": None, "warning": False}
    interpretations, summary = interpreter.interpret({"correlations": [unflagged, PAIR]}, **context)
    assert interpretations == [(True, text)]
    assert summary == {"high_correlations": [{"features": ("age", "income"), "correlation_value": 0.95678, "interpretation": text}]}
    assert not isinstance(interpreter, module.BaseInterpreter)


def test_multivariate_feature_anomaly():
    frame = pd.DataFrame({"x": [float(i) for i in range(100)], "s": ["a", "b"] * 50, "u": [1.0, 2.0] * 50})
    interpreter = MultivariateFeatureAnomalyInterpreter(frame)
    results = {
        "x": {"outlier_count": 4, "outlier_values": [5.0, 120.0, 5.0, -3.5], "outlier_indices": [10, 42, 57, 88]},
        "s": {"outlier_count": 1, "outlier_values": ["a"], "outlier_indices": [0]},
        "u": {"outlier_count": 2, "outlier_values": [1.0, 2.0], "outlier_indices": [0, 1]},
        "skip": "not a record",
    }
    interpretations, summary = interpreter.interpret(results)
    assert interpretations == [
        "Feature 'x' has 4 outliers. Extreme outlier values: [(-3.5,), (120.0,)].",
        "Feature 's' has 1 outliers. Extreme outlier values: [('a',)].",
    ]
    assert summary["x"] == {"outlier_count": 4, "outlier_values": [(-3.5,), (120.0,)], "outlier_indices": [88, 42]}
    interpreter.data = None
    with pytest.raises(ValueError, match="No data available to interpret."):
        interpreter.interpret({})
