"""Threshold extraction and enforcement of the guardian."""
import pandas as pd
import pytest

from vemo_ostrel.engine.anomaly_detection.data_firewall.data_guardian import (
    BaseDataGuardian,
    DataValidationError,
    ThresholdGuardian,
)


@pytest.mark.parametrize(
    "feature, text, thresholds",
    [
        ("age", "For feature 'age': Minimum threshold for outliers: -12, Maximum threshold for outliers: 99.5.", {"min": -12.0, "max": 99.5}),
        # exponent forms are whole numbers, not two
        ("x", "For feature 'x': Minimum threshold for outliers: 1e-05, Maximum threshold for outliers: 1.5e+16.", {"min": 1e-05, "max": 1.5e16}),
        ("x", "For feature 'x': Minimum threshold for outliers: -2.5E-3, Maximum threshold for outliers: 7.", {"min": -0.0025, "max": 7.0}),
        # digits in the feature name are no thresholds
        ("income_2023", "For feature 'income_2023': Minimum threshold for outliers: 10.0, Maximum threshold for outliers: 20.0.", {"min": 10.0, "max": 20.0}),
        ("q4 above 3", "For feature 'q4 above 3': No outliers detected.", {}),
        (None, "keep values below 5", {"min": 5.0}),
        (None, "keep values above .5", {"max": 0.5}),
        (None, "values between 2 and -1", {"min": 2.0, "max": -1.0}),
        (None, "no numbers here, between", {}),
    ],
)
def test_threshold_extraction(feature, text, thresholds):
    assert ThresholdGuardian(pd.DataFrame())._parse_thresholds(text, feature) == thresholds


def test_enforcement_gathers_every_violation_into_one_error():
    frame = pd.DataFrame({"a": [1.0, 5.0, float("nan")], "b": [0.0, 0.00001, 1.0], "flag": [True, False, True]})
    recommendations = {
        "a": "For feature 'a': Minimum threshold for outliers: 1, Maximum threshold for outliers: 4.",
        "b": "For feature 'b': Minimum threshold for outliers: 0.0001, Maximum threshold for outliers: 1.",
        "flag": "values between 0 and 1",
        "missing": "below 3",
    }
    with pytest.raises(DataValidationError) as caught:
        ThresholdGuardian(frame).apply_recommendations(recommendations)
    assert str(caught.value) == (
        "Data validation failed:\n"
        "Feature 'a' has values above the maximum threshold of 4.0.\n"
        "Feature 'b' has values below the minimum threshold of 0.0001."
    )
    ThresholdGuardian(frame.iloc[[2]]).apply_recommendations(recommendations)
    with pytest.raises(TypeError):
        BaseDataGuardian(frame)
