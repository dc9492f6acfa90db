"""Firewall runs on the credit samples with planted faults, the recommendation analyses and the guardian."""
import textwrap
from importlib import resources

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.anomaly_detection.data_firewall import DataFirewall, DataValidationError, ThresholdGuardian
from vemo_ostrel.engine.anomaly_detection.data_firewall import config_parser
from vemo_ostrel.engine.anomaly_detection.interpreters.interpreters import (
    DateRangeInterpreter,
    MultivariateFeatureAnomalyInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)

EXAMPLE = resources.files("vemo_ostrel.engine.anomaly_detection.data_firewall") / "firewall_config.yaml"


@pytest.fixture(scope="module")
def planted():
    frame = pd.read_csv(resources.files("vemo_ostrel.core") / "sample_data" / "credit.csv").head(300)
    frame["loan_amount_eur"] = frame["loan_amount"] * 0.92 + 1.0
    frame.loc[3, "income"] = 50_000_000
    frame.loc[7, "loan_amount"] = -90_000
    frame["housing"] = frame["housing"].astype(object)
    frame.loc[:19, "housing"] = list(range(20))
    frame["code"] = ["A", 1] * 150
    return frame


@pytest.fixture(scope="module")
def summary(planted):
    return DataFirewall(planted, config_path=str(EXAMPLE)).run_all_from_config()


def write(tmp_path, text):
    path = tmp_path / "firewall.yaml"
    path.write_text(textwrap.dedent(text))
    return str(path)


def test_example_run_returns_test_entries_then_recommendations(summary):
    assert list(summary) == [
        "IQRTest",
        "ZScoreTest",
        "IsolationForestFeatureDetector",
        "DominantTypeTest",
        "TypeCheckTest",
        "MissingValuesTest",
        "CorrelationTest",
        "DateRangeTest",
        "analyze_numerical_outlier_recommendations",
        "analyze_correlation_results",
        "analyze_type_recommendations",
        "analyze_date_results",
        "analyze_overall_recommendations",
    ]
    assert all(list(summary[name]) == ["results", "interpretations", "summary"] for name in list(summary)[:8])
    assert summary["ZScoreTest"]["summary"]["income"]["outlier_indices"] == [3]


def test_example_run_finds_the_planted_faults(summary):
    outliers = summary["analyze_numerical_outlier_recommendations"]
    # the bounds of the first test listed, the quartile one
    iqr = summary["IQRTest"]["results"]["income"]
    low, high = iqr["lower_bound"], iqr["upper_bound"]
    assert outliers["income"] == (
        f"For feature 'income': Minimum threshold for outliers: {low}, Maximum threshold for outliers: {high}."
    )
    assert "housing" not in outliers and "code" not in outliers
    (pair,) = [p for p in summary["CorrelationTest"]["results"]["correlations"] if p["warning"]]
    assert pair["columns"] == ("loan_amount", "loan_amount_eur") and pair["correlation_value"] > 0.99
    assert summary["analyze_correlation_results"] == [
        "Warning: High correlation detected between 'loan_amount' and 'loan_amount_eur' "
        f"(Correlation: {pair['correlation_value']:.3f}). "
        "Consider removing one of these features (loan_amount or loan_amount_eur) from the input features to avoid redundancy."
    ]
    types = summary["analyze_type_recommendations"]
    assert types["housing"].startswith("Feature 'housing' has a dominant type 'str' appearing in 93.33% of the data.")
    assert types["code"] == (
        "Feature 'code' has mixed types: ['str', 'int']. The data types are fairly balanced, consider treating "
        "'code' as a categorical variable."
    ) or types["code"].startswith("Feature 'code' has mixed types: ['int', 'str'].")
    assert types["age"] == "Feature 'age' has consistent type 'int'. No type-related issues detected."
    assert summary["analyze_date_results"] == []
    overall = summary["analyze_overall_recommendations"]
    assert overall == [*outliers.values(), *summary["analyze_correlation_results"], *types.values()]


def test_guardian_passes_clean_rows_and_lists_the_offending_ones(planted, summary):
    outliers = summary["analyze_numerical_outlier_recommendations"]
    inside = np.ones(len(planted), dtype=bool)
    for feature in outliers:
        guardian = ThresholdGuardian(planted)
        limits = guardian._parse_thresholds(outliers[feature], feature)
        if limits:
            inside &= planted[feature].between(limits["min"], limits["max"]).to_numpy()
    clean = planted[inside]
    assert len(clean) > 250
    assert isinstance(DataFirewall(clean).create_data_guardian(ThresholdGuardian, outliers), ThresholdGuardian)
    bad = clean.copy()
    bad.iloc[0, bad.columns.get_loc("income")] = 10**9
    bad.iloc[1, bad.columns.get_loc("loan_amount")] = -10**7
    with pytest.raises(DataValidationError) as caught:
        DataFirewall(bad).create_data_guardian(ThresholdGuardian, outliers)
    lines = str(caught.value).split("\n")
    assert lines[0] == "Data validation failed:"
    assert lines[1].startswith("Feature 'income' has values above the maximum threshold of ")
    assert lines[2].startswith("Feature 'loan_amount' has values below the minimum threshold of ")
    assert len(lines) == 3


