"""Abstract dataset definitions for embeddings dataset class."""

from abc import ABC, abstractmethod
from enum import Enum
from typing import Generic, TypeVar

T = TypeVar("T")
V = TypeVar("V")


class EmbeddingsDatasetBackend(Enum):
    """Enumeration for different data processing backends."""

    PANDAS = 0  # Backend for Pandas-based datasets.
    SPARK = 1  # Backend for Spark-based datasets.
    POLARS = 2  # Backend for Polars-based datasets.


class AbstractEmbeddingsDataset(ABC, Generic[T, V]):
    """Abstract base class for embeddings datasets: items, each with one embedding vector.

    Type parameters:
        T: the two-dimensional table type of `items` and `embedding_values`.
        V: the type of one item's embedding vector.
    """

    @property
    @abstractmethod
    def backend(self) -> EmbeddingsDatasetBackend:
        """Specifies the data processing backend."""

    @property
    @abstractmethod
    def checksum(self) -> str:
        """A checksum of the dataset's content."""

    @property
    @abstractmethod
    def id(self) -> str:
        """A unique identifier for the dataset."""

    @property
    @abstractmethod
    def name(self) -> str:
        """The name of the dataset."""

    @property
    @abstractmethod
    def item_identifier(self) -> str:
        """Name of the column that holds the item ids."""

    @property
    @abstractmethod
    def items(self) -> T:
        """The items that have embeddings."""

    @property
    @abstractmethod
    def number_of_items(self) -> int:
        """The total number of items in the dataset."""

    @property
    @abstractmethod
    def embedding_values(self) -> T:
        """Every item with its vector: the item-identifier column and one column of vectors."""

    @abstractmethod
    def embedding_values_for(self, item_id: int) -> V:
        """The embedding vector of the item `item_id`; ValueError when there is no such item."""
