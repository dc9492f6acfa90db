"""Scanners turn a source text into a scan result; tracers execute it under a trace hook."""

from abc import ABC, abstractmethod
from typing import Any, Dict, Optional

from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult


class AbstractCodeScanner(ABC):
    @abstractmethod
    def scan_code(
        self,
        code_str: str,
        scan_globals: Optional[Dict[str, Any]] = None,
        scan_locals: Optional[Dict[str, Any]] = None,
    ) -> AbstractCodeScannerResult:
        """Run the text as the user wrote it (a file or a notebook cell) as `__main__` and return a new result."""


class AbstractCodeTracer(ABC):
    @abstractmethod
    def scan(
        self,
        cmd: str,
        scan_globals: Optional[Dict[str, object]] = None,
        scan_locals: Optional[Dict[str, object]] = None,
    ) -> AbstractCodeScannerResult:
        """Execute the prepared text under the trace hook and return a new result."""
