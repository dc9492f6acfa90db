"""The time-series family's registry, handlers and input conversion."""
import numpy as np
import pandas as pd
import pytest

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


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(TIMESERIES_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    TIMESERIES_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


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
