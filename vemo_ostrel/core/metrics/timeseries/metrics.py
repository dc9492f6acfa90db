"""Time-series metric family: profile checks over a series of observations."""

from __future__ import annotations

from collections import defaultdict
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional

import numpy as np
import pandas as pd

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
