"""Test runners: execute one test configuration against the states of a scan."""

from abc import ABCMeta, abstractmethod
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult
    from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest
    from vemo_ostrel.engine.interfaces.db.storage_test_logs import StorageTestLogs


class AbstractRunner(metaclass=ABCMeta):
    @abstractmethod
    def run(self) -> "EntityTestResult":
        """Run the test and return its result."""


# Deliberately not derived from AbstractRunner: the two contracts are independent.
class ContextAwareAbstractRunner(metaclass=ABCMeta):
    @abstractmethod
    def run(
        self,
        test_config: "EntityTest",
        line_no: Optional[int] = None,
        logs_storage: Optional["StorageTestLogs"] = None,
    ) -> "EntityTestResult":
        """Run `test_config` on the scan this runner was built with; hand the result, once, to `logs_storage.store`."""
