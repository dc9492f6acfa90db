"""Runs a script under the trace hook and records what it makes as states of one scan result."""
from __future__ import annotations

import __future__
import asyncio
import io
import logging
import signal
import sys
import threading
from collections.abc import Generator, Sequence
from contextvars import ContextVar
from types import CodeType, FrameType
from typing import Any, Callable, Optional

from vemo_ostrel import _native
from vemo_ostrel.engine.entities.scanner import (
    AbstractDataState,
    ClassifierProtocol,
    FunctionMapping,
    StateFactory,
    UnstructuredState,
)
from vemo_ostrel.engine.entities.scanner.state_factory import RegisteredTypes
from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers import capture_utils, tracer_switch
from vemo_ostrel.engine.implementations.scanner.helpers.astroid_utils import parse_node_info
from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vemo_ostrel.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vemo_ostrel.engine.implementations.scanner.model_handlers import (
    handle_model_evaluate,
    handle_model_fit,
    handle_model_predict,
)
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult
from vemo_ostrel.engine.interfaces.scanner.code_scanner import AbstractCodeTracer
from vemo_ostrel.engine.interfaces.scanner.scan_results import exception_to_json

logger = logging.getLogger(__name__)

TraceFunction = Callable[[FrameType, str, Any], Optional[Callable]]


class UnableToGetSourceError(Exception):
    """Custom exception for when source code cannot be retrieved for a given frame."""


def code_tree(code: CodeType) -> frozenset[CodeType]:
    """The code object and every code object nested in its constants (functions, classes,
    comprehensions): the code that belongs to one compiled module."""
    found: set[CodeType] = set()
    stack = [code]
    while stack:
        current = stack.pop()
        if current in found:
            continue
        found.add(current)
        stack.extend(const for const in current.co_consts if isinstance(const, CodeType))
    return frozenset(found)


def run_namespaces(scan_globals: Optional[dict], scan_locals: Optional[dict]) -> tuple[dict, dict]:
    """The namespaces a run executes in: the host's main module when none is given, and the
    globals serving as locals too when no locals are given."""
    if scan_globals is None:
        import __main__

        scan_globals = __main__.__dict__
    return scan_globals, scan_globals if scan_locals is None else scan_locals


def is_normal_exit(exc: SystemExit) -> bool:
    return exc.code is None or exc.code == 0


class _ScriptUserCode:
    """The scanner's user-code test where capture asks a registry: exec-generated "<string>"
    code is not the script there either."""

    def __init__(self, scanner: TracerScannerImplementation) -> None:
        self.is_user_code = scanner.is_user_frame


class _ScanBinding:
    """One scan's store and registries, taken by each trace event at its start: a thread that
    outlived its scan and is still inside a handler when the next scan starts goes on writing
    into its own scan's store, never into the next one's (waiting for such threads could hang
    on a user's thread). It offers what the C trace function reads of a scanner."""

    def __init__(self, scanner: TracerScannerImplementation) -> None:
        self.scanner = scanner
        self.scan_results = scanner.scan_results
        self.parser_registry = scanner.parser_registry
        self.user_functions = scanner.user_functions
        self.frame_use_registry = scanner.frame_use_registry
        self.frame_stack_builder = scanner.frame_stack_builder
        self.loop_registry = scanner.loop_registry
        # the registry's decisions that outlast a scan; they never concern "<string>" code, whose
        # decision depends on the run
        self._lasting_decisions = scanner.user_code_registry.code_cache
        self._code_decisions = scanner._code_decisions

    @property
    def types_to_capture(self) -> tuple[type, ...]:
        # read again by the C trace function whenever the script has imported modules
        self.scanner.refresh_capture_types()
        return self.scanner.types_to_capture

    def _guarded(self, where: FrameType, handler: Callable, /, *args: Any, **kwargs: Any) -> None:
        self.scanner._guarded_in(self, where, handler, *args, **kwargs)

    def on_call(self, frame: FrameType) -> None:
        self.scanner.on_call(frame, self)

    def on_line(self, frame: FrameType) -> None:
        self.scanner.on_line(frame, self)

    def on_return(self, frame: FrameType, return_value: Any) -> None:
        self.scanner.on_return(frame, return_value, self)


