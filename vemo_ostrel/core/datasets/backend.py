"""Tag of the data-frame library that holds a tabular dataset."""

from enum import Enum


class DataBackend(Enum):
    """Data-frame library behind a tabular dataset."""

    PANDAS = 0
    SPARK = 1
