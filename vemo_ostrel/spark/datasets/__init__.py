# The builders import both dataset classes from this package, so those come first.
from .simple_spark_dataset import SimpleSparkDataset
from .base_spark_embeddings_dataset import SparkEmbeddingsDataset
from .base_spark_recommender_dataset import SparkRecommenderDataset
from .bias_spark_dataset import BiasSparkDataset
from .builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from .base_spark_timeseries_dataset import SparkTimeSeriesDataset

__all__ = [
    "SimpleSparkDataset",
    "BiasSparkDataset",
    "SimpleSparkDatasetBuilder",
    "BiasSparkDatasetBuilder",
    "SparkRecommenderDataset",
    "SparkEmbeddingsDataset",
    "SparkTimeSeriesDataset",
]
