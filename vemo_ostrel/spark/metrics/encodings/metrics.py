"""Embedding metric calculations for spark dataframes."""

import numpy as np
from pyspark.ml.linalg import DenseVector
from pyspark.ml.stat import Summarizer
from pyspark.sql import functions as F
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame
from pyspark.sql.dataframe import DataFrame

from vemo_ostrel.core.metrics.encodings.metrics import proxy_encoding_metric

_INCORRECT_FORMAT_MSG = "The embeddings are in the incorrect format."
_EMPTY_EMBEDDINGS_MSG = "Empty embeddings."


def _encoding_col(base_embedding: DataFrame, index_feature: str) -> str:
    encoding_cols = [c for c in base_embedding.columns if c != index_feature]
    if not encoding_cols:
        raise ValueError("No encoding columns found.")
    return encoding_cols[0]


def _vector(row, empty_message: str) -> np.ndarray:
    if row is None:
        raise ValueError(empty_message)
    if type(row[0]) is not DenseVector:
        raise ValueError(_INCORRECT_FORMAT_MSG)
    return row[0].toArray()


@proxy_encoding_metric("encoding_drift", DataFrame)
@proxy_encoding_metric("encoding_drift", ClassicDataFrame)
def spark_encoding_drift(base_embedding: DataFrame, comparison_embedding: DataFrame, index_feature: str,
                         **kwargs) -> float:
    encoding_col = _encoding_col(base_embedding, index_feature)
    train_means = base_embedding.agg(Summarizer.mean(F.col(encoding_col))).first()
    test_means = comparison_embedding.agg(Summarizer.mean(F.col(encoding_col))).first()
    base_mean = _vector(train_means, "No means calculated for base embeddings")
    comparison_mean = _vector(test_means, "No means calculated for comparison embeddings.")
    return float(np.mean(np.abs(base_mean - comparison_mean)))


@proxy_encoding_metric("hypercube_iou", DataFrame)
@proxy_encoding_metric("hypercube_iou", ClassicDataFrame)
def spark_hypercube_iou(base_embedding: DataFrame, comparison_embedding: DataFrame, index_feature: str,
                        **kwargs) -> float:
    encoding_col = _encoding_col(base_embedding, index_feature)
    column = F.col(encoding_col)
    union_embedding = base_embedding.select(encoding_col).union(comparison_embedding.select(encoding_col))
    union_min = union_embedding.agg(Summarizer.min(column)).first()
    union_max = union_embedding.agg(Summarizer.max(column)).first()
    union_vol = np.prod(_vector(union_max, _EMPTY_EMBEDDINGS_MSG) - _vector(union_min, _EMPTY_EMBEDDINGS_MSG))

    def corner(per_frame, across):
        # per-frame aggregates first, so that only two one-row frames are combined
        parts = [frame.select(encoding_col).agg(per_frame(column).alias(encoding_col))
                 for frame in (base_embedding, comparison_embedding)]
        return _vector(parts[0].union(parts[1]).agg(across(column)).first(), _EMPTY_EMBEDDINGS_MSG)

    min_max_vector = corner(Summarizer.max, Summarizer.min)
    max_min_vector = corner(Summarizer.min, Summarizer.max)
    intersection_vol = np.prod(np.clip(min_max_vector - max_min_vector, a_min=0, a_max=None))
    if union_vol == intersection_vol:
        return 1.0
    return float(intersection_vol / union_vol)