class _HostIsolation:
    """What a scanned script must not share with its host for the length of a run: the trace
    functions already installed, the standard streams, the running event loop and the SIGINT
    handler."""

    def __enter__(self) -> _HostIsolation:
        # a SIGINT while the script runs interrupts the script, whatever the host does with one
        self._sigint = None
        if threading.current_thread() is threading.main_thread():
            self._sigint = signal.getsignal(signal.SIGINT)
            if self._sigint is not None:
                signal.signal(signal.SIGINT, signal.default_int_handler)
        self._trace = sys.gettrace()
        self._thread_trace = threading.gettrace()
        self._stdin = sys.stdin
        # a script's input() must not wait on the host's terminal or protocol stream
        sys.stdin = io.StringIO("")
        # a script may replace its output streams; the host writes on with its own
        self._stdout, self._stderr = sys.stdout, sys.stderr
        # a script's own asyncio.run refuses to start inside a running loop
        self._loop = asyncio.events._get_running_loop()
        asyncio.events._set_running_loop(None)
        return self

    def __exit__(self, *exc_info: Any) -> None:
        sys.settrace(self._trace)
        threading.settrace(self._thread_trace)
        sys.stdin = self._stdin
        sys.stdout, sys.stderr = self._stdout, self._stderr
        asyncio.events._set_running_loop(self._loop)
        if self._sigint is not None:
            signal.signal(signal.SIGINT, self._sigint)


