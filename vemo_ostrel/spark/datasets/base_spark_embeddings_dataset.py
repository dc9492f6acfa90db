"""Spark implementation of AbstractEmbeddingsDataset class."""

from typing import Optional

from pyspark.ml.feature import VectorAssembler
from pyspark.ml.linalg import DenseVector
from pyspark.sql import DataFrame
from pyspark.sql import functions as F

from vemo_ostrel.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset, EmbeddingsDatasetBackend
from vemo_ostrel.spark.datasets.utils import hash_df, quote_name

__all__ = ["SparkEmbeddingsDataset"]

EMBEDDING_COLUMN = "embedding"
DEFAULT_NAME = "anonymous"


class SparkEmbeddingsDataset(AbstractEmbeddingsDataset[DataFrame, DenseVector]):
    def __init__(self, embeddings: DataFrame, name: Optional[str] = None, item_col: str = "item_id"):
        self._item_id = item_col
        self.__dataset_name = DEFAULT_NAME if name is None else name
        inputs = [column for column in embeddings.columns if column != item_col]
        assembler = VectorAssembler(inputCols=inputs, outputCol=EMBEDDING_COLUMN)
        self.data = assembler.transform(embeddings).select(F.col(quote_name(self._item_id)), F.col(EMBEDDING_COLUMN))

    @property
    def backend(self) -> EmbeddingsDatasetBackend:
        """Get the data processing backend."""
        return EmbeddingsDatasetBackend.SPARK

    @property
    def checksum(self) -> str:
        """Provides checksum for the dataset."""
        return str(hash_df(self.data))

    @property
    def id(self) -> str:
        return "dataset_" + self.checksum[:8]

    @property
    def item_identifier(self) -> str:
        return self._item_id

    @property
    def name(self) -> str:
        return self.__dataset_name

    @property
    def items(self) -> DataFrame:
        return self.data.select(F.col(quote_name(self.item_identifier)))

    @property
    def number_of_items(self) -> int:
        return self.items.count()

    @property
    def embedding_values(self) -> DataFrame:
        return self.data

    def embedding_values_for(self, item_id: int) -> DenseVector:
        # The identifier is compared as a value, never read as an expression.
        row = self.data.filter(F.col(quote_name(self._item_id)) == F.lit(item_id)).select(EMBEDDING_COLUMN).first()
        if row is None:
            raise ValueError(f'No item with id "{item_id}" in the dataset.')
        return row[0]
