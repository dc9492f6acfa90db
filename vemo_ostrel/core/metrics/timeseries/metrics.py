"""Time-series metric family: profile checks over a series of observations."""

from __future__ import annotations

import copy
import functools
import inspect
import logging
from collections import defaultdict
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp, shapiro, ttest_ind
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.seasonal import STL
from statsmodels.tsa.stattools import acf, adfuller, kpss, pacf

from vemo_ostrel.core import _registries

TIMESERIES_METRICS_REGISTRY: list = []
# a lookup of an unknown name leaves its (empty) inner map behind, like a registration
__TIMESERIES_METRIC_HANDLER_REGISTRY: Dict[str, Dict[Any, Callable]] = defaultdict(dict)


@dataclass(frozen=True)
class TimeseriesMetric:
    name: str
    value: float


def proxy_timeseries_metric(calculation_name: str, atype: type):
    return _registries.handler_registration(__TIMESERIES_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: Any) -> Optional[Callable]:
    return _registries.stored_handler(__TIMESERIES_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def register_timeseries_metric(f):
    return _registries.register_once(TIMESERIES_METRICS_REGISTRY, f)


def timeseries_metric(custom_metric_callable):
    return register_timeseries_metric(_registries.record_wrapper(TimeseriesMetric, custom_metric_callable))


def reset_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    _registries.trim_registry(TIMESERIES_METRICS_REGISTRY, __final_metric_counts["TIMESERIES_METRICS"])


def _to_series(data: Any, date_col: Optional[str] = None) -> pd.Series:
    if isinstance(data, (list, np.ndarray)):
        series = pd.Series(data)
    elif isinstance(data, pd.DataFrame):
        # the date column is the time axis, never the values to profile
        values = data.drop(columns=date_col) if date_col is not None and date_col in data.columns else data
        series = values.iloc[:, 0] if values.shape[1] else pd.Series([], dtype=float)
    elif isinstance(data, pd.Series):
        series = data
    else:
        raise TypeError(
            f"Unsupported data type: {type(data)}. Supported types are list, numpy.ndarray, and pandas.Series."
        )
    return series.dropna()


def _fresh(result: Dict[str, Any]) -> Dict[str, Any]:
    # fixed results hold lists: every caller gets its own
    return copy.deepcopy(result)


def _failed(prefix: str, error: Exception, result: Dict[str, Any]) -> Dict[str, Any]:
    logging.getLogger().error(prefix + str(error), exc_info=True)
    return {**_fresh(result), "error": str(error)}


def _variance_share(part: pd.Series, whole: pd.Series):
    # population variances; a series without variance has no seasonal share: the integer 0, no division
    total = np.var(whole)
    return np.var(part) / total if total > 0 else 0


def _peaks(values: np.ndarray, threshold: float) -> list:
    return [int(lag) for lag in np.flatnonzero(values[1:] > threshold) + 1]


def _wmape(observed: pd.Series, residuals: pd.Series) -> float:
    # a zero denominator is the plain float quotient: inf, or NaN over a zero numerator
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.divide(100.0 * residuals.abs().sum(), observed.abs().sum()))


def _unless_too_short(test: str, needed: int, residuals: pd.Series, run: Callable[[], float]) -> float:
    # one short series must not abort a scan over many: NaN for this test, and say why
    if len(residuals) >= needed:
        return run()
    logging.getLogger().warning(
        "Residual diagnostics: %s needs at least %d residuals, got %d; reported as NaN", test, needed, len(residuals)
    )
    return float("nan")


