"""Time-series metric family: profile checks over a series of observations."""

from __future__ import annotations

from collections import defaultdict
from dataclasses import dataclass
from functools import wraps
from typing import Any, Callable, Dict, Optional

import numpy as np
import pandas as pd

TIMESERIES_METRICS_REGISTRY: list = []
# a lookup of an unknown name leaves its (empty) inner map behind, like a registration
__TIMESERIES_METRIC_HANDLER_REGISTRY: Dict[str, Dict[Any, Callable]] = defaultdict(dict)


@dataclass(frozen=True)
class TimeseriesMetric:
    name: str
    value: float


def proxy_timeseries_metric(calculation_name: str, atype: type):
    def wrapped_register(handler):
        __TIMESERIES_METRIC_HANDLER_REGISTRY[calculation_name][atype] = handler
        return handler

    return wrapped_register


def get_proxy_metric_handler(calculation_name: str, atype: Any) -> Optional[Callable]:
    try:
        return __TIMESERIES_METRIC_HANDLER_REGISTRY[calculation_name][atype]
    except KeyError:
        return None


def register_timeseries_metric(f):
    if f not in TIMESERIES_METRICS_REGISTRY:
        TIMESERIES_METRICS_REGISTRY.append(f)
    return f


def timeseries_metric(custom_metric_callable):
    @wraps(custom_metric_callable)
    def wrapped_metric(*args, **kwargs):
        name = custom_metric_callable.__name__
        return TimeseriesMetric(name=name, value=custom_metric_callable(*args, **kwargs))

    return register_timeseries_metric(wrapped_metric)


def reset_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    while len(TIMESERIES_METRICS_REGISTRY) > __final_metric_counts["TIMESERIES_METRICS"]:
        TIMESERIES_METRICS_REGISTRY.pop()


def _to_series(data: Any) -> pd.Series:
    if isinstance(data, (list, np.ndarray)):
        series = pd.Series(data)
    elif isinstance(data, pd.DataFrame):
        series = data.iloc[:, 0]
    elif isinstance(data, pd.Series):
        series = data
    else:
        raise TypeError(
            f"Unsupported data type: {type(data)}. Supported types are list, numpy.ndarray, and pandas.Series."
        )
    return series.dropna()


# The profiles are declared above this line. The count is taken after them so
# that a reset drops only what users registered later, never the built-ins.
__final_metric_counts = {"TIMESERIES_METRICS": len(TIMESERIES_METRICS_REGISTRY)}