class TracerScannerImplementation(AbstractCodeTracer):
    def __init__(
        self,
        skip_module_paths: Optional[set[str]] = None,
        user_code_cache: Optional[dict[str, bool]] = None,
    ) -> None:
        self.parser_registry = ParserRegistry()
        self.user_code_registry = UserCodeRegistry(
            initial_user_code_cache=user_code_cache, skip_module_paths=skip_module_paths
        )
        self.skip_module_paths = skip_module_paths
        self._registered_types = RegisteredTypes()
        self.data_types_to_capture: tuple[type, ...] = ()
        self.agent_types_to_capture: tuple[type, ...] = ()
        self.types_to_capture: tuple[type, ...] = (ClassifierProtocol,)
        self.scan_results = CodeScannerResult()
        self.user_functions = UserFunctionRegistry()
        self.frame_use_registry = FrameRegistry()
        self.frame_stack_builder = FrameStackBuilder(
            parsers=self.parser_registry,
            user_functions=self.user_functions,
            frame_registry=self.frame_use_registry,
            user_code=_ScriptUserCode(self),
        )
        self.loop_registry = LoopVarRegistry()
        self.return_tuple_var: ContextVar = capture_utils.make_return_tuple_var()
        self._tracked_function_handlers = {
            "fit": handle_model_fit,
            "predict": handle_model_predict,
            "evaluate": handle_model_evaluate,
        }
        self.state_factory = StateFactory(data_types=(), agent_types=())
        self.refresh_capture_types()
        self.cmd: Any = None
        self._default_base_frame: Optional[FrameType] = None
        # Each scan is a generation; a thread still traced from an earlier one unhooks itself.
        self._generation = 0
        # Code objects of the running script: exec-generated code elsewhere ("<string>" too) is not it.
        self._script_codes: frozenset[CodeType] = frozenset()
        self._code_decisions: dict[CodeType, bool] = {}
        self._script_user_code = _ScriptUserCode(self)
        # the C trace functions of this generation's runs, retired when the next scan starts
        self._native_traces: list[Any] = []
        super().__init__()

    def refresh_capture_types(self) -> None:
        """Take the registered types again after the script imported modules: the types of a library
        registered by name join once the script imports it."""
        if self._registered_types.refresh():
            data, agents = self._registered_types.data, self._registered_types.agents
            self.data_types_to_capture, self.agent_types_to_capture = data, agents
            self.types_to_capture = (*data, *agents, ClassifierProtocol)
            self.state_factory.data_types, self.state_factory.agent_types = data, agents

    # -- scan and run ---------------------------------------------------------------------------

    def scan(self, cmd, scan_globals=None, scan_locals=None) -> CodeScannerResult:
        self.cmd = cmd
        self._generation += 1
        for native_trace in self._native_traces:
            native_trace.retire()
        self._native_traces.clear()
        self._new_registries()
        parser = AstParser(cmd)
        self.parser_registry[FrameConstants.STRING_MARKER] = parser
        self.scan_results = CodeScannerResult()
        self.scan_results.imports = parser.get_imports()
        self.scan_results.script_module = parser.base_module
        self._default_base_frame = None
        self.run(cmd, scan_globals, scan_locals)
        self.remove_nameless_states()
        self.scan_results.remove_invalid_modelstates()
        self.scan_results.clean_up_loop_vars(self.loop_registry.get_all())
        return self.scan_results

    def _new_registries(self) -> None:
        """Fresh registries for a scan: the earlier scan's threads keep the ones they were bound to."""
        self.loop_registry = LoopVarRegistry()
        self.parser_registry = ParserRegistry()
        self.frame_use_registry = FrameRegistry()
        self.user_functions = UserFunctionRegistry()
        self.frame_stack_builder = FrameStackBuilder(
            parsers=self.parser_registry,
            user_functions=self.user_functions,
            frame_registry=self.frame_use_registry,
            user_code=self._script_user_code,
        )

    def run(self, cmd, scan_globals=None, scan_locals=None) -> None:
        scan_globals, scan_locals = run_namespaces(scan_globals, scan_locals)
        if isinstance(cmd, str):
            cmd = compile(
                cmd,
                FrameConstants.STRING_MARKER,
                "exec",
                flags=__future__.annotations.compiler_flag,
                dont_inherit=True,
            )
        self._script_codes = code_tree(cmd)
        self._code_decisions = {}
        with _HostIsolation():
            self._install_trace()
            try:
                exec(cmd, scan_globals, scan_locals)
            except SystemExit as exc:
                if not is_normal_exit(exc):
                    self.scan_results.scan_errors = exception_to_json(exc, self.is_user_frame)
            except (Exception, KeyboardInterrupt) as exc:
                # An interrupt while the script runs (its own, or a SIGINT meanwhile: the two look
                # alike) ends the script, not the host that scans it.
                self.scan_results.scan_errors = exception_to_json(exc, self.is_user_frame)

    def _install_trace(self) -> None:
        """Hook the calling thread and the threads the script starts: the C trace function, or the
        Python reference one when the tracer switch selects the Python path."""
        binding = _ScanBinding(self)
        if tracer_switch.NATIVE:
            native_trace = _native.TraceFunction(binding)
            self._native_traces.append(native_trace)
            native_trace.install()
            threading.settrace(native_trace.thread_start)
            return
        trace = self._trace_function(self._generation, binding)
        sys.settrace(trace)
        threading.settrace(trace)

    def _trace_function(self, generation: int, binding: Optional[_ScanBinding] = None) -> TraceFunction:
        dispatch = self.dispatch
        binding = _ScanBinding(self) if binding is None else binding

        def trace(frame: FrameType, event: str, arg: Any) -> Optional[TraceFunction]:
            if self._generation != generation:
                # a thread that outlived its scan: never write into a later scan's store
                sys.settrace(None)
                return None
            self._guarded_in(binding, frame, dispatch, frame, event, arg, binding)
            return trace

        return trace

    # -- event dispatch -------------------------------------------------------------------------

    def is_user_frame(self, frame: FrameType) -> bool:
        """The user-code test, decided once per code object."""
        code = frame.f_code
        decision = self._code_decisions.get(code)
        if decision is None:
            if (
                code.co_filename == FrameConstants.STRING_MARKER
                and code not in self._script_codes
                and frame.f_globals.get("__spec__") is None
            ):
                decision = False
            else:
                decision = self.user_code_registry.is_user_code(frame)
            self._code_decisions[code] = decision
        return decision

    def tracer(self, frame: FrameType, event: str, arg: Any) -> TraceFunction:
        self._guarded(frame, self.dispatch, frame, event, arg)
        return self.tracer

    # Each handler takes the scan binding its event started with (`bound`); without one, the
    # scanner's current store and registries.

    def dispatch(self, frame: FrameType, event: str, arg: Any, bound: Any = None) -> None:
        if event == "call":
            self.on_call(frame, bound)
        elif event == "return":
            self.on_return(frame, arg, bound)
        elif event == "line":
            self.on_line(frame, bound)

    def on_call(self, frame: FrameType, bound: Any = None) -> None:
        bound = self if bound is None else bound
        self.refresh_capture_types()
        handler = self._tracked_function_handlers.get(frame.f_code.co_name)
        user_code = self.is_user_frame(frame)
        if handler is None and not user_code:
            frame.f_trace_lines = False
            return
        locals_snapshot = dict(frame.f_locals)
        if handler is not None and isinstance(locals_snapshot.get("self"), ClassifierProtocol):
            self._guarded_in(bound, frame, handler, frame=frame, scan_results=bound.scan_results)
        if user_code:
            self._guarded_in(bound, frame, self.trace_call, frame, locals_snapshot, bound)
        else:
            frame.f_trace_lines = False

    def on_line(self, frame: FrameType, bound: Any = None) -> None:
        bound = self if bound is None else bound
        self.refresh_capture_types()
        if self.is_user_frame(frame):
            self._guarded_in(
                bound, frame, self.trace_line, frame=frame, locals_items=list(frame.f_locals.items()), bound=bound
            )

    def on_return(self, frame: FrameType, return_value: Any, bound: Any = None) -> None:
        bound = self if bound is None else bound
        self.refresh_capture_types()
        caller_frame = FrameUtils.get_back_frame(frame, self._default_base_frame)
        if caller_frame is not None and self.is_user_frame(caller_frame):
            self._guarded_in(bound, caller_frame, self.trace_return, frame, caller_frame, return_value, bound)

    def _guarded(self, where: FrameType, handler: Callable, /, *args: Any, **kwargs: Any) -> None:
        """Run one handler; its failure is the scanner's, so it is recorded and tracing goes on."""
        self._guarded_in(self, where, handler, *args, **kwargs)

    def _guarded_in(self, bound: Any, where: FrameType, handler: Callable, /, *args: Any, **kwargs: Any) -> None:
        try:
            handler(*args, **kwargs)
        except Exception as exc:
            self._scanner_error(exc, where, bound.scan_results)

    def _scanner_error(self, exc: Exception, frame: FrameType, store: Any = None) -> None:
        try:
            (self.scan_results if store is None else store).add_scanner_error(
                exc, frame.f_code.co_filename, frame.f_lineno
            )
        except Exception:
            logger.warning("Scanner error could not be recorded", exc_info=True)

    # -- call and line events ---------------------------------------------------------------------

    def trace_call(self, frame: FrameType, locals_snapshot: dict[str, Any], bound: Any = None) -> None:
        bound = self if bound is None else bound
        if FrameUtils.is_fresh_call(frame):
            bound.frame_use_registry.add(frame)
        caller_node = None
        called_node = None
        caller = FrameUtils.get_back_frame(frame, self._default_base_frame)
        # a caller that is not user code (exec-generated "<string>" code among them) has no call site in a parser
        if caller is not None and self.is_user_frame(caller):
            caller_parser = bound.parser_registry.get(caller)
            if caller_parser is not None and isinstance(caller.f_lineno, int):
                caller_node = caller_parser.line_mappings.get(caller.f_lineno)
            called_parser = bound.parser_registry.get(frame)
            if called_parser is not None:
                if isinstance(frame.f_lineno, int):
                    called_node = called_parser.line_mappings.get(frame.f_lineno)
                if called_node is not None and caller_node is not None:
                    called_parser.parse_user_function(called_node, caller_node)
        capture_utils.guarded_capture_from_call(
            frame=frame,
            parser_registry=bound.parser_registry,
            func_stack=bound.frame_stack_builder.create_func_stack(frame),
            scan_results=bound.scan_results,
            locals_snapshot=locals_snapshot,
        )

    def trace_line(self, frame: FrameType, locals_items: list[tuple[str, Any]], bound: Any = None) -> None:
        bound = self if bound is None else bound
        func_stack = bound.frame_stack_builder.create_func_stack(frame)
        capture_config = capture_utils.CaptureConfig(
            scan_results=bound.scan_results,
            parser_registry=bound.parser_registry,
            user_function_registry=bound.user_functions,
            loop_var_registry=bound.loop_registry,
            types_to_capture=self.types_to_capture,
        )
        capture_utils.guarded_capture_line(
            frame=frame, locals_items=locals_items, func_stack=func_stack, capture_config=capture_config
        )

    # -- return events ------------------------------------------------------------------------------

    def _examined_return_value(self, frame: FrameType, return_value: Any) -> Any:
        """The value of a return; for a method that changed its object in place and returned
        nothing, that object."""
        if return_value is not None:
            return return_value
        frame_locals = frame.f_locals
        receiver = frame_locals.get("self")
        if isinstance(receiver, self.types_to_capture):
            return receiver
        kwargs = frame_locals.get("kwargs")
        if kwargs and isinstance(kwargs, dict) and isinstance(kwargs.get("self"), self.types_to_capture):
            return kwargs["self"]
        return None

    def trace_return(self, frame: FrameType, caller_frame: FrameType, return_value: Any, bound: Any = None) -> None:
        bound = self if bound is None else bound
        return_stack = [self._examined_return_value(frame, return_value)]
        function_mapping = FunctionMapping()
        expanded: set[int] = set()
        while return_stack:
            value = return_stack.pop()
            if isinstance(value, self.types_to_capture):
                self._capture_return(frame, caller_frame, value, function_mapping, bound)
                continue
            if value is None:
                continue
            if isinstance(value, (Sequence, set)) and not isinstance(value, str):
                # a container met again (one that holds itself) is neither examined nor expanded twice
                if id(value) in expanded:
                    continue
                expanded.add(id(value))
            if self._assigned_to_captured_local(caller_frame, value, bound):
                self._capture_return(frame, caller_frame, value, function_mapping, bound)
            if isinstance(value, (map, str, Generator)):
                continue
            if isinstance(value, (Sequence, set)):
                try:
                    for item in value:
                        return_stack.append(item)
                except TypeError:
                    pass

    def _assigned_to_captured_local(self, caller_frame: FrameType, value: Any, bound: Any = None) -> bool:
        """Whether the receiving line assigns to a local that the source analysis marked for capture."""
        parser = (self if bound is None else bound).parser_registry.get_or_create(caller_frame)
        line = caller_frame.f_lineno
        mapped_node = parser.line_mappings.get(line)
        if mapped_node is None:
            return False
        node_set: set = set()
        scope = parser.scope_mappings.get(line)
        if scope is not None:
            node_set = parser.scope_line_object_mappings(scope).get(line, set())
        _, return_names = parse_node_info(mapped_node)
        return bool({info.local_name for info in node_set} & set(return_names))

    def _capture_return(
        self, frame: FrameType, caller_frame: FrameType, value: Any, function_mapping: FunctionMapping,
        bound: Any = None,
    ) -> None:
        bound = self if bound is None else bound
        capture_utils.guarded_capture_from_return(
            frames=capture_utils.CallerCalledFrameConfig(caller_frame=caller_frame, called_frame=frame),
            return_value=value,
            function_mapping=function_mapping,
            return_capture_config=capture_utils.ReturnCaptureConfig(
                scan_results=bound.scan_results,
                parser_registry=bound.parser_registry,
                user_function_registry=bound.user_functions,
                user_code_registry=self._script_user_code,
                frame_stack_builder=bound.frame_stack_builder,
                state_factory=self.state_factory,
                return_tuple_var=self.return_tuple_var,
            ),
        )

    def remove_nameless_states(self) -> None:
        for state in self.scan_results.values:
            if isinstance(state, (AbstractDataState, UnstructuredState)):
                state.remove_nameless_parent_states()
        self.scan_results.remove_nameless_states()