def _dispatched(*order: str):
    """Hand a profile's call to the back-end handler registered under its name for the exact class
    of its dataset: every named parameter by name (in ``order`` when given), then the extra keywords."""

    def decorate(profile: Callable) -> Callable:
        signature = inspect.signature(profile)

        @functools.wraps(profile)
        def dispatching(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            named = dict(bound.arguments)
            extra = named.pop("kwargs")
            handler = get_proxy_metric_handler(profile.__name__, type(named["dataset"]))
            if handler:
                return handler(**{name: named[name] for name in order or named}, **extra)
            return profile(*args, **kwargs)

        return dispatching

    return decorate


_STL_EMPTY = {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None}
_ACF_EMPTY = {
    "acf_values": [],
    "pacf_values": [],
    "acf_peaks": [],
    "pacf_peaks": [],
    "num_of_acf_peaks": 0,
    "num_of_pacf_peaks": 0,
}
_DISTRIBUTION_FAILED = {"mean": None, "variance": None, "skew": None}
_STATIONARITY_FAILED = {"adf_stat": None, "adf_pvalue": None, "kpss_stat": None, "kpss_pvalue": None}
_CONSISTENCY_FAILED = {"num_of_outliers": None, "outliers": []}
_DRIFT_FAILED = {"ks_stat": None, "ks_pvalue": None, "t_stat": None, "t_pvalue": None}
_RESIDUAL_EMPTY = {
    "error": "Empty residuals or original data",
    "shapiro_pvalue": None,
    "ljungbox_pvalue": None,
    "adf_pvalue": None,
    "wMAPE": None,
}
_OVERFITTING_FAILED = {"wMAPE_train": None, "wMAPE_test": None}


@timeseries_metric
@_dispatched("dataset", "date_col", "period")
def regularity_stl_decomposition_profile(dataset, period: int = 7, date_col: Optional[str] = None, **kwargs):
    """Trend, seasonal and residual components and the seasonal share of the variance."""
    series = _to_series(dataset, date_col)
    if series.empty:
        return {**_fresh(_STL_EMPTY), "message": "Empty series"}
    try:
        fitted = STL(series, period=period).fit()
        return {
            "trend": np.asarray(fitted.trend).tolist(),
            "seasonal": np.asarray(fitted.seasonal).tolist(),
            "residual": np.asarray(fitted.resid).tolist(),
            "seasonality_ratio": _variance_share(fitted.seasonal, series),
        }
    except Exception as error:
        return _failed("Error in STL Decomposition: ", error, _STL_EMPTY)


@timeseries_metric
@_dispatched()
def regularity_acf_pacf_analysis_profile(
    dataset, nlags: int = 10, threshold: float = 0.8, date_col: Optional[str] = None, **kwargs
):
    """Autocorrelations and partial autocorrelations up to nlags, and the lags above threshold."""
    series = _to_series(dataset, date_col)
    if series.empty:
        return _fresh(_ACF_EMPTY)
    try:
        acf_values = acf(series, nlags=nlags)
        pacf_values = pacf(series, nlags=nlags)
        acf_peaks, pacf_peaks = _peaks(acf_values, threshold), _peaks(pacf_values, threshold)
        return {
            "acf_values": acf_values.tolist(),
            "pacf_values": pacf_values.tolist(),
            "acf_peaks": acf_peaks,
            "pacf_peaks": pacf_peaks,
            "num_of_acf_peaks": len(acf_peaks),
            "num_of_pacf_peaks": len(pacf_peaks),
        }
    except Exception as error:
        return _failed("Error in ACF/PACF analysis: ", error, _ACF_EMPTY)


@timeseries_metric
@_dispatched()
def regularity_statistical_distribution_profile(dataset, date_col: Optional[str] = None, **kwargs):
    """Mean, sample variance and sample skewness."""
    series = _to_series(dataset, date_col)
    if series.empty:
        return {**_DISTRIBUTION_FAILED, "error": "Empty series"}
    try:
        return {"mean": series.mean(), "variance": series.var(), "skew": series.skew()}
    except Exception as error:
        return _failed("Error in statistical distribution profiling: ", error, _DISTRIBUTION_FAILED)


@timeseries_metric
@_dispatched()
def regularity_stationarity_checks_profile(dataset, date_col: Optional[str] = None, **kwargs):
    """Augmented Dickey-Fuller and KPSS statistics and p-values; their reading is the caller's."""
    series = _to_series(dataset, date_col)
    if series.empty:
        return {**_STATIONARITY_FAILED, "error": "Empty series"}
    try:
        adf_stat, adf_pvalue = adfuller(series, autolag="AIC")[:2]
        kpss_stat, kpss_pvalue = kpss(series, regression="c")[:2]
        return {"adf_stat": adf_stat, "adf_pvalue": adf_pvalue, "kpss_stat": kpss_stat, "kpss_pvalue": kpss_pvalue}
    except Exception as error:
        return _failed("Error in stationarity checks: ", error, _STATIONARITY_FAILED)


@timeseries_metric
@_dispatched()
def anomalies_value_consistency_profile(
    dataset, date_col: Optional[str] = None, method: str = "zscore", z_threshold: float = 3.0, **kwargs
):
    """Index labels of the outlying points, by z-score or by the interquartile-range rule."""
    series = _to_series(dataset, date_col)
    if series.empty:
        return {"outliers": [], "num_of_outliers": None, "error": "Empty series"}
    try:
        if method.lower() == "zscore":
            std = series.std()
            if std == 0:
                return {"outliers": [], "message": "No variability in data"}
            outlying = ((series - series.mean()) / std).abs() > z_threshold
        elif method.lower() == "iqr":
            q1, q3 = series.quantile(0.25), series.quantile(0.75)
            iqr = q3 - q1
            outlying = (series < q1 - 1.5 * iqr) | (series > q3 + 1.5 * iqr)
        else:
            return {"outliers": [], "message": f"Invalid method specified: {method}"}
        outliers = series.index[outlying.to_numpy()].tolist()
        return {"num_of_outliers": len(outliers), "outliers": outliers}
    except Exception as error:
        return _failed("Error in value consistency check: ", error, _CONSISTENCY_FAILED)


@timeseries_metric
@_dispatched()
def anomalies_statistical_drift_profile(dataset, comparison_dataset, date_col: Optional[str] = None, **kwargs):
    """Two-sample Kolmogorov-Smirnov and Welch t-tests of the series against the comparison series."""
    old, new = _to_series(dataset, date_col), _to_series(comparison_dataset, date_col)
    if old.empty or new.empty:
        return {"message": "One or both datasets are empty.", **_DRIFT_FAILED}
    try:
        ks_stat, ks_pvalue = ks_2samp(old, new)
        t_stat, t_pvalue = ttest_ind(old, new, equal_var=False)
        return {"ks_stat": ks_stat, "ks_pvalue": ks_pvalue, "t_stat": t_stat, "t_pvalue": t_pvalue}
    except Exception as error:
        return _failed("Error in statistical drift check: ", error, _DRIFT_FAILED)


@timeseries_metric
@_dispatched()
def rca_residual_diagnostics_profile(dataset, predictions, date_col: Optional[str] = None, lags: int = 10, **kwargs):
    """Normality, autocorrelation and stationarity p-values of the residuals, and their wMAPE."""
    observed = _to_series(dataset, date_col)
    residuals = _to_series(predictions, date_col) - observed
    if residuals.empty or observed.empty:
        return _fresh(_RESIDUAL_EMPTY)
    # adfuller's lag search with a constant needs nobs // 2 - 2 >= 0; Ljung-Box needs more values than its lag
    return {
        "shapiro_pvalue": _unless_too_short("Shapiro-Wilk", 3, residuals, lambda: shapiro(residuals)[1]),
        "ljungbox_pvalue": _unless_too_short(
            f"Ljung-Box at lag {lags}",
            lags + 1,
            residuals,
            lambda: acorr_ljungbox(residuals, lags=[lags])["lb_pvalue"].iloc[-1],
        ),
        "adf_pvalue": _unless_too_short("ADF", 4, residuals, lambda: adfuller(residuals, autolag="AIC")[1]),
        "wMAPE": _wmape(observed, residuals),
    }


@timeseries_metric
@_dispatched()
def rca_model_overfitting_check_profile(
    dataset, predictions, comparison_dataset, comparison_dataset_predictions, date_col: Optional[str] = None, **kwargs
):
    """wMAPE on the training pair and on the test pair; comparing them is the caller's."""
    train, test = _to_series(dataset, date_col), _to_series(comparison_dataset, date_col)
    train_residuals = _to_series(predictions, date_col) - train
    test_residuals = _to_series(comparison_dataset_predictions, date_col) - test
    if train_residuals.empty or test_residuals.empty or train.empty or test.empty:
        return {"message": "Empty data provided for model overfitting check"}
    try:
        return {"wMAPE_train": _wmape(train, train_residuals), "wMAPE_test": _wmape(test, test_residuals)}
    except Exception as error:
        return _failed("Error in model overfitting check: ", error, _OVERFITTING_FAILED)


@timeseries_metric
@_dispatched()
def rca_seasonality_strength_check_profile(dataset, date_col: Optional[str] = None, period: int = 7, **kwargs):
    """Seasonal-to-total variance ratio of the series."""
    series = _to_series(dataset, date_col)
    if series.empty:
        return {"error": "Empty series", "stvr": None}
    try:
        return {"stvr": _variance_share(STL(series, period=period).fit().seasonal, series)}
    except Exception as error:
        return _failed("Error in seasonality strength check: ", error, {"stvr": None})


# The profiles are declared above this line. The count is taken after them so
# that a reset drops only what users registered later, never the built-ins.
__final_metric_counts = {"TIMESERIES_METRICS": len(TIMESERIES_METRICS_REGISTRY)}
