"""Spark embedding metrics through the core metrics, against the in-memory versions."""
import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

import vemo_ostrel.spark  # noqa: E402,F401
from pyspark.ml.linalg import Vectors  # noqa: E402

from vemo_ostrel.core.metrics.encodings.metrics import encoding_drift, hypercube_iou  # noqa: E402


def embeddings(spark, vectors, extra=False):
    rows = [(i, Vectors.dense(v)) + ((Vectors.dense(v),) if extra else ()) for i, v in enumerate(vectors)]
    return spark.createDataFrame(rows, ["item_id", "embedding"] + (["other"] if extra else []))


def local_embeddings(vectors):
    return pd.DataFrame({"item_id": range(len(vectors)), "embedding": list(np.array(vectors, dtype=float))})


CASES = [  # base, comparison, drift, iou
    ([[0, 0], [2, 2]], [[1, 1], [3, 5]], 1.5, None),
    ([[0, 0], [2, 2]], [[1, 1], [3, 3]], 1.0, 1 / 9),
    ([[0, 0], [2, 2]], [[0, 0], [2, 2]], 0.0, 1.0),
    ([[0, 1]], [[2, 3]], 2.0, 0.0),
    ([[0, 1, 4], [2, 1, 5]], [[1, 1, 0], [3, 1, 9]], 1 / 3, 1.0),  # flat dimension: both volumes 0
    ([[0, 0], [2, 2]], [[1, 3], [3, 4]], 1.75, 0.0),  # overlap in one dimension only
]


@pytest.mark.parametrize("base, comparison, drift, iou", CASES)
def test_values_and_agreement_with_memory(spark, base, comparison, drift, iou):
    remote = dict(base_embedding=embeddings(spark, base, extra=True),
                  comparison_embedding=embeddings(spark, comparison), index_feature="item_id", unused=1)
    assert encoding_drift(**remote).value == pytest.approx(drift)
    if iou is not None:
        assert hypercube_iou(**remote).value == pytest.approx(iou)
    local = dict(base_embedding=local_embeddings(base), comparison_embedding=local_embeddings(comparison),
                 index_feature="item_id")
    for metric in (encoding_drift, hypercube_iou):
        assert metric(**remote).value == pytest.approx(metric(**local).value)


def test_refusals(spark):
    only_index = spark.createDataFrame([(1,)], ["item_id"])
    for metric in (encoding_drift, hypercube_iou):
        with pytest.raises(ValueError, match="No encoding columns found."):
            metric(base_embedding=only_index, comparison_embedding=only_index, index_feature="item_id")
    numbers = spark.createDataFrame([(1, 2.0)], ["item_id", "embedding"])
    with pytest.raises(Exception):
        hypercube_iou(base_embedding=numbers, comparison_embedding=numbers, index_feature="item_id")
