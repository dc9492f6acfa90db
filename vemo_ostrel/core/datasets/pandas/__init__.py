"""Pandas datasets: the concrete simple, bias, recommender, embeddings and
time-series datasets built on ``base_pandas_dataset``."""

from .base_pandas_recommender_dataset import PandasRecommenderDataset
from .bias_pandas_dataset import BiasPandasDataset
from .simple_pandas_dataset import SimplePandasDataset
from .pandas_embeddings_dataset import PandasEmbeddingsDataset
from .timeseries_dataset import PandasTimeSeriesDataset

__all__ = [
    "SimplePandasDataset",
    "BiasPandasDataset",
    "PandasRecommenderDataset",
    "PandasEmbeddingsDataset",
    "PandasTimeSeriesDataset",
]
