"""What the profiles add to the library calls: peaks, ratios, outlier rules, wMAPE and residual
alignment, and how each failure is reported."""
import logging

import numpy as np
import pandas as pd
import pytest
from scipy.stats import shapiro
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.stattools import adfuller

import vemo_ostrel.core.metrics.timeseries as package
import vemo_ostrel.core.metrics.timeseries.metrics as module

WEEK = [1.0, 5.0, 2.0, 8.0, 3.0, 9.0, 4.0]


def test_peaks_are_lags_strictly_above_the_signed_threshold(monkeypatch):
    values = np.array([1.0, 0.8, -0.95, 0.81, 0.5, 0.9])
    monkeypatch.setattr(module, "acf", lambda series, nlags: values)
    monkeypatch.setattr(module, "pacf", lambda series, nlags: values[::-1].copy())
    result = package.regularity_acf_pacf_analysis_profile(list(range(20)), nlags=5).value
    assert (result["acf_peaks"], result["pacf_peaks"]) == ([3, 5], [2, 5])  # lag 0 (0.9) is never a peak
    assert (result["num_of_acf_peaks"], result["num_of_pacf_peaks"]) == (2, 2)
    assert all(type(lag) is int for lag in result["acf_peaks"] + result["pacf_peaks"])


@pytest.mark.parametrize(
    "name, key",
    [("regularity_stl_decomposition_profile", "seasonality_ratio"), ("rca_seasonality_strength_check_profile", "stvr")],
)
@pytest.mark.parametrize(
    "series, ratio",
    [
        (WEEK * 4, pytest.approx(1.0, abs=0.05)),
        ([3.0] * 28, 0),
        ([2.0, None] * 14, 0),  # missing values dropped: the remaining 14 are equal
    ],
)
def test_seasonal_share_of_the_variance(name, key, series, ratio):
    value = getattr(package, name)(series).value[key]
    assert value == ratio and (ratio != 0 or type(value) is int)


def test_decomposition_components_follow_the_remaining_values():
    series = pd.Series(WEEK * 4 + [np.nan], index=range(100, 129))
    result = package.regularity_stl_decomposition_profile(series).value
    assert [len(result[key]) for key in ("trend", "seasonal", "residual")] == [28, 28, 28]
    np.testing.assert_allclose(np.add(result["trend"], result["seasonal"]) + result["residual"], WEEK * 4)


@pytest.mark.parametrize(
    "series, expected",
    [
        ([1.0, 2.0, 3.0, 4.0], {"mean": 2.5, "variance": 5 / 3, "skew": 0.0}),
        ([5.0], {"mean": 5.0, "variance": np.nan, "skew": np.nan}),
        ([1.0, 2.0, 10.0], {"mean": 13 / 3, "variance": pd.Series([1.0, 2.0, 10.0]).var(),
                            "skew": np.sqrt(6) * (np.mean((np.array([1, 2, 10]) - 13 / 3) ** 3))
                            / np.mean((np.array([1, 2, 10]) - 13 / 3) ** 2) ** 1.5}),
    ],
)
def test_distribution(series, expected):
    result = package.regularity_statistical_distribution_profile(series).value
    assert list(result) == ["mean", "variance", "skew"]
    np.testing.assert_allclose([result[k] for k in expected], list(expected.values()), rtol=1e-12, atol=1e-15)


LABELS = pd.Series([0.0] * 9 + [10.0], index=list("abcdefghij"))
EDGE_Z = float(((LABELS - LABELS.mean()) / LABELS.std()).abs().max())


