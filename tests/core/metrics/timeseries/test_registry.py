"""The time-series family's registry, handlers and input conversion."""
import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.core.metrics.timeseries as package
import vemo_ostrel.core.metrics.timeseries.metrics as module
from vemo_ostrel.core.metrics.timeseries import (
    TIMESERIES_METRICS_REGISTRY,
    TimeseriesMetric,
    get_proxy_metric_handler,
    proxy_timeseries_metric,
    register_timeseries_metric,
    reset_metric_registry,
    timeseries_metric,
)

HANDLERS = module.__dict__["__TIMESERIES_METRIC_HANDLER_REGISTRY"]


def test_declaration_and_reset_keep_the_built_ins():
    built_in = list(TIMESERIES_METRICS_REGISTRY)

    def profile(dataset, date_col=None, **kwargs):
        """Length of the series."""
        return {"n": len(dataset)}

    first, second = timeseries_metric(profile), timeseries_metric(profile)
    assert first is not second and TIMESERIES_METRICS_REGISTRY == built_in + [first, second]
    assert first([1, 2], predictions=None) == TimeseriesMetric(name="profile", value={"n": 2})
    assert (first.__name__, first.__doc__) == ("profile", "Length of the series.")
    assert register_timeseries_metric(first) is first and len(TIMESERIES_METRICS_REGISTRY) == len(built_in) + 2
    reset_metric_registry()
    reset_metric_registry()
    assert TIMESERIES_METRICS_REGISTRY == built_in


def test_handler_registry_is_exact_and_untouched_by_reset():
    class Frame(pd.DataFrame):
        pass

    handler = proxy_timeseries_metric("some_profile", pd.DataFrame)(lambda **kwargs: {"handled": True})
    assert get_proxy_metric_handler("some_profile", pd.DataFrame) is handler
    assert get_proxy_metric_handler("some_profile", Frame) is None
    assert get_proxy_metric_handler("some_profile", pd.Series) is None
    assert get_proxy_metric_handler("unknown_profile", pd.DataFrame) is None
    assert HANDLERS["unknown_profile"] == {}  # the lookup leaves an empty entry behind
    reset_metric_registry()
    assert get_proxy_metric_handler("some_profile", pd.DataFrame) is handler


@pytest.mark.parametrize(
    "data, values, index",
    [
        ([1.0, np.nan, 3.0], [1.0, 3.0], [0, 2]),
        (np.array([np.nan, np.nan]), [], []),
        (pd.Series([5, None, 7], index=[10, 11, 12], dtype=float), [5.0, 7.0], [10, 12]),
        (pd.DataFrame({"when": pd.to_datetime(["2024-01-01", None]), "value": [1, 2]}),
         [pd.Timestamp("2024-01-01")], [0]),
    ],
)
def test_to_series(data, values, index):
    series = module._to_series(data)
    assert isinstance(series, pd.Series)
    assert series.tolist() == values and series.index.tolist() == index


@pytest.mark.parametrize("data", ["text", {"a": 1}, None])
def test_to_series_refuses_other_types(data):
    with pytest.raises(TypeError, match=r"^Unsupported data type: .*\. Supported types are list, numpy.ndarray, "
                                        r"and pandas.Series\.$"):
        module._to_series(data)


@pytest.mark.parametrize(
    "frame, date_col, values",
    [
        (pd.DataFrame({"when": ["2024-01-01", "2024-01-02"], "value": [1.0, None]}), "when", [1.0]),
        (pd.DataFrame({"value": [1.0, 2.0], "when": ["2024-01-01", "2024-01-02"]}), "when", [1.0, 2.0]),
        (pd.DataFrame({"when": ["2024-01-01"], "value": [1.0]}), "elsewhere", ["2024-01-01"]),
        (pd.DataFrame({"when": ["2024-01-01"], "value": [1.0]}), None, ["2024-01-01"]),
        (pd.DataFrame({"when": ["2024-01-01"]}), "when", []),
    ],
)
def test_to_series_of_a_frame_passes_over_its_date_column(frame, date_col, values):
    assert module._to_series(frame, date_col).tolist() == values


PROFILES = [
    "regularity_stl_decomposition_profile",
    "regularity_acf_pacf_analysis_profile",
    "regularity_statistical_distribution_profile",
    "regularity_stationarity_checks_profile",
    "anomalies_value_consistency_profile",
    "anomalies_statistical_drift_profile",
    "rca_residual_diagnostics_profile",
    "rca_model_overfitting_check_profile",
    "rca_seasonality_strength_check_profile",
]


def test_the_nine_profiles_are_registered_and_exported_in_order():
    assert [entry.__name__ for entry in TIMESERIES_METRICS_REGISTRY] == PROFILES
    assert package.__all__[7:] == PROFILES
    assert [getattr(package, name) for name in PROFILES] == TIMESERIES_METRICS_REGISTRY
    first = TIMESERIES_METRICS_REGISTRY[0]([1.0, 2.0, 3.0, 4.0] * 7)
    assert first.name == PROFILES[0] and isinstance(first.value, dict)


