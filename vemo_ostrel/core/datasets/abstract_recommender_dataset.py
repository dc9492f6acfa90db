"""Abstract dataset definitions for recommender dataset class."""

from abc import ABC, abstractmethod
from enum import Enum
from typing import Dict, Generic, TypeVar

T = TypeVar("T")
S = TypeVar("S")


class RecommenderDataSegment(Enum):
    """Enumeration for different recommender segments."""

    RECOMMENDATIONS = 0  # Dataset segment for recommendations.
    ENGAGEMENT = 1  # Dataset segment for engagement.
    METADATA = 2  # Dataset segment for metadata.


class RecommenderDatasetBackend(Enum):
    """Enumeration for different data processing backends."""

    PANDAS = 0  # Backend for Pandas-based datasets.
    SPARK = 1  # Backend for Spark-based datasets.
    POLARS = 2  # Backend for Polars-based datasets.


class AbstractRecommenderDataset(ABC, Generic[T, S]):
    """Abstract base class for recommender system datasets.

    Type parameters:
        T: A two-dimensional data type (e.g., DataFrame).
        S: A one-dimensional data type (e.g., Series, List).
    """

    @property
    @abstractmethod
    def backend(self) -> RecommenderDatasetBackend:
        """Specifies the data processing backend."""

    @property
    @abstractmethod
    def overall_checksum(self) -> str:
        """Provides an overall checksum for the entire dataset."""

    @property
    @abstractmethod
    def checksum(self) -> Dict[RecommenderDataSegment, str]:
        """Provides checksums for individual parts of the dataset."""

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
    def user_identifier(self) -> str:
        """Identifier for user entities (e.g., user IDs)."""

    @property
    @abstractmethod
    def item_identifier(self) -> str:
        """Identifier for item entities (e.g., item or movie IDs)."""

    @property
    @abstractmethod
    def users(self) -> S:
        """Collection of entities that can interact with the targets (e.g., users)."""

    @property
    @abstractmethod
    def items(self) -> S:
        """Collection of entities we can recommend (e.g., movies or products)."""

    @property
    @abstractmethod
    def number_of_users(self) -> int:
        """The total number of users in the dataset."""

    @property
    @abstractmethod
    def item_metadata_dimensions(self) -> S:
        """Metadata dimensions for the dataset."""

    @property
    @abstractmethod
    def number_of_items(self) -> int:
        """The total number of items in the dataset."""

    @property
    @abstractmethod
    def recommendation_scores(self) -> T:
        """Recomender score data (e.g., a matrix of scores)."""

    @abstractmethod
    def recommendation_scores_for(self, user: str) -> T:
        """Retrieve the recommendation scores for a specified user."""

    @property
    @abstractmethod
    def engagement_scores(self) -> T:
        """Observed (actual) user engagement with items (i.e. ground truth)."""

    @abstractmethod
    def engagement_scores_for(self, user: str) -> T:
        """Retrieve engagement scores for a specified user."""

    @property
    @abstractmethod
    def item_metadata(self) -> T:
        """Metadata associated with the dataset."""

    @abstractmethod
    def item_metadata_for(self, item: str) -> S:
        """Retrieve item metadata for a specified item."""