@pytest.mark.parametrize(
    "series, options, expected",
    [
        (LABELS, {"z_threshold": EDGE_Z}, {"num_of_outliers": 0, "outliers": []}),
        (LABELS, {"z_threshold": np.nextafter(EDGE_Z, 0)}, {"num_of_outliers": 1, "outliers": ["j"]}),
        (LABELS, {"method": "ZScore", "z_threshold": 2.0}, {"num_of_outliers": 1, "outliers": ["j"]}),
        ([1.0, 2.0, 3.0, 100.0], {"method": "iqr"}, {"num_of_outliers": 1, "outliers": [3]}),
        ([1.0, None, 2.0, 3.0, 100.0], {"method": "IQR"}, {"num_of_outliers": 1, "outliers": [4]}),
        ([-100.0, 1.0, 2.0, 3.0], {"method": "iqr"}, {"num_of_outliers": 1, "outliers": [0]}),
        ([4.0, 4.0, 4.0], {}, {"outliers": [], "message": "No variability in data"}),
        ([4.0, 4.0, 4.0], {"method": "iqr"}, {"num_of_outliers": 0, "outliers": []}),
        ([4.0], {}, {"num_of_outliers": 0, "outliers": []}),
        ([1.0, 9.0], {"method": "Mad"}, {"outliers": [], "message": "Invalid method specified: Mad"}),
    ],
)
def test_value_consistency(series, options, expected):
    result = package.anomalies_value_consistency_profile(series, **options).value
    assert result == expected and list(result) == list(expected)


# observed, predictions, test observed, test predictions -> wMAPE_train, wMAPE_test
OVERFITTING = [
    ([100.0, 200.0], [110.0, 190.0], [100.0, 100.0], [150.0, 50.0], 100 * 20 / 300, 50.0),
    ([10.0, 20.0], [20.0, 30.0], [20.0, 30.0], [10.0, 20.0], 100 * 20 / 30, 40.0),
    # a missing observed value facing a prediction: its residual is skipped, as is its observed value
    ([100.0, None, 200.0], [110.0, 500.0, 190.0], [1.0], [1.0], 100 * 20 / 300, 0.0),
    # predictions without common labels: residuals all missing, not empty
    (pd.Series([1.0, 2.0]), pd.Series([5.0, 5.0], index=[10, 11]), [1.0], [None], 0.0, 0.0),
    ([0.0, 0.0], [1.0, 1.0], [0.0], [0.0], np.inf, np.nan),
]


@pytest.mark.parametrize("train, train_pred, test, test_pred, expected_train, expected_test", OVERFITTING)
def test_wmape_of_the_training_and_test_pairs(train, train_pred, test, test_pred, expected_train, expected_test):
    result = package.rca_model_overfitting_check_profile(train, train_pred, test, test_pred).value
    assert list(result) == ["wMAPE_train", "wMAPE_test"]
    np.testing.assert_allclose([result["wMAPE_train"], result["wMAPE_test"]], [expected_train, expected_test],
                               rtol=1e-12)


def test_residual_diagnostics_keeps_the_sign_free_statistics_and_wmape():
    rng = np.random.default_rng(3)
    observed = 50 + rng.normal(size=60).cumsum()
    predictions = observed + rng.normal(size=60)
    forward = package.rca_residual_diagnostics_profile(observed, predictions, lags=4).value
    residuals = pd.Series(predictions - observed)
    assert forward == {
        "shapiro_pvalue": shapiro(residuals)[1],
        "ljungbox_pvalue": acorr_ljungbox(residuals, lags=[4])["lb_pvalue"].iloc[0],
        "adf_pvalue": adfuller(residuals, autolag="AIC")[1],
        "wMAPE": 100 * np.abs(residuals).sum() / np.abs(observed).sum(),
    }
    mirrored = package.rca_residual_diagnostics_profile(observed, 2 * observed - predictions, lags=4).value
    assert mirrored == pytest.approx(forward, rel=1e-9)


# the shortest series each residual test runs on: Shapiro-Wilk 3, ADF 4, Ljung-Box one more than its lag
@pytest.mark.parametrize(
    "n, lags, skipped",
    [
        (2, 10, ["shapiro_pvalue", "ljungbox_pvalue", "adf_pvalue"]),
        (3, 10, ["ljungbox_pvalue", "adf_pvalue"]),
        (4, 3, []),
        (4, 4, ["ljungbox_pvalue"]),
        (10, 10, ["ljungbox_pvalue"]),
        (11, 10, []),
    ],
)
def test_a_series_too_short_for_a_residual_test_gives_nan_for_it(n, lags, skipped, caplog):
    observed = np.arange(1.0, n + 1)
    predictions = observed + np.resize([0.5, -1.0, 2.0, 0.25, -0.75, 1.5, 3.0], n)
    with caplog.at_level(logging.WARNING):
        result = package.rca_residual_diagnostics_profile(observed, predictions, lags=lags).value
    assert list(result) == ["shapiro_pvalue", "ljungbox_pvalue", "adf_pvalue", "wMAPE"]
    assert [key for key in result if np.isnan(result[key])] == skipped
    assert len(caplog.records) == len(skipped)
    assert all(r.name == "root" and f"got {n};" in r.getMessage() for r in caplog.records)


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::UserWarning")
def test_a_short_series_runs_through_every_registered_profile():
    # a scan calls every profile alike: none of them may stop it on a short series
    short = [1.0, 4.0, 2.0, 5.0, 3.0]
    for profile in package.TIMESERIES_METRICS_REGISTRY:
        result = profile(dataset=short, predictions=short[::-1], comparison_dataset=short,
                         comparison_dataset_predictions=short, date_col=None)
        assert isinstance(result.value, dict)