# positional inputs after the dataset, and what a handler receives, in order, apart from the extra keyword
FRAME, PRED, TEST, TEST_PRED = (pd.DataFrame({"v": [1.0, 2.0]}), [1.0], [2.0], [3.0])
DISPATCH = [
    ("regularity_stl_decomposition_profile", (), {"date_col": None, "period": 7}),
    ("regularity_acf_pacf_analysis_profile", (), {"nlags": 10, "threshold": 0.8, "date_col": None}),
    ("regularity_statistical_distribution_profile", (), {"date_col": None}),
    ("regularity_stationarity_checks_profile", (), {"date_col": None}),
    ("anomalies_value_consistency_profile", (), {"date_col": None, "method": "zscore", "z_threshold": 3.0}),
    ("anomalies_statistical_drift_profile", (TEST,), {"comparison_dataset": TEST, "date_col": None}),
    ("rca_residual_diagnostics_profile", (PRED,), {"predictions": PRED, "date_col": None, "lags": 10}),
    ("rca_model_overfitting_check_profile", (PRED, TEST, TEST_PRED),
     {"predictions": PRED, "comparison_dataset": TEST, "comparison_dataset_predictions": TEST_PRED, "date_col": None}),
    ("rca_seasonality_strength_check_profile", (), {"date_col": None, "period": 7}),
]


@pytest.mark.parametrize("name, inputs, keywords", DISPATCH)
def test_a_handler_for_the_dataset_class_answers_unchecked(name, inputs, keywords, caplog):
    seen, answer = {}, object()

    def handler(**kwargs):
        seen.update(kwargs)
        return answer

    proxy_timeseries_metric(name, pd.DataFrame)(handler)
    assert getattr(package, name)(FRAME, *inputs, extra="x") == TimeseriesMetric(name=name, value=answer)
    expected = {"dataset": FRAME, **keywords, "extra": "x"}
    assert list(seen) == list(expected) and seen["dataset"] is FRAME
    assert all(seen[key] == expected[key] for key in keywords)

    proxy_timeseries_metric(name, pd.DataFrame)(lambda **kwargs: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        getattr(package, name)(FRAME, *inputs)
    assert not caplog.records


# each input in turn given a type the conversion refuses; the others valid
REFUSED = [(name, 1 + len(inputs), position) for name, inputs, _ in DISPATCH for position in range(1 + len(inputs))]


@pytest.mark.parametrize("name, count, position", REFUSED)
@pytest.mark.parametrize("bad", ["text", None])
def test_an_input_of_another_type_raises_before_anything_runs(name, count, position, bad, caplog):
    inputs = [[1.0, 2.0]] * count
    inputs[position] = bad
    with pytest.raises(TypeError, match=r"^Unsupported data type: "):
        getattr(package, name)(*inputs)
    assert not caplog.records


MISSING = [np.nan, None]
EMPTY = [
    ("regularity_stl_decomposition_profile", (),
     {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None, "message": "Empty series"}),
    ("regularity_acf_pacf_analysis_profile", (),
     {"acf_values": [], "pacf_values": [], "acf_peaks": [], "pacf_peaks": [], "num_of_acf_peaks": 0,
      "num_of_pacf_peaks": 0}),
    ("regularity_statistical_distribution_profile", (),
     {"mean": None, "variance": None, "skew": None, "error": "Empty series"}),
    ("regularity_stationarity_checks_profile", (),
     {"adf_stat": None, "adf_pvalue": None, "kpss_stat": None, "kpss_pvalue": None, "error": "Empty series"}),
    ("anomalies_value_consistency_profile", (), {"outliers": [], "num_of_outliers": None, "error": "Empty series"}),
    ("anomalies_statistical_drift_profile", ([1.0, 2.0],),
     {"message": "One or both datasets are empty.", "ks_stat": None, "ks_pvalue": None, "t_stat": None,
      "t_pvalue": None}),
    ("rca_residual_diagnostics_profile", (MISSING,),
     {"error": "Empty residuals or original data", "shapiro_pvalue": None, "ljungbox_pvalue": None,
      "adf_pvalue": None, "wMAPE": None}),
    ("rca_model_overfitting_check_profile", (MISSING, [1.0], [1.0]),
     {"message": "Empty data provided for model overfitting check"}),
    ("rca_seasonality_strength_check_profile", (), {"error": "Empty series", "stvr": None}),
]


@pytest.mark.parametrize("name, inputs, expected", EMPTY)
def test_missing_values_only_give_a_fresh_empty_result(name, inputs, expected, caplog):
    profile = getattr(package, name)
    first = profile(MISSING, *inputs).value
    assert first == expected and list(first) == list(expected)
    for value in first.values():
        if isinstance(value, list):
            value.append("changed by the caller")
    assert profile(MISSING, *inputs).value == expected
    assert not caplog.records


def test_drift_is_empty_when_only_the_comparison_is():
    assert package.anomalies_statistical_drift_profile([1.0, 2.0], MISSING).value["message"] == (
        "One or both datasets are empty.")
