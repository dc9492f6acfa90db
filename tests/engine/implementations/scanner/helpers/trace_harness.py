"""A small `sys.settrace` harness: run a snippet with the capture functions wired to trace events.

call event of user code   -> frame registry, function stack, call capture
line event of user code   -> function stack, names pass, unstructured pass
return into user code     -> the values a scanner hands on, return capture per value

`trace_snippet` returns the scan result store. It stands in for the scanner in tests and serves
as the common driver of differential tests of other capture paths.
"""
from __future__ import annotations

import collections.abc
import sys
import sysconfig
import textwrap
import threading
from pathlib import Path
from types import FrameType
from typing import Any, Optional

from vemo_ostrel.engine.entities.scanner import (
    AbstractDataState,
    AgentStateFactory,
    ClassifierProtocol,
    DataStateFactory,
    FunctionMapping,
    StateFactory,
    UnstructuredState,
)
from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers import capture_utils as cu
from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vemo_ostrel.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult
from vemo_ostrel.engine.interfaces.scanner.scan_results import exception_to_json


def library_paths() -> set[str]:
    """The interpreter's and the installed packages' folders, and this harness itself."""
    paths = {sysconfig.get_paths()[key] for key in ("stdlib", "platstdlib", "purelib", "platlib")}
    paths.add(FrameUtils.canonic(__file__))
    return {FrameUtils.canonic(p) for p in paths}