def raise_value_error(*args, **kwargs):
    raise ValueError("no such thing")


# profile, inputs, a module function made to fail (or none), the failure result without "error", log prefix
FAILURES = [
    ("regularity_stl_decomposition_profile", ([1.0, 2.0, 3.0, 4.0],), {"period": 1}, None,
     {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None}, "Error in STL Decomposition: "),
    ("regularity_acf_pacf_analysis_profile", (list(np.arange(15.0) ** 1.5),), {}, None,
     {"acf_values": [], "pacf_values": [], "acf_peaks": [], "pacf_peaks": [], "num_of_acf_peaks": 0,
      "num_of_pacf_peaks": 0}, "Error in ACF/PACF analysis: "),
    ("regularity_statistical_distribution_profile", (["a", "b"],), {}, None,
     {"mean": None, "variance": None, "skew": None}, "Error in statistical distribution profiling: "),
    ("regularity_stationarity_checks_profile", ([1.0, 3.0, 2.0],), {}, None,
     {"adf_stat": None, "adf_pvalue": None, "kpss_stat": None, "kpss_pvalue": None}, "Error in stationarity checks: "),
    ("regularity_stationarity_checks_profile", (list(np.arange(30.0) % 7),), {}, "kpss",
     {"adf_stat": None, "adf_pvalue": None, "kpss_stat": None, "kpss_pvalue": None}, "Error in stationarity checks: "),
    ("anomalies_value_consistency_profile", ([1.0, 2.0],), {"method": None}, None,
     {"num_of_outliers": None, "outliers": []}, "Error in value consistency check: "),
    ("anomalies_statistical_drift_profile", ([1.0, 2.0], ["a", "b"]), {}, None,
     {"ks_stat": None, "ks_pvalue": None, "t_stat": None, "t_pvalue": None}, "Error in statistical drift check: "),
    ("rca_model_overfitting_check_profile", ([1.0], [1.0], [1.0], [1.0]), {}, "_wmape",
     {"wMAPE_train": None, "wMAPE_test": None}, "Error in model overfitting check: "),
    ("rca_seasonality_strength_check_profile", ([1.0, 2.0, 3.0, 4.0],), {"period": 1}, None,
     {"stvr": None}, "Error in seasonality strength check: "),
]


@pytest.mark.parametrize("name, inputs, options, broken, expected, prefix", FAILURES)
def test_a_failed_computation_is_logged_and_answered(name, inputs, options, broken, expected, prefix, monkeypatch,
                                                     caplog):
    if broken == "_wmape":  # the test pair fails after the training pair succeeded
        results = iter([1.0])
        monkeypatch.setattr(module, "_wmape", lambda *a: next(results))
    elif broken:
        monkeypatch.setattr(module, broken, raise_value_error)
    result = getattr(package, name)(*inputs, **options).value
    error = result.pop("error")
    assert result == expected and list(result) == list(expected)
    assert isinstance(error, str)
    [record] = caplog.records
    assert (record.name, record.levelno, record.getMessage()) == ("root", logging.ERROR, prefix + error)
    assert record.exc_info is not None


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::UserWarning")
def test_residual_diagnostics_passes_a_failing_statistic_through(caplog):
    # constant residuals are long enough, so the test's own error reaches the caller
    with pytest.raises(ValueError, match="constant"):
        package.rca_residual_diagnostics_profile(np.arange(20.0), np.arange(20.0) + 1)
    assert not caplog.records
