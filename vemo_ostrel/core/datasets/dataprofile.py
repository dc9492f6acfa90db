"""Profiles of a dataset and of its features."""

from dataclasses import dataclass, field
from enum import Enum
from typing import List, Optional

import numpy as np


class FeatureType(Enum):
    # The values are stored in the library database: never renumber them.
    Categorical = 1
    Continuous = 2
    ID = 3
    Date = 4


class DatasetType(Enum):
    Base = 1
    Comparison = 2


@dataclass(frozen=True)
class FeatureDataProfile:
    """Profile of one feature, optionally under a group condition.

    Identity is the pair (feature, condition): the statistics take no part in
    equality or hashing, so a profile and its pair are the same mapping key.
    """

    feature: str
    type: FeatureType = FeatureType.Continuous
    distinct_values: int = 0
    minimum: float = np.nan
    maximum: float = np.nan
    missing_values: int = 0
    missing_values_percentage: float = 0.0
    condition: Optional[str] = None

    def __post_init__(self):
        if self.feature.strip() == "":
            raise ValueError("The feature data profile must have a non-empty feature name")

    def __eq__(self, other: object) -> bool:
        # A tuple declines to compare with a profile, so two profiles end up
        # comparing their pairs through the reflected call.
        return (self.feature, self.condition) == other

    def __hash__(self) -> int:
        return hash((self.feature, self.condition))


@dataclass
class DataProfile:
    """Profile of a dataset: at most one feature profile per (feature, condition)."""

    name: str
    type: DatasetType = DatasetType.Base
    hash: str = ""
    feature_profiles: List[FeatureDataProfile] = field(default_factory=list)

    def add_feature_profile(self, afeature_profile: FeatureDataProfile) -> None:
        for profile in self.feature_profiles:
            if profile is afeature_profile or profile == afeature_profile:
                raise ValueError(f'A profile for "{afeature_profile.feature}" already exists.')
        self.feature_profiles.append(afeature_profile)
