"""Anomaly scores: how far each value of a numeric column lies from its bulk."""

from __future__ import annotations

from typing import Callable, Dict, Optional

import numpy as np
import pandas as pd

ANOMALY_METRICS_REGISTRY: list = []
__ANOMALY_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}


def proxy_anomaly_metric(calculation_name: str, atype: type):
    def wrapped_register(handler):
        __ANOMALY_METRIC_HANDLER_REGISTRY.setdefault(calculation_name, {})[atype] = handler
        return handler

    return wrapped_register


def get_proxy_metric_handler(calculation_name: str, atype: type) -> Optional[Callable]:
    try:
        return __ANOMALY_METRIC_HANDLER_REGISTRY[calculation_name][atype]
    except KeyError:
        return None


def anomaly_metric(custom_metric_callable):
    if custom_metric_callable not in ANOMALY_METRICS_REGISTRY:
        ANOMALY_METRICS_REGISTRY.append(custom_metric_callable)
    return custom_metric_callable


@anomaly_metric
def zscore(data, **kwargs):
    handler = get_proxy_metric_handler("zscore", type(data))
    if handler is not None:
        return handler(data, **kwargs)
    if not isinstance(data, pd.Series):
        raise TypeError(f"Unable to handle zscore calculation for type {type(data)}")
    return ((data - data.mean()) / data.std()).abs().fillna(0)


@anomaly_metric
def mad(data, **kwargs):
    handler = get_proxy_metric_handler("mad", type(data))
    if handler is not None:
        return handler(data, **kwargs)
    if not isinstance(data, pd.Series):
        raise TypeError(f"Unable to handle MAD calculation for type {type(data)}")
    median = data.median()
    deviation = (data - median).abs().median()
    return ((data - median) / deviation).abs().fillna(0)


@anomaly_metric
def iqr(data, **kwargs):
    handler = get_proxy_metric_handler("iqr", type(data))
    if handler is not None:
        return handler(data, **kwargs)
    if not isinstance(data, pd.Series):
        raise TypeError(f"Unable to handle IQR calculation for type {type(data)}")
    q3 = float(np.quantile(data, 0.75))
    q1 = float(np.quantile(data, 0.25))
    spread = q3 - q1
    lower = ((q1 - data) / spread).clip(lower=0)
    upper = ((data - q3) / spread).clip(lower=0)
    return lower + upper


def reset_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    while len(ANOMALY_METRICS_REGISTRY) > __final_metric_counts["ANOMALY_METRICS"]:
        ANOMALY_METRICS_REGISTRY.pop()


__final_metric_counts = {"ANOMALY_METRICS": len(ANOMALY_METRICS_REGISTRY)}
