"""Categorical-data metrics: how the categories of a column changed."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, Optional, TypeVar

import pandas as pd

from vemo_ostrel.core import _registries

T = TypeVar("T")

CATEGORICAL_DATA_METRICS_REGISTRY: list = []
__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}


@dataclass(frozen=True)
class CategoricalDataMetric:
    name: str
    value: float


def proxy_categorical_data_metric(calculation_name: str, atype: type):
    return _registries.handler_registration(__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> Optional[Callable]:
    return _registries.stored_handler(__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def with_handler(metric_name: str):
    """Dispatch on the class of the ``dataset`` keyword alone; a handler gets the keywords only."""
    return _registries.dataset_dispatch(get_proxy_metric_handler, metric_name)


def register_categorical_data_metric(f):
    return _registries.register_once(CATEGORICAL_DATA_METRICS_REGISTRY, f)


def categorical_data_metric(custom_metric_callable):
    return register_categorical_data_metric(_registries.record_wrapper(CategoricalDataMetric, custom_metric_callable))


def reset_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    _registries.trim_registry(CATEGORICAL_DATA_METRICS_REGISTRY, __final_metric_counts["CATEGORICAL_DATA_METRICS"])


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
