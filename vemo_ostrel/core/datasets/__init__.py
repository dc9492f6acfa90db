"""Tabular, recommender, embeddings and time-series datasets."""

from .abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from .abstract_embeddings_dataset import AbstractEmbeddingsDataset
from .abstract_recommender_dataset import AbstractRecommenderDataset
from .backend import DataBackend
from .bias_dataset import BiasDataset
from .simple_dataset import SimpleDataset
from .builders import BiasDatasetBuilder, SimpleDatasetBuilder
from .utils import calculate_conditional_probs
from .abstract_timeseries_dataset import AbstractTimeseriesDataset

__all__ = [
    "AbstractDataset",
    "AbstractEmbeddingsDataset",
    "AbstractRecommenderDataset",
    "SimpleDataset",
    "BiasDataset",
    "SimpleDatasetBuilder",
    "BiasDatasetBuilder",
    "calculate_conditional_probs",
    "DataBackend",
    "PredictionCache",
    "DatasetSegment",
    "AbstractTimeseriesDataset",
]
