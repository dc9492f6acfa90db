"""Anomaly scores: how far each value of a numeric column lies from its bulk."""

from __future__ import annotations

from typing import Callable, Dict, Optional

import numpy as np
import pandas as pd

from vemo_ostrel.core import _registries

ANOMALY_METRICS_REGISTRY: list = []
__ANOMALY_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}


def proxy_anomaly_metric(calculation_name: str, atype: type):
    return _registries.handler_registration(__ANOMALY_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> Optional[Callable]:
    return _registries.stored_handler(__ANOMALY_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def anomaly_metric(custom_metric_callable):
    return _registries.register_once(ANOMALY_METRICS_REGISTRY, custom_metric_callable)


def _handler_or_series(calculation_name: str, label: str, data) -> Optional[Callable]:
    """The handler for the exact class of data; None when data is a Series to score here."""
    handler = get_proxy_metric_handler(calculation_name, type(data))
    if handler is None and not isinstance(data, pd.Series):
        raise TypeError(f"Unable to handle {label} calculation for type {type(data)}")
    return handler


@anomaly_metric
def zscore(data, **kwargs):
    handler = _handler_or_series("zscore", "zscore", data)
    if handler is not None:
        return handler(data, **kwargs)
    return ((data - data.mean()) / data.std()).abs().fillna(0)


@anomaly_metric
def mad(data, **kwargs):
    handler = _handler_or_series("mad", "MAD", data)
    if handler is not None:
        return handler(data, **kwargs)
    median = data.median()
    deviation = (data - median).abs().median()
    return ((data - median) / deviation).abs().fillna(0)


@anomaly_metric
def iqr(data, **kwargs):
    handler = _handler_or_series("iqr", "IQR", data)
    if handler is not None:
        return handler(data, **kwargs)
    q3 = float(np.quantile(data, 0.75))
    q1 = float(np.quantile(data, 0.25))
    spread = q3 - q1
    lower = ((q1 - data) / spread).clip(lower=0)
    upper = ((data - q3) / spread).clip(lower=0)
    return lower + upper


def reset_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    _registries.trim_registry(ANOMALY_METRICS_REGISTRY, __final_metric_counts["ANOMALY_METRICS"])


__final_metric_counts = {"ANOMALY_METRICS": len(ANOMALY_METRICS_REGISTRY)}
