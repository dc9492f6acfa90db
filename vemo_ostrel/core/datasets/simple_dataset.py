"""The simple tabular dataset interface."""

from typing import TypeVar

from .abstract_dataset import AbstractDataset

T = TypeVar("T")
S = TypeVar("S")


class SimpleDataset(AbstractDataset[T, S]):
    """Abstract simple dataset class"""
