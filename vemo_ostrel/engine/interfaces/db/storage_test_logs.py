"""The store of test logs, and the grammar of the filters its `get` accepts."""

from abc import ABCMeta, abstractmethod
from typing import TYPE_CHECKING, Any, Collection, List, Mapping, Tuple, Union

if TYPE_CHECKING:
    from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult

FILTER_OPERATORS = ("eq", "ge", "gt", "le", "lt", "between", "in")


def parse_log_filters(filters: Mapping[str, Any], columns: Collection[str]) -> List[Tuple[str, str, Any]]:
    """Split `get` keywords into (column, operator, operand), in the keywords' order.

    A keyword is a column name (equality) or a column name, an underscore and an operator word.
    The whole name is tried first, so a column whose name ends in an operator word stays a column.
    """
    parsed = []
    for keyword, operand in filters.items():
        if keyword in columns:
            parsed.append((keyword, "eq", operand))
            continue
        column, _, operator = keyword.rpartition("_")
        if operator not in FILTER_OPERATORS or column not in columns:
            raise TypeError(f"get() got unexpected keyword argument '{keyword}'")
        parsed.append((column, operator, operand))
    return parsed


class StorageTestLogs(metaclass=ABCMeta):
    @abstractmethod
    def store(self, test_results: Union["EntityTestResult", List["EntityTestResult"]]) -> None:
        """Write each result as one test-log row and commit before returning."""

    @abstractmethod
    def get(self, *args, **kwargs) -> List[Any]:
        """The stored logs that match every keyword filter (see `parse_log_filters`); all of them without filters."""
