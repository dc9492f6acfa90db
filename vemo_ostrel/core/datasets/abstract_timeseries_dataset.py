"""Abstract dataset definition for time-series dataset class."""

from abc import ABC, abstractmethod
from typing import Generic, TypeVar

V = TypeVar("V")


class AbstractTimeseriesDataset(ABC, Generic[V]):
    """Abstract series dataset of generic type T.

    Key assumptions (from the table):
        - This dataset is univariate.
        - Most tasks (STL, ACF/PACF, stationarity checks, etc.) require one dataset.
        - Some tasks (drift detection) require comparing two datasets (e.g., old vs. new).
        - Data is stored in a simple structure (e.g., a list of numeric values).

    Attributes:
        _data: the time series.
        _name: a friendly name for the dataset.
        _id: a unique identifier.
        _overall_checksum: a checksum for verifying data integrity.
    """

    @property
    @abstractmethod
    def data(self) -> V:
        """The raw univariate time series data (e.g., a list of floats)."""

    @property
    @abstractmethod
    def predictions(self) -> V:
        """The predictions of your model from the given 'data'."""

    @property
    @abstractmethod
    def overall_checksum(self) -> str:
        """A string checksum for verifying the integrity of the entire dataset."""

    @property
    @abstractmethod
    def id(self) -> str:
        """A unique identifier for this dataset (often derived from the checksum)."""

    @property
    @abstractmethod
    def name(self) -> str:
        """A name for this dataset implementation."""
