"""Categorical-data metrics: how the categories of a column changed."""

from __future__ import annotations

from dataclasses import dataclass
from functools import wraps
from typing import Callable, Dict, Optional, TypeVar

import pandas as pd

T = TypeVar("T")

CATEGORICAL_DATA_METRICS_REGISTRY: list = []
__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}


@dataclass(frozen=True)
class CategoricalDataMetric:
    name: str
    value: float


def proxy_categorical_data_metric(calculation_name: str, atype: type):
    def wrapped_register(handler):
        __CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY.setdefault(calculation_name, {})[atype] = handler
        return handler

    return wrapped_register


def get_proxy_metric_handler(calculation_name: str, atype: type) -> Optional[Callable]:
    try:
        return __CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY[calculation_name][atype]
    except KeyError:
        return None


def with_handler(metric_name: str):
    """Dispatch on the class of the ``dataset`` keyword alone; a handler gets the keywords only."""

    def decorator(metric_func):
        @wraps(metric_func)
        def wrapper(*args, **kwargs):
            handler = get_proxy_metric_handler(metric_name, type(kwargs.get("dataset")))
            if handler is None:
                return metric_func(*args, **kwargs)
            return handler(**kwargs)

        return wrapper

    return decorator


def register_categorical_data_metric(f):
    if f not in CATEGORICAL_DATA_METRICS_REGISTRY:
        CATEGORICAL_DATA_METRICS_REGISTRY.append(f)
    return f


def categorical_data_metric(custom_metric_callable):
    @wraps(custom_metric_callable)
    def wrapped_metric(*args, **kwargs):
        name = custom_metric_callable.__name__
        return CategoricalDataMetric(name=name, value=custom_metric_callable(*args, **kwargs))

    return register_categorical_data_metric(wrapped_metric)


def reset_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    while len(CATEGORICAL_DATA_METRICS_REGISTRY) > __final_metric_counts["CATEGORICAL_DATA_METRICS"]:
        CATEGORICAL_DATA_METRICS_REGISTRY.pop()


@categorical_data_metric
@with_handler("check_missing_categories")
def missing_categories(dataset: T, comparison_dataset: T) -> int:
    if not isinstance(dataset, pd.Series) or not isinstance(comparison_dataset, pd.Series):
        raise TypeError("Both dataset and comparison_dataset must be of type pandas Series.")
    base = dataset.astype("category").cat.categories
    comparison = comparison_dataset.astype("category").cat.categories
    return int((~comparison.isin(base)).sum())


# taken after the built-in metric so that a reset drops only user registrations
__final_metric_counts = {"CATEGORICAL_DATA_METRICS": len(CATEGORICAL_DATA_METRICS_REGISTRY)}
