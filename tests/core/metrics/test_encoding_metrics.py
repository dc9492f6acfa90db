"""Drift between two sets of embedding vectors."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from vemo_ostrel.core.metrics.encodings import (
    ENCODING_METRICS_REGISTRY,
    EncodingMetric,
    encoding_drift,
    hypercube_iou,
    proxy_encoding_metric,
)
from vemo_ostrel.core.metrics.encodings import metrics as module
from vemo_ostrel.core.utils import load_sample

HANDLERS = module.__dict__["__ENCODING_METRIC_HANDLER_REGISTRY"]


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(ENCODING_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    ENCODING_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


def frame(vectors, extra_columns=False):
    table = pd.DataFrame({"item": [f"i{n}" for n in range(len(vectors))],
                          "embedding": [np.asarray(v, dtype=float) for v in vectors]})
    if extra_columns:  # identifier after the vectors, more columns behind
        table = table[["embedding", "item"]].assign(note="x")
    return table


def both(base, comparison, **kwargs):
    return [metric(base_embedding=base, comparison_embedding=comparison, index_feature="item", **kwargs).value
            for metric in (encoding_drift, hypercube_iou)]


@pytest.mark.parametrize(
    "base, comparison, expected",
    [
        ([[0, 0], [2, 2]], [[0, 0], [2, 2]], [0.0, 1]),
        ([[0, 0], [1, 1]], [[3, 3], [4, 4]], [3.0, 0.0]),
        ([[0, 0], [4, 4]], [[1, 1], [2, 2]], [0.5, 1 / 16]),  # inner box over outer box
        ([[0, 5], [1, 5]], [[7, 5], [9, 5]], [3.75, 1]),  # a flat dimension gives 0/0 volumes
        ([[0, 0], [np.nan, 1]], [[0, 0], [1, 1]], [np.nan, np.nan]),
    ],
)
def test_values(base, comparison, expected):
    np.testing.assert_allclose(both(frame(base), frame(comparison)), expected)
    np.testing.assert_allclose(both(frame(base, extra_columns=True), frame(comparison), window=3), expected)


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
def test_volumes_that_underflow_or_overflow():
    small = [[0.0] * 400, [0.1] * 400]
    assert both(frame(small), frame(small))[1] == 1
    large = [[0.0] * 400, [10.0] * 400]
    assert both(frame(large), frame([[v + 5 for v in row] for row in large]))[1] == 0.0


def test_dispatch_requires_frames_unless_a_handler_exists():
    with pytest.raises(TypeError, match="^Argument base_embedding must be of type <class 'pandas.core.frame.DataFrame'>.$"):
        encoding_drift(base_embedding=np.zeros((2, 2)), comparison_embedding=np.zeros((2, 2)), index_feature="item")
    with pytest.raises(ValueError, match=r"\('base_embedding', 'comparison_embedding'\)"):
        encoding_drift(index_feature="item")
    proxy_encoding_metric("encoding_drift", np.ndarray)(lambda **kwargs: 0.5)
    assert encoding_drift(base_embedding=np.zeros(1), comparison_embedding=None, index_feature="item") == \
        EncodingMetric(name="encoding_drift", value=0.5)


def test_sample_embeddings():
    sample = load_sample("embeddings")
    base = PandasEmbeddingsDataset(sample.iloc[:100]).embedding_values
    comparison = PandasEmbeddingsDataset(sample.iloc[100:]).embedding_values
    records = [metric(base_embedding=base, comparison_embedding=comparison, index_feature="item_id")
               for metric in ENCODING_METRICS_REGISTRY]
    b, c = sample.iloc[:100, 1:].to_numpy(), sample.iloc[100:, 1:].to_numpy()
    union = np.vstack([b, c])
    overlap = np.clip(np.minimum(b.max(0), c.max(0)) - np.maximum(b.min(0), c.min(0)), 0, None)
    assert [r.name for r in records] == ["encoding_drift", "hypercube_iou"]
    assert records[0].value == pytest.approx(np.abs(b.mean(0) - c.mean(0)).mean(), rel=1e-12)
    assert records[1].value == pytest.approx(np.prod(overlap) / np.prod(union.max(0) - union.min(0)), rel=1e-12)
    assert 0 < records[1].value < 1
