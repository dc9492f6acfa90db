from .simple_dataset_builder import SimpleSparkDatasetBuilder
from .bias_dataset_builder import BiasSparkDatasetBuilder

__all__ = ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
