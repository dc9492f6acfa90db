"""Bias metrics: how a model treats the rows of one group."""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Callable, Dict, Optional, Sequence, TypeVar

import numpy as np

from vemo_ostrel.core import _registries
from vemo_ostrel.core._numeric_columns import non_finite_columns, numeric_columns  # noqa: F401 (Spark's too)
from vemo_ostrel.core.metrics.accuracy.metrics import true_neg_rate, true_pos_rate
from vemo_ostrel.core.metrics.utils import FloatFunctionOrNoneType, with_handler

T = TypeVar("T")

BIAS_METRICS_REGISTRY: list = []
__BIAS_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}

NUMBER_OF_NEAREST_NEIGHBORS = 10

log = logging.getLogger(__name__)


@dataclass(frozen=True)
class BiasMetric:
    """Bias Metric dataclass storing name and value."""

    name: str
    value: float


def proxy_bias_metric(calculation_name: str, atype: type):
    return _registries.handler_registration(__BIAS_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> FloatFunctionOrNoneType:
    return _registries.stored_handler(__BIAS_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def register_bias_metric(f):
    return _registries.register_once(BIAS_METRICS_REGISTRY, f)


def bias_metric(custom_metric_callable):
    return register_bias_metric(_registries.record_wrapper(BiasMetric, custom_metric_callable))


_with_bias_handler = with_handler(get_proxy_function=get_proxy_metric_handler)


@bias_metric
@_with_bias_handler
def demographic_parity(pred: object, positive_outcome_label: Optional[object] = None, **kwargs) -> float:
    pred = np.asarray(pred)
    total = pred.shape[0]
    if total == 0:
        return float("nan")
    return np.sum(pred == positive_outcome_label) / total


@bias_metric
@_with_bias_handler
def equal_odds_tpr(pred: T, label: T, positive_outcome_label: Optional[object] = None, **kwargs) -> float:
    return true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label).value


@bias_metric
@_with_bias_handler
def equal_odds_tnr(pred: T, label: T, negative_outcome_label: Optional[object] = None, **kwargs) -> float:
    return true_neg_rate(pred=pred, label=label, negative_outcome_label=negative_outcome_label).value


@bias_metric
@_with_bias_handler
def equal_opportunity(pred: T, label: T, positive_outcome_label: Optional[object] = None, **kwargs) -> float:
    return true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label).value


def warn_unmeasurable(metric_name: str, text: Sequence, non_finite: Sequence) -> bool:
    """Say which features keep a neighbour metric from measuring the data (its value is then NaN);
    True when there are such features."""
    reasons = []
    if len(text):
        reasons.append(f"{list(text)} are not numbers (encode them as numbers to measure it)")
    if len(non_finite):
        reasons.append(f"{list(non_finite)} hold missing or infinite values (fill or drop them to measure it)")
    if reasons:
        log.warning("%s is NaN: it compares rows by their distances, and the features %s.", metric_name,
                    " and the features ".join(reasons))
    return bool(reasons)


def _feature_matrix(data, metric_name: str) -> Optional[np.ndarray]:
    """The data as a float matrix, or None when a feature is not a number or holds a value no distance
    can be taken from."""
    if np.ndim(data) != 2:
        return np.asarray(data)  # not a table: the neighbour search says what is wrong
    columns = numeric_columns(data)
    if warn_unmeasurable(metric_name, columns.text, columns.non_finite):
        return None
    return columns.matrix


def _neighbour_matrix(data: np.ndarray) -> np.ndarray:
    """Positions of the ten nearest rows of every row, nearest first, in standardised space."""
    # scikit-learn is slow to import; only these two metrics need it
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    scaled = StandardScaler().fit_transform(data)
    index = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled)
    return index.kneighbors(scaled, return_distance=False)


@bias_metric
@_with_bias_handler
def individual_fairness(data: T, pred: T, **kwargs) -> float:
    pred = np.asarray(pred)
    if np.shape(data)[0] < NUMBER_OF_NEAREST_NEIGHBORS:
        return float("nan")
    data = _feature_matrix(data, "individual_fairness")
    if data is None:
        return float("nan")
    neighbours = _neighbour_matrix(data)
    if pred.shape[0] == 0:
        return float("nan")
    neighbour_means = pred[neighbours[: pred.shape[0], :NUMBER_OF_NEAREST_NEIGHBORS]].mean(axis=1)
    return float(1.0 - np.mean(np.abs(pred - neighbour_means)))


@bias_metric
@_with_bias_handler
def individual_fairness_cf(
    pred: Optional[object] = None,
    data: Optional[object] = None,
    protected: Optional[object] = None,
    privileged: Optional[object] = None,
    unprivileged: Optional[object] = None,
    positive_outcome_label: Optional[object] = None,
    negative_outcome_label: Optional[object] = None,
    **kwargs,
) -> float:
    pred, protected = np.asarray(pred), np.asarray(protected)
    if np.asarray(data).shape[0] < NUMBER_OF_NEAREST_NEIGHBORS:
        return float("nan")
    data = _feature_matrix(data, "individual_fairness_cf")
    if data is None:
        return float("nan")
    neighbours = _neighbour_matrix(data)
    candidates = (pred == negative_outcome_label) & (protected == unprivileged)
    # no unprivileged row with the negative prediction: nothing to measure
    if not np.any(candidates):
        return float("nan")
    favoured = (protected == privileged) & (pred == positive_outcome_label)
    has_counterfactual = favoured[neighbours[candidates]].any(axis=1)
    return np.sum(has_counterfactual) / np.sum(candidates)


def reset_bias_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    _registries.trim_registry(BIAS_METRICS_REGISTRY, __final_metric_counts["BIAS_METRICS"])


__final_metric_counts = {"BIAS_METRICS": len(BIAS_METRICS_REGISTRY)}
