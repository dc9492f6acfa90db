"""Embedding drift metrics: how far a set of embedding vectors moved from a base set."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.core import _registries
from vemo_ostrel.core.metrics.utils import FloatFunctionOrNoneType, with_handler

ENCODING_METRICS_REGISTRY: list = []
__ENCODING_METRIC_HANDLER_REGISTRY: Dict[str, Dict[type, Callable]] = {}


@dataclass(frozen=True)
class EncodingMetric:
    """Encoding Metric dataclass storing name and value."""

    name: str
    value: float


def proxy_encoding_metric(calculation_name: str, atype: type):
    return _registries.handler_registration(__ENCODING_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> FloatFunctionOrNoneType:
    return _registries.stored_handler(__ENCODING_METRIC_HANDLER_REGISTRY, calculation_name, atype)


def register_encoding_metric(f):
    return _registries.register_once(ENCODING_METRICS_REGISTRY, f)


def encoding_metric(custom_metric_callable):
    return register_encoding_metric(_registries.record_wrapper(EncodingMetric, custom_metric_callable))


_with_encoding_handler = with_handler(
    get_proxy_function=get_proxy_metric_handler,
    arg_names=("base_embedding", "comparison_embedding"),
    enforce_type=pd.DataFrame,
)


def _embedding_matrices(
    base_embedding: pd.DataFrame, comparison_embedding: pd.DataFrame, index_feature
) -> Tuple[np.ndarray, np.ndarray]:
    base_cols = list(base_embedding.columns)
    base_cols.remove(index_feature)
    embeddings_col = base_cols[0]
    base = np.vstack(base_embedding[embeddings_col].to_numpy())
    comparison = np.vstack(comparison_embedding[embeddings_col].to_numpy())
    return base, comparison


@encoding_metric
@_with_encoding_handler
def encoding_drift(base_embedding, comparison_embedding, index_feature, **_) -> float:
    base, comparison = _embedding_matrices(base_embedding, comparison_embedding, index_feature)
    return float(np.mean(np.abs(base.mean(axis=0) - comparison.mean(axis=0))))


@encoding_metric
@_with_encoding_handler
def hypercube_iou(base_embedding, comparison_embedding, index_feature, **_) -> float:
    base, comparison = _embedding_matrices(base_embedding, comparison_embedding, index_feature)
    union_array = np.vstack([base, comparison])
    union_vol = np.prod(union_array.max(axis=0) - union_array.min(axis=0))
    upper = np.minimum(base.max(axis=0), comparison.max(axis=0))
    lower = np.maximum(base.min(axis=0), comparison.min(axis=0))
    intersection_vol = np.prod(np.clip(upper - lower, 0, None))
    if union_vol == intersection_vol:
        return 1
    return float(intersection_vol / union_vol)


def reset_metric_registry() -> None:
    """Reset metrics by removing metrics added since we loaded this module."""
    _registries.trim_registry(ENCODING_METRICS_REGISTRY, __final_metric_counts["ENCODING_METRICS"])


__final_metric_counts = {"ENCODING_METRICS": len(ENCODING_METRICS_REGISTRY)}
