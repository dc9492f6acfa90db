"""The engine's code scanner: prepares a script or notebook cell and scans it as `__main__`."""
from __future__ import annotations

from typing import Any, Optional

from vemo_ostrel.engine.implementations.scanner.helpers.installed_files import (
    installation_folders,
    python_files_below,
)
from vemo_ostrel.engine.implementations.scanner.helpers.script_text import (  # noqa: F401
    neutralise_magics,
    scan_source,
)
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult
from vemo_ostrel.engine.implementations.scanner.sys_monitoring_scanner import (  # noqa: F401
    MonitoringScannerImplementation,
)
from vemo_ostrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation
from vemo_ostrel.engine.interfaces.scanner.code_scanner import AbstractCodeScanner

GENERATED_CODE_FILES = (
    "<frozen importlib._bootstrap>",
    "<frozen importlib._bootstrap_external>",
    "<frozen zipimport>",
    "<frozen abc>",
    "<attrs generated methods jsonschema._types.TypeChecker>",
)


class DebuggerCodeScanner(AbstractCodeScanner):
    def __init__(self, telemetry: Any = None) -> None:
        self.MODULE_PATHS_TO_SKIP: set[str] = installation_folders()
        self.user_code_cache: dict[str, bool] = {}
        self.populate_user_code_cache()
        self.tracer_scanner = TracerScannerImplementation(
            skip_module_paths=self.MODULE_PATHS_TO_SKIP, user_code_cache=self.user_code_cache
        )
        self.telemetry = telemetry

    def scan_code(
        self,
        code_str: str,
        scan_globals: Optional[dict[str, Any]] = None,
        scan_locals: Optional[dict[str, Any]] = None,
    ) -> CodeScannerResult:
        code_str = scan_source(code_str)
        if scan_globals is None:
            scan_globals = {"__name__": "__main__"}
        elif "__name__" not in scan_globals:
            scan_globals["__name__"] = "__main__"
        result = self.tracer_scanner.scan(cmd=code_str, scan_globals=scan_globals, scan_locals=scan_locals)
        if self.telemetry:
            self.telemetry.event(event_type="scan", label="")
        return result

    def populate_user_code_cache(self) -> None:
        for path in python_files_below(frozenset(self.MODULE_PATHS_TO_SKIP)):
            self.user_code_cache[path] = False
        for name in GENERATED_CODE_FILES:
            self.user_code_cache[name] = False