def test_an_interpreter_fed_by_several_tests_sees_each_tests_results(tmp_path):
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 2.0, 1.0, 2.0, 3.0, 100.0]})
    path = write(
        tmp_path,
        """
        tests:
          - name: IQRTest
          - name: ZScoreTest
            parameters: {threshold: 50}
        interpreters:
          - name: UnivariateThresholdInterpreter
            tests: [IQRTest, ZScoreTest]
        recommendations:
          analyze_numerical_outlier_recommendations:
            interpreters: [UnivariateThresholdInterpreter]
        """,
    )
    summary = DataFirewall(frame, config_path=path).run_all_from_config()
    iqr, zscore = summary["IQRTest"]["results"]["x"], summary["ZScoreTest"]["results"]["x"]
    assert zscore["outlier_count"] == 0 and iqr["outlier_count"] == 1
    low, high = iqr["lower_bound"], iqr["upper_bound"]
    assert summary["analyze_numerical_outlier_recommendations"] == {
        "x": f"For feature 'x': Minimum threshold for outliers: {low}, Maximum threshold for outliers: {high}."
    }


def test_analysis_names_are_checked_again_when_dispatched(tmp_path, monkeypatch):
    frame = pd.DataFrame({"x": [1.0, 2.0]})
    path = write(tmp_path, "recommendations:\n  create_data_guardian:\n    interpreters: []\n")
    monkeypatch.setattr(config_parser.ConfigParser, "validate_recommendations", lambda self: None)
    with pytest.raises(ValueError, match="Recommendation function 'create_data_guardian' not found in DataFirewall class."):
        DataFirewall(frame, config_path=path).run_all_from_config()


@pytest.mark.parametrize(
    "text, message",
    [
        (None, "No config path supplied to interpreter."),
        ("tests:\n  - name: IQRTest\n", "No interpreter found for test 'IQRTest' or interpreter 'None' is missing in configuration."),
        (
            "recommendations:\n  analyze_date_results:\n    interpreters: [FooInterpreter]\n",
            "Interpreters {'FooInterpreter'} not found. Please check your configuration.",
        ),
    ],
)
def test_run_refusals(tmp_path, text, message):
    path = None if text is None else write(tmp_path, text)
    with pytest.raises(ValueError) as caught:
        DataFirewall(pd.DataFrame({"x": [1.0]}), config_path=path).run_all_from_config()
    assert str(caught.value) == message


def test_feature_identification():
    frame = pd.DataFrame(
        {
            "n": [1, 2],
            "category_flag": [0, 1],
            "c": pd.Categorical(["a", "b"]),
            "t": ["a", "b"],
            "b": [True, False],
            "d": pd.to_datetime(["2020-01-01", "2021-01-01"]),
        }
    )
    firewall = DataFirewall(frame, input_features=[])
    assert firewall.numerical_features == ["n", "b"]
    assert firewall.categorical_features == ["category_flag", "c"]
    assert firewall.input_features == list(frame.columns)
    assert firewall._get_relevant_results({"DominantTypeTest": 1, "TypeCheckTest": 2, "ZScoreTest": 3}, ["Type"]) == {
        "DominantTypeTest": 1, "TypeCheckTest": 2
    }


def test_consolidation_sums_counts_keeps_the_first_bounds_and_only_numerical_features():
    frame = pd.DataFrame({"x": [0.0, 1.0, 2.0, 50.0], "d": pd.to_datetime(["2020-01-01"] * 4)})
    first = UnivariateThresholdInterpreter(frame)
    first.results = {
        "x": {"lower_bound": -1.0, "upper_bound": 10.0, "outlier_values": [50.0], "outlier_count": 1},
        "d": {"outlier_count": 0},
        "y": {"test_type": "regularity", "lower_bound": -99.0},
    }
    second = MultivariateFeatureAnomalyInterpreter(frame)
    second.results = {"x": {"lower_bound": -3.0, "upper_bound": 4.0, "outlier_values": [2.0, 50.0], "outlier_count": 2}}
    never_run = UnivariateThresholdInterpreter(frame)
    consolidated = DataFirewall(frame).consolidate_numerical_interpretations([never_run, first, TypeDominanceInterpreter(frame), second])
    assert consolidated == {
        "x": {"lower_bound": -1.0, "upper_bound": 10.0, "outlier_values": [50.0], "outlier_count": 3}
    }
    assert first.results["x"]["outlier_count"] == 1 and first.results["x"]["lower_bound"] == -1.0


