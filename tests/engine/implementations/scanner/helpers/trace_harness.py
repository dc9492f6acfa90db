"""A small `sys.settrace` harness: run a snippet with the scanner's own per-event entry points
wired to trace events.

The hook hands every event to the tracer scanner's dispatch (call, line and return handling,
model hooks, guarded captures); the harness only sets up the scan around it: the snippet's
parser under its own file name, the library folders that are not user code, and a hook of its
own, so differential tests can feed one run's events to several scanners.

`trace_snippet` returns the scan result store.
"""
from __future__ import annotations

import functools
import sys
import sysconfig
import textwrap
import threading
from pathlib import Path
from types import CodeType, FrameType
from typing import Any, Optional

from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vemo_ostrel.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult
from vemo_ostrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation, code_tree
from vemo_ostrel.engine.interfaces.scanner.scan_results import exception_to_json


def library_paths() -> set[str]:
    """The interpreter's and the installed packages' folders, and this harness itself."""
    paths = {sysconfig.get_paths()[key] for key in ("stdlib", "platstdlib", "purelib", "platlib")}
    paths.add(FrameUtils.canonic(__file__))
    return {FrameUtils.canonic(p) for p in paths}


@functools.cache
def _compiled(source: str, filename: str) -> CodeType:
    """One code object per snippet: sessions fed the events of one run judge its frames alike."""
    return compile(source, filename, "exec")


class _RaisingStore(CodeScannerResult):
    """An unguarded session's store: a scanner error is raised where it would be recorded."""

    def add_scanner_error(self, error: Exception, filename: Optional[str], line: Optional[int]) -> None:
        raise error


class _SnippetScanner(TracerScannerImplementation):
    """The tracer scanner for one snippet; unguarded, its own errors reach the snippet's code."""

    def __init__(self, guarded: bool, filename: str) -> None:
        # The snippet is the user's script wherever the checkout lies, a temporary folder included.
        script = {} if filename == FrameConstants.STRING_MARKER else {FrameUtils.canonic(filename): True}
        super().__init__(skip_module_paths=library_paths(), user_code_cache=script)
        self.guarded = guarded

    def use_script(self, code: CodeType) -> None:
        """Take `code` as the scanned script (what `run` does before it installs its hook)."""
        self._script_codes = code_tree(code)
        self._code_decisions = {}

    def _scanner_error(self, exc: Exception, frame: FrameType, store: Any = None) -> None:
        if not self.guarded:
            raise exc
        super()._scanner_error(exc, frame, store)


class TraceSession:
    """One scan of a snippet by the tracer scanner, driven by this harness's hook."""

    def __init__(self, source: str, filename: str, guarded: bool = True) -> None:
        self.source = source
        self.filename = filename
        self.guarded = guarded
        self.scanner = _SnippetScanner(guarded, filename)
        self.code = _compiled(source, filename)
        self.scanner.use_script(self.code)
        parser = AstParser(source)
        self.scanner.parser_registry[FrameUtils.canonic(filename)] = parser
        self.store = CodeScannerResult() if guarded else _RaisingStore()
        self.store.imports = parser.get_imports()
        self.scanner.scan_results = self.store
        self.globals: dict[str, Any] = {}

    @property
    def parsers(self) -> ParserRegistry:
        return self.scanner.parser_registry

    @parsers.setter
    def parsers(self, registry: ParserRegistry) -> None:
        self.scanner.parser_registry = registry

    @property
    def builder(self) -> FrameStackBuilder:
        return self.scanner.frame_stack_builder

    def tracer(self, frame: FrameType, event: str, arg: Any):
        self.scanner.tracer(frame, event, arg)
        return self.tracer

    # -- the run --------------------------------------------------------------------------------

    def run(self, run_globals: Optional[dict[str, Any]] = None) -> None:
        scope = {"__name__": "__main__", "__file__": self.filename}
        scope.update(run_globals or {})
        self.globals = scope
        failure = None
        sys.settrace(self.tracer)
        threading.settrace(self.tracer)
        try:
            exec(self.code, scope)
        except Exception as error:  # the user's own failure
            failure = error
        finally:
            sys.settrace(None)
            threading.settrace(None)
        if failure is not None:
            # described once the hook is off: the description runs code that must not be traced
            self.store.scan_errors = exception_to_json(failure, self.scanner.is_user_frame)

    def finish(self) -> None:
        """The end-of-scan passes, in the scanner's order."""
        self.scanner.remove_nameless_states()
        self.store.remove_invalid_modelstates()
        self.store.clean_up_loop_vars(self.scanner.loop_registry.get_all())


def _source_of(path_or_source: str | Path) -> tuple[str, str]:
    if isinstance(path_or_source, Path) or (
        isinstance(path_or_source, str) and "\n" not in path_or_source and path_or_source.endswith(".py")
    ):
        path = Path(path_or_source).absolute()
        return path.read_text(), str(path)
    return textwrap.dedent(path_or_source), FrameConstants.STRING_MARKER


def trace_session(
    path_or_source: str | Path,
    *,
    run_globals: Optional[dict[str, Any]] = None,
    guarded: bool = True,
    finish: bool = True,
) -> TraceSession:
    """Trace a snippet (a file path or source text) and return the session with its store."""
    source, filename = _source_of(path_or_source)
    session = TraceSession(source, filename, guarded=guarded)
    session.run(run_globals)
    if finish:
        session.finish()
    return session


def trace_snippet(path_or_source: str | Path, **options: Any) -> CodeScannerResult:
    """Trace a snippet and return its scan result store (pruned as after a scan unless
    `finish=False`); the options are those of `trace_session`."""
    return trace_session(path_or_source, **options).store
