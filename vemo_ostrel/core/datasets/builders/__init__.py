from .simple_dataset_builder import SimpleDatasetBuilder
from .bias_dataset_builder import BiasDatasetBuilder

__all__ = ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
