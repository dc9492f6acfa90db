"""Decides whether a finished test deserves a root-cause analysis."""

from abc import ABCMeta, abstractmethod
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from vemo_ostrel.engine.entities.rca_config.rca_config import RCAConfig
    from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult


class AbstractRCARecommender(metaclass=ABCMeta):
    @abstractmethod
    def recommend(self, test_config: "EntityTestResult") -> Optional["RCAConfig"]:
        """The root-cause configuration to run for this finished test (a result, despite the name), or None."""
