"""Walks a root-cause configuration's graph of tests."""

from abc import ABCMeta, abstractmethod
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from vemo_ostrel.engine.entities.rca_config.rca_config import RCAConfig, VemoTestContext
    from vemo_ostrel.engine.entities.results.rca_result import RCAResults
    from vemo_ostrel.engine.interfaces.db.storage_test_logs import StorageTestLogs
    from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult


class AbstractRCARunner(metaclass=ABCMeta):
    # Called on the runner type: a runner carries no state of its own between analyses.
    @staticmethod
    @abstractmethod
    def run(
        rca_config: "RCAConfig",
        test_context: "VemoTestContext",
        code_scanner_result: "AbstractCodeScannerResult",
        logs_storage: Optional["StorageTestLogs"] = None,
    ) -> "RCAResults":
        """Run every test the analysis reaches from the context's entry point."""
