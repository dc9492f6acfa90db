"""The contract of a built-in test: one that runs directly on a captured data state."""

from abc import ABCMeta, abstractmethod
from typing import TYPE_CHECKING, Optional, Tuple

if TYPE_CHECKING:
    import pandas as pd

# Segments (may be None), issues, issue summary.
TestResultTriple = Tuple[Optional["pd.DataFrame"], "pd.DataFrame", "pd.DataFrame"]


class VemoV2Test(metaclass=ABCMeta):
    # The key in the table of built-in tests, and so the alias a test configuration selects it by.
    name: str

    @abstractmethod
    def __call__(self, *args, **kwargs) -> TestResultTriple:
        """Run on the keyword `dataset` (a data state) with the test's own parameters; keep nothing in the instance."""
