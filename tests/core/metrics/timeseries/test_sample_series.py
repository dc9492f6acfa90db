"""Every profile on the shipped daily series, called as the time-series pipeline calls it, against
the same statsmodels and SciPy calls made directly."""
import numpy as np
import pytest
from scipy.stats import ks_2samp, shapiro, ttest_ind
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.seasonal import STL
from statsmodels.tsa.stattools import acf, adfuller, kpss, pacf

import vemo_ostrel.core.metrics.timeseries as package

pytestmark = pytest.mark.filterwarnings("ignore::statsmodels.tools.sm_exceptions.InterpolationWarning")


def stl(year, period=7, **_):
    fitted = STL(year.value, period=period).fit()
    return {
        "trend": list(fitted.trend),
        "seasonal": list(fitted.seasonal),
        "residual": list(fitted.resid),
        "seasonality_ratio": np.var(fitted.seasonal) / np.var(year.value),
    }


def acf_pacf(year, nlags=10, threshold=0.8, **_):
    a, p = acf(year.value, nlags=nlags), pacf(year.value, nlags=nlags)
    a_peaks = [lag for lag in range(1, nlags + 1) if a[lag] > threshold]
    p_peaks = [lag for lag in range(1, nlags + 1) if p[lag] > threshold]
    return {"acf_values": list(a), "pacf_values": list(p), "acf_peaks": a_peaks, "pacf_peaks": p_peaks,
            "num_of_acf_peaks": len(a_peaks), "num_of_pacf_peaks": len(p_peaks)}


def distribution(year, **_):
    return {"mean": year.value.mean(), "variance": year.value.var(ddof=1), "skew": year.value.skew()}


def stationarity(year, **_):
    adf, k = adfuller(year.value, autolag="AIC"), kpss(year.value, regression="c")
    return {"adf_stat": adf[0], "adf_pvalue": adf[1], "kpss_stat": k[0], "kpss_pvalue": k[1]}


def consistency(year, method="zscore", z_threshold=3.0, **_):
    v = year.value
    if method == "zscore":
        outlying = np.abs(v - v.mean()) / v.std(ddof=1) > z_threshold
    else:
        q1, q3 = np.quantile(v, [0.25, 0.75])
        outlying = (v < q1 - 1.5 * (q3 - q1)) | (v > q3 + 1.5 * (q3 - q1))
    return {"num_of_outliers": int(outlying.sum()), "outliers": list(v.index[outlying])}


def drift(year, **_):
    ks, t = ks_2samp(year.value, year.next_value), ttest_ind(year.value, year.next_value, equal_var=False)
    return {"ks_stat": ks[0], "ks_pvalue": ks[1], "t_stat": t[0], "t_pvalue": t[1]}


def wmape(observed, predicted):
    return 100.0 * np.abs(predicted - observed).sum() / np.abs(observed).sum()


def residuals(year, lags=10, **_):
    r = year.prediction - year.value
    return {"shapiro_pvalue": shapiro(r)[1], "ljungbox_pvalue": acorr_ljungbox(r, lags=[lags])["lb_pvalue"].iloc[0],
            "adf_pvalue": adfuller(r, autolag="AIC")[1], "wMAPE": wmape(year.value, year.prediction)}


def overfitting(year, **_):
    return {"wMAPE_train": wmape(year.value, year.prediction),
            "wMAPE_test": wmape(year.next_value, year.next_prediction)}


def seasonality(year, period=7, **_):
    return {"stvr": np.var(STL(year.value, period=period).fit().seasonal) / np.var(year.value)}


CASES = [
    ("regularity_stl_decomposition_profile", stl, {}),
    ("regularity_stl_decomposition_profile", stl, {"period": 30}),
    ("regularity_acf_pacf_analysis_profile", acf_pacf, {}),
    ("regularity_acf_pacf_analysis_profile", acf_pacf, {"nlags": 21, "threshold": 0.3}),
    ("regularity_statistical_distribution_profile", distribution, {}),
    ("regularity_stationarity_checks_profile", stationarity, {}),
    ("anomalies_value_consistency_profile", consistency, {}),
    ("anomalies_value_consistency_profile", consistency, {"z_threshold": 1.5}),
    ("anomalies_value_consistency_profile", consistency, {"method": "iqr"}),
    ("anomalies_statistical_drift_profile", drift, {}),
    ("rca_residual_diagnostics_profile", residuals, {}),
    ("rca_residual_diagnostics_profile", residuals, {"lags": 3}),
    ("rca_model_overfitting_check_profile", overfitting, {}),
    ("rca_seasonality_strength_check_profile", seasonality, {}),
    ("rca_seasonality_strength_check_profile", seasonality, {"period": 365}),
]


class Year:
    """The first year of the sample, and the second as the comparison dataset."""

    def __init__(self, value, prediction):
        half = len(value) // 2
        self.value, self.prediction = value.iloc[:half], prediction.iloc[:half]
        self.next_value, self.next_prediction = value.iloc[half:], prediction.iloc[half:]


@pytest.fixture(scope="module")
def year(sample_series):
    return Year(*sample_series)


@pytest.mark.parametrize("name, direct, options", CASES)
def test_profile_equals_the_library_calls(year, name, direct, options):
    result = getattr(package, name)(
        dataset=year.value,
        predictions=year.prediction,
        date_col="timestamp",
        comparison_dataset=year.next_value,
        comparison_dataset_predictions=year.next_prediction,
        **options,
    )
    expected = direct(year, **options)
    assert result.name == name
    assert result.value == expected and list(result.value) == list(expected)


SINGLE_SERIES = [name for name, _, _ in CASES if name != "anomalies_statistical_drift_profile"
                 and not name.startswith(("rca_residual", "rca_model"))]


@pytest.mark.parametrize("name", sorted(set(SINGLE_SERIES)))
def test_a_frame_with_its_date_column_first_profiles_the_values(sample_frame, name):
    profile = getattr(package, name)
    frame = sample_frame[["timestamp", "value"]]
    assert profile(frame, date_col="timestamp").value == profile(sample_frame["value"]).value
    assert "error" not in profile(frame, date_col="timestamp").value


def test_frames_of_predictions_and_comparisons_pass_over_the_date_column_too(sample_frame):
    value, prediction = sample_frame[["timestamp", "value"]], sample_frame[["timestamp", "prediction"]]
    overfitting = package.rca_model_overfitting_check_profile
    assert overfitting(value, prediction, value, prediction, date_col="timestamp").value == overfitting(
        sample_frame["value"], sample_frame["prediction"], sample_frame["value"], sample_frame["prediction"]).value
    drift = package.anomalies_statistical_drift_profile
    assert drift(value, prediction, date_col="timestamp").value == (
        drift(sample_frame["value"], sample_frame["prediction"]).value)