class TraceSession:
    """The collaborators of one scan, wired as the scanner wires them."""

    def __init__(self, source: str, filename: str, guarded: bool = True) -> None:
        self.source = source
        self.filename = filename
        self.guarded = guarded
        self.parsers = ParserRegistry()
        self.user_code = UserCodeRegistry(skip_module_paths=library_paths())
        self.user_functions = UserFunctionRegistry()
        self.loop_vars = LoopVarRegistry()
        self.frames = FrameRegistry()
        self.builder = FrameStackBuilder(
            parsers=self.parsers, user_functions=self.user_functions, frame_registry=self.frames
        )
        data_types = tuple(DataStateFactory.registered_types())
        agent_types = tuple(AgentStateFactory.registered_types())
        self.types_to_capture = data_types + agent_types + (ClassifierProtocol,)
        self.state_factory = StateFactory(data_types=data_types, agent_types=agent_types)
        self.return_tuple_var = cu.make_return_tuple_var()
        parser = AstParser(source)
        self.parsers[FrameUtils.canonic(filename)] = parser
        self.store = CodeScannerResult()
        self.store.imports = parser.get_imports()
        self.globals: dict[str, Any] = {}

    # -- events ---------------------------------------------------------------------------------

    def tracer(self, frame: FrameType, event: str, arg: Any):
        if self.guarded:
            # the steps around the captures (stacks, parsers, value selection) are guarded too
            cu.run_guarded(self.store, frame, self.dispatch, frame=frame, event=event, arg=arg)
        else:
            self.dispatch(frame, event, arg)
        return self.tracer

    def dispatch(self, frame: FrameType, event: str, arg: Any) -> None:
        if event == "call":
            if self.user_code.is_user_code(frame):
                self.trace_call(frame, dict(frame.f_locals))
            else:
                frame.f_trace_lines = False
        elif event == "return":
            caller = FrameUtils.get_back_frame(frame, None)
            if caller is not None and self.user_code.is_user_code(caller):
                self.trace_return(frame, caller, arg)
        elif event == "line":
            if self.user_code.is_user_code(frame):
                self.trace_line(frame, list(frame.f_locals.items()))

    def trace_call(self, frame: FrameType, locals_snapshot: dict[str, Any]) -> None:
        if FrameUtils.is_fresh_call(frame):
            self.frames.add(frame)
        caller = FrameUtils.get_back_frame(frame, None)
        parser = self.parsers.get(frame)
        if caller is not None and parser is not None:
            caller_parser = self.parsers.get(caller)
            caller_node = caller_parser.line_mappings.get(caller.f_lineno) if caller_parser else None
            node = parser.line_mappings.get(frame.f_lineno)
            if caller_node is not None and node is not None:
                parser.parse_user_function(node, caller_node)
        capture = cu.guarded_capture_from_call if self.guarded else cu.capture_from_call
        capture(
            frame=frame, parser_registry=self.parsers, func_stack=self.builder.create_func_stack(frame),
            scan_results=self.store, locals_snapshot=locals_snapshot,
        )

    def trace_line(self, frame: FrameType, locals_items: list[tuple[str, Any]]) -> None:
        args = dict(
            frame=frame,
            locals_items=locals_items,
            func_stack=self.builder.create_func_stack(frame),
            capture_config=cu.CaptureConfig(
                scan_results=self.store,
                parser_registry=self.parsers,
                user_function_registry=self.user_functions,
                loop_var_registry=self.loop_vars,
                types_to_capture=self.types_to_capture,
            ),
        )
        if self.guarded:
            cu.guarded_capture_line(**args)
        else:
            cu.capture_local_variable_names(**args)
            cu.capture_unstructured_local_variables(**args)

    def _substitute_receiver(self, frame: FrameType, value: Any) -> Any:
        """A method that returns nothing hands over the object it changed or built."""
        if value is not None:
            return value
        frame_locals = frame.f_locals
        receiver = frame_locals.get("self")
        if isinstance(receiver, self.types_to_capture):
            return receiver
        kwargs = frame_locals.get("kwargs")
        if kwargs and isinstance(kwargs, dict) and isinstance(kwargs.get("self"), self.types_to_capture):
            return kwargs["self"]
        return None

    def _capture_return(self, frame: FrameType, caller: FrameType, value: Any, mapping: FunctionMapping) -> None:
        capture = cu.guarded_capture_from_return if self.guarded else cu.capture_from_return
        capture(
            frames=cu.CallerCalledFrameConfig(caller_frame=caller, called_frame=frame),
            return_value=value,
            function_mapping=mapping,
            return_capture_config=cu.ReturnCaptureConfig(
                scan_results=self.store,
                parser_registry=self.parsers,
                user_function_registry=self.user_functions,
                user_code_registry=self.user_code,
                frame_stack_builder=self.builder,
                state_factory=self.state_factory,
                return_tuple_var=self.return_tuple_var,
            ),
        )

    def trace_return(self, frame: FrameType, caller: FrameType, return_value: Any) -> None:
        pending = [self._substitute_receiver(frame, return_value)]
        mapping = FunctionMapping()
        expanded: set[int] = set()  # a container that holds itself is walked once
        while pending:
            value = pending.pop()
            if isinstance(value, self.types_to_capture):
                self._capture_return(frame, caller, value, mapping)
                continue
            if value is None:
                continue
            parser = self.parsers.get_or_create(caller)
            node = parser.line_mappings.get(caller.f_lineno)
            if node is not None:
                scope = parser.scope_mappings.get(caller.f_lineno)
                infos = parser.scope_line_object_mappings(scope).get(caller.f_lineno, set()) if scope else set()
                return_names = cu.parse_node_info(node)[1]
                if {info.local_name for info in infos} & set(return_names):
                    self._capture_return(frame, caller, value, mapping)
            if isinstance(value, (map, str, collections.abc.Generator)):
                continue
            if isinstance(value, (collections.abc.Sequence, set)) and id(value) not in expanded:
                expanded.add(id(value))
                try:
                    pending.extend(value)
                except TypeError:
                    pass

    # -- the run --------------------------------------------------------------------------------

    def run(self, run_globals: Optional[dict[str, Any]] = None) -> None:
        code = compile(self.source, self.filename, "exec")
        scope = {"__name__": "__main__", "__file__": self.filename}
        scope.update(run_globals or {})
        self.globals = scope
        failure = None
        sys.settrace(self.tracer)
        threading.settrace(self.tracer)
        try:
            exec(code, scope)
        except Exception as error:  # the user's own failure
            failure = error
        finally:
            sys.settrace(None)
            threading.settrace(None)
        if failure is not None:
            # described once the hook is off: the description runs code that must not be traced
            self.store.scan_errors = exception_to_json(failure, self.user_code.is_user_code)

    def finish(self) -> None:
        """The end-of-scan passes, in the scanner's order."""
        for state in self.store.values:
            if isinstance(state, (AbstractDataState, UnstructuredState)):
                state.remove_nameless_parent_states()
        self.store.remove_nameless_states()
        self.store.remove_invalid_modelstates()
        self.store.clean_up_loop_vars(self.loop_vars.get_all())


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
