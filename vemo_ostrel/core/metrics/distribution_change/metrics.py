"""Distribution-change metrics: two-sample tests on one column of two datasets."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict

from scipy.stats import anderson_ksamp, ks_2samp

from vemo_ostrel.core import _registries
from vemo_ostrel.core.metrics.utils import FloatFunctionOrNoneType, with_handler

DISTRIBUTION_CHANGE_METRICS_REGISTRY: list = []
__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}


@dataclass(frozen=True)
class DistributionChangeMetric:
    """Distribution change metric dataclass storing name and value."""

    name: str
    value: float


def proxy_distribution_change_metric(calculation_name: str, atype: type):
    return _registries.handler_registration(__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> FloatFunctionOrNoneType:
    return _registries.stored_handler(__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def register_distribution_change_metric(f):
    return _registries.register_once(DISTRIBUTION_CHANGE_METRICS_REGISTRY, f)


def distribution_change_metric(custom_metric_callable):
    wrapped_metric = _registries.record_wrapper(DistributionChangeMetric, custom_metric_callable)
    return register_distribution_change_metric(wrapped_metric)


_with_distribution_change_handler = with_handler(
    get_proxy_function=get_proxy_metric_handler, arg_names=("dataset",)
)


@distribution_change_metric
@_with_distribution_change_handler
def anderson_darling(dataset, comparison_dataset) -> float:
    try:
        return anderson_ksamp([dataset, comparison_dataset]).pvalue
    except ValueError:
        # an empty sample, or a single distinct value overall: nothing to tell apart
        return 1.0


@distribution_change_metric
@_with_distribution_change_handler
def kolmogorov_smirnov(dataset, comparison_dataset) -> float:
    return ks_2samp(dataset, comparison_dataset).pvalue


def reset_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    count = __final_metric_counts["DISTRIBUTION_CHANGE_METRICS"]
    _registries.trim_registry(DISTRIBUTION_CHANGE_METRICS_REGISTRY, count)


__final_metric_counts = {"DISTRIBUTION_CHANGE_METRICS": len(DISTRIBUTION_CHANGE_METRICS_REGISTRY)}
