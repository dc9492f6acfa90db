"""The engine's code scanner: prepares a script or notebook cell and scans it as `__main__`."""
from __future__ import annotations

import io
import os
import site
import sysconfig
import threading
import tokenize
from typing import Any, Optional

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

# The installation does not change while a process runs: its files are listed once per process.
_installed_files: dict[frozenset[str], tuple[str, ...]] = {}
_installed_files_lock = threading.Lock()


def _python_files_below(directories: frozenset[str]) -> tuple[str, ...]:
    with _installed_files_lock:
        cached = _installed_files.get(directories)
        if cached is not None:
            return cached
        found: dict[str, None] = {}
        for directory in _outermost(directories):
            _add_python_files(directory, found)
        result = tuple(found)
        _installed_files[directories] = result
        return result


def _outermost(directories: frozenset[str]) -> list[str]:
    """The directories that no other one holds: the site-packages folder lies inside the
    installation's data and library folders, and one walk of it is enough. A folder reached through
    a symbolic link keeps its own walk, since a walk does not follow links."""
    tops = sorted({os.path.abspath(directory) for directory in directories})
    kept: list[str] = []
    for top in tops:
        holder = next((k for k in kept if top.startswith(k.rstrip("/") + "/")), None)
        if holder is not None and os.path.realpath(top) == os.path.join(
            os.path.realpath(holder), os.path.relpath(top, holder)
        ):
            continue
        kept.append(top)
    return kept


def _add_python_files(directory: str, found: dict[str, None]) -> None:
    """The ".py" files below `directory` as `os.walk` finds them (links to folders are not followed,
    unreadable folders are passed over), with a third of its per-entry work."""
    stack = [directory]
    while stack:
        folder = stack.pop()
        try:
            entries = os.scandir(folder)
        except OSError:
            continue
        with entries:
            for entry in entries:
                try:
                    is_folder = entry.is_dir()
                except OSError:
                    is_folder = False
                if is_folder:
                    if not entry.is_symlink():
                        stack.append(entry.path)
                elif entry.name.endswith(".py"):
                    found[os.path.abspath(entry.path)] = None


def _statement_starts(lines: list[str], index: int) -> bool:
    """Whether line `index` starts a new statement: not inside a string, brackets or a continued line."""
    head = "".join(lines[:index])
    try:
        for _ in tokenize.generate_tokens(io.StringIO(head).readline):
            pass
    except tokenize.TokenError:
        # "EOF in multi-line string/statement": the line continues what came before
        return False
    except (SyntaxError, ValueError):
        return True
    return True


def neutralise_magics(code_str: str) -> str:
    """Turn notebook line magics ("%...") and shell escapes ("!...") into comments.

    A line at column 0 becomes "#" plus the line; an indented one keeps its block valid with a
    `pass` in front of the comment. Lines inside string literals or continuing a statement
    (a "%" operator on a wrapped line) stay as they are. Line numbers never change.
    """
    lines = code_str.splitlines(keepends=True)
    for index, line in enumerate(lines):
        stripped = line.lstrip(" \t")
        if not stripped.startswith(("%", "!")) or not _statement_starts(lines, index):
            continue
        indent = line[: len(line) - len(stripped)]
        lines[index] = f"#{line}" if not indent else f"{indent}pass  #{stripped}"
    return "".join(lines)


class DebuggerCodeScanner(AbstractCodeScanner):
    def __init__(self, telemetry: Any = None) -> None:
        self.MODULE_PATHS_TO_SKIP: set[str] = set(site.getsitepackages())
        self.MODULE_PATHS_TO_SKIP.add(site.getusersitepackages())
        for name in sysconfig.get_path_names():
            self.MODULE_PATHS_TO_SKIP.add(sysconfig.get_path(name))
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
        code_str = neutralise_magics(code_str) + " \npass"
        if scan_globals is None:
            scan_globals = {"__name__": "__main__"}
        elif "__name__" not in scan_globals:
            scan_globals["__name__"] = "__main__"
        result = self.tracer_scanner.scan(cmd=code_str, scan_globals=scan_globals, scan_locals=scan_locals)
        if self.telemetry:
            self.telemetry.event(event_type="scan", label="")
        return result

    def populate_user_code_cache(self) -> None:
        for path in _python_files_below(frozenset(self.MODULE_PATHS_TO_SKIP)):
            self.user_code_cache[path] = False
        for name in GENERATED_CODE_FILES:
            self.user_code_cache[name] = False