def test_bounds_the_planted_outliers_inflate_never_decide_the_guard():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x": rng.uniform(0, 100, 500)})
    frame.loc[[10, 20], "x"] = [1e6, -1e6]
    summary = DataFirewall(frame, config_path=str(EXAMPLE)).run_all_from_config()
    outliers = summary["analyze_numerical_outlier_recommendations"]
    limits = ThresholdGuardian(frame)._parse_thresholds(outliers["x"], "x")
    assert -100 < limits["min"] < 0 and 100 < limits["max"] < 200, outliers["x"]
    # ten times the clean maximum is refused, the clean range passes
    with pytest.raises(DataValidationError, match="above the maximum threshold"):
        DataFirewall(pd.DataFrame({"x": [50.0, 1000.0]})).create_data_guardian(ThresholdGuardian, outliers)
    DataFirewall(pd.DataFrame({"x": [0.0, 99.0]})).create_data_guardian(ThresholdGuardian, outliers)


def test_detector_only_outliers_use_the_extremes_of_the_non_outlying_values():
    frame = pd.DataFrame({"x": [-40.0, 1.0, 2.5, 3.0, 900.0], "y": [1.0] * 5})
    detector = MultivariateFeatureAnomalyInterpreter(frame)
    detector.results = {
        "x": {"outlier_count": 2, "outlier_indices": [0, 4], "outlier_values": [-40.0, 900.0]},
        "y": {"outlier_count": 0, "outlier_indices": [], "outlier_values": []},
    }
    firewall = DataFirewall(frame)
    texts = firewall.analyze_numerical_outlier_recommendations(detector)
    assert texts == {
        "x": "For feature 'x': Minimum threshold for outliers: 1.0, Maximum threshold for outliers: 3.0.",
        "y": "For feature 'y': No outliers detected.",
    }
    with pytest.raises(DataValidationError):
        firewall.create_data_guardian(ThresholdGuardian, texts)
    assert DataFirewall(frame.iloc[1:4]).create_data_guardian(ThresholdGuardian, texts).data is not None


def test_type_and_date_analyses_from_interpreters_and_their_refusals():
    frame = pd.DataFrame({"a": [1]})
    first, second = TypeDominanceInterpreter(frame), TypeDominanceInterpreter(frame)
    first.results = {"f": {"is_mixed_type": True, "dominant_type": "str", "dominant_type_percentage": 70}}
    second.results = {"g": {"is_mixed_type": True, "dominant_type": "int", "dominant_type_percentage": 85}}
    assert DataFirewall(frame).analyze_type_recommendations([first, second]) == {
        "f": "Feature 'f' has mixed types: []. The data types are fairly balanced, consider treating 'f' as a categorical variable.",
        "g": "Feature 'g' has a dominant type 'int' appearing in 85.00% of the data. Consider adding a type conformity "
        "test to ensure all values in 'g' match the 'int' type.",
    }
    with pytest.raises(AttributeError, match="The provided interpreter 'TypeDominanceInterpreter' does not have a 'results' attribute."):
        DataFirewall(frame).analyze_type_recommendations(TypeDominanceInterpreter(frame))
    dates = DateRangeInterpreter()
    dates.results = {
        "d": {"outlier_count": 2, "lower_bound": pd.Timestamp("1995-06-30 08:00"), "upper_bound": pd.Timestamp("2055-06-30")},
        "e": {"outlier_count": 0},
    }
    assert DataFirewall(frame).analyze_date_results(dates) == [
        "Warning: 2 outliers detected in 'd'. Dates should be between 1995-06-30 and 2055-06-30."
    ]


def test_example_runs_on_a_frame_with_missing_values(planted, caplog):
    gappy = planted.copy()
    gappy.loc[[5, 9], "income"] = np.nan
    with caplog.at_level("WARNING"):
        summary = DataFirewall(gappy, config_path=str(EXAMPLE)).run_all_from_config()
    assert "IsolationForestFeatureDetector: 2 of 300 rows with missing or infinite values left out" in caplog.messages
    detected = summary["IsolationForestFeatureDetector"]["results"]["income"]
    assert not {5, 9} & set(detected["outlier_indices"]) and 3 in detected["outlier_indices"]
    assert summary["analyze_numerical_outlier_recommendations"]["income"].startswith("For feature 'income': Minimum")
