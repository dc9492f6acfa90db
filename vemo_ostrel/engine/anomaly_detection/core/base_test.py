"""Base of the statistical anomaly and regularity tests."""

from abc import ABC, abstractmethod
from typing import Any, Dict, List

import pandas as pd

_TEST_TYPES = ("anomaly", "regularity")


class BaseTest(ABC):
    """A test made with a test type, choosing its columns and returning results per column.

    ``run_test`` maps each relevant column to a record. Every record has "test", "test_type",
    "lower_bound" and "upper_bound"; anomaly tests add "outlier_indices", "outlier_values" and
    "outlier_count", regularity tests add "pattern_detected" and "occurence". Implementations
    keep their display name in ``_test_name`` and may add keys of their own.
    """

    def __init__(self, test_type: str):
        if test_type not in _TEST_TYPES:
            raise ValueError("test_type must be either 'anomaly' or 'regularity'")
        self.test_type = test_type

    @abstractmethod
    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        """Run the test on ``data`` and return a record per relevant column."""

    @abstractmethod
    def get_relevant_columns(self, data: pd.DataFrame) -> List[str]:
        """Names of the columns of ``data`` that the test applies to."""
