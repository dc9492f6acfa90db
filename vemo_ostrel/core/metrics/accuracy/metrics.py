"""Accuracy metrics: agreement between predictions and labels."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict

import numpy as np

from vemo_ostrel.core import _registries
from vemo_ostrel.core.metrics.utils import FloatFunctionOrNoneType, with_handler

ACCURACY_METRICS_REGISTRY: list = []
__ACCURACY_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}


@dataclass(frozen=True)
class AccuracyMetric:
    """Accuracy Metric dataclass storing name and value."""

    name: str
    value: float


def proxy_accuracy_metric(calculation_name: str, atype: type):
    return _registries.handler_registration(__ACCURACY_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> FloatFunctionOrNoneType:
    return _registries.stored_handler(__ACCURACY_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def register_accuracy_metric(f):
    return _registries.register_once(ACCURACY_METRICS_REGISTRY, f)


def accuracy_metric(custom_metric_callable):
    return register_accuracy_metric(_registries.record_wrapper(AccuracyMetric, custom_metric_callable))


_with_accuracy_handler = with_handler(get_proxy_function=get_proxy_metric_handler)


def _matching_rate(pred, label, outcome_label) -> float:
    pred, label = np.asarray(pred), np.asarray(label)
    is_outcome = label == outcome_label
    total = np.sum(is_outcome)
    if total == 0:
        return float("nan")
    return float(np.sum((pred == label) & is_outcome) / total)


@accuracy_metric
@_with_accuracy_handler
def accuracy(pred, label, **kwargs) -> float:
    equal = np.asarray(pred) == np.asarray(label)
    if np.size(equal) == 0:
        return float("nan")
    return float(np.mean(equal))


@accuracy_metric
@_with_accuracy_handler
def true_pos_rate(pred, label, positive_outcome_label=None, **kwargs) -> float:
    return _matching_rate(pred, label, positive_outcome_label)


@accuracy_metric
@_with_accuracy_handler
def true_neg_rate(pred, label, negative_outcome_label=None, **kwargs) -> float:
    return _matching_rate(pred, label, negative_outcome_label)


def reset_accuracy_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    _registries.trim_registry(ACCURACY_METRICS_REGISTRY, __final_metric_counts["ACCURACY_METRICS"])


__final_metric_counts = {"ACCURACY_METRICS": len(ACCURACY_METRICS_REGISTRY)}
