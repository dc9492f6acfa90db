"""Turn the values that user frames receive, hold and return into linked states.

The capture functions raise what their collaborators raise; the tracer calls them through the
guarded entry points at the end of this module, which keep such failures away from the user's
code and record them on the store as scanner errors.
"""
from __future__ import annotations

import logging
import uuid
from collections import deque
from contextvars import ContextVar
from dataclasses import dataclass
from types import FrameType
from typing import Any, Callable, Optional

from astroid import nodes

from vemo_ostrel.engine.entities.scanner import FunctionMapping, State, StateFactory, UnstructuredState
from vemo_ostrel.engine.implementations.scanner.helpers.astroid_utils import (
    ANON_RETURN,
    find_enclosing_loop_astroid,
    get_loop_iterated_variables,
    is_list_comprehension,
    is_tuple_return,
    parse_node_info,
    split_tuple_return,
)
from vemo_ostrel.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vemo_ostrel.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vemo_ostrel.engine.interfaces.scanner import AbstractCodeScannerResult

logger = logging.getLogger(__name__)

ASSIGN = "Assign"
ANONYMOUS = "Anonymous"
SELF = "self"

ReturnTupleVar = ContextVar[Optional[deque]]


class _Missing:
    __slots__ = ()

    def __repr__(self) -> str:
        return "MISSING"


# No local holds this: it stands for "no such local", which None cannot.
MISSING: Any = _Missing()


class UnableToGetSourceError(Exception):
    """Custom exception for when source code cannot be retrieved for a given frame."""

    def __str__(self) -> str:
        # args are (message, frame): the frame's repr adds nothing to a logged message
        return str(self.args[0]) if self.args else ""


def make_return_tuple_var() -> ReturnTupleVar:
    """The per-context slot of pending tuple-assignment pieces; one per scanner."""
    return ContextVar("return_tuple_var", default=None)


@dataclass(kw_only=True, eq=False)
class CaptureConfig:
    scan_results: AbstractCodeScannerResult
    parser_registry: ParserRegistry
    user_function_registry: UserFunctionRegistry
    loop_var_registry: LoopVarRegistry
    types_to_capture: tuple[type, ...]


@dataclass(kw_only=True, eq=False)
class ReturnCaptureConfig:
    scan_results: AbstractCodeScannerResult
    parser_registry: ParserRegistry
    user_function_registry: UserFunctionRegistry
    user_code_registry: UserCodeRegistry
    frame_stack_builder: FrameStackBuilder
    state_factory: StateFactory
    return_tuple_var: ReturnTupleVar


@dataclass(kw_only=True, eq=False)
class CallerCalledFrameConfig:
    caller_frame: Optional[FrameType]
    called_frame: FrameType


def _link(new_state: State, parent: State, function_mapping: FunctionMapping) -> None:
    new_state.parent.add(parent)
    parent.children.add(new_state)
    function_mapping.function_arguments.add(parent.state_id)


# --- call capture ----------------------------------------------------------------------------


def capture_from_call(
    frame: FrameType,
    parser_registry: ParserRegistry,
    func_stack: tuple[str, ...],
    scan_results: AbstractCodeScannerResult,
    locals_snapshot: dict[str, Any],
) -> None:
    """Copy the caller-side states of the arguments under the called function's stack."""
    parser = parser_registry.get(frame)
    if parser is not None:
        node = parser.line_mappings.get(frame.f_lineno)
        if node is not None and is_list_comprehension(node):
            return
    else:
        parser = parser_registry.get_or_create(frame)
    for name, value in locals_snapshot.items():
        if name == SELF or isinstance(value, type):
            continue
        found = scan_results.get_parent_or_existing_state(value=value, func_stack=func_stack)
        if found is None:
            continue
        line = frame.f_lineno
        # the copy shares `children` with the found state on purpose: clean-up and the choice
        # of candidate test states read the shared set
        new_state = found.model_copy(
            update={
                "state_id": uuid.uuid4(),
                "node": parser.line_mappings.get(line),
                "line_no": line,
                "names": {name},
                "state_name": name,
                "parent": {found},
                "parent_func_mapping": FunctionMapping(function_arguments={found.state_id}, function_name=ASSIGN),
                "func_stack": func_stack,
            }
        )
        found.children.add(new_state)
        scan_results.add_result(new_state)


# --- local-variable capture --------------------------------------------------------------------


def capture_local_variable_names(
    frame: FrameType,
    locals_items: list[tuple[str, Any]],
    func_stack: tuple[str, ...],
    capture_config: CaptureConfig,
) -> None:
    """Give the state that best stands for each local's value the local's name, and record the
    iteration targets of the loop the line lies in."""
    if frame.f_code.co_name == FrameConstants.LAMBDA_FUNC:
        return
    parser = capture_config.parser_registry.get(frame)
    if parser is None:
        return
    node = parser.line_mappings.get(frame.f_lineno)
    if node is not None:
        if is_list_comprehension(node):
            return
        loop = find_enclosing_loop_astroid(node)
        if loop is not None:
            capture_config.loop_var_registry.update(get_loop_iterated_variables(loop))
    scan_results = capture_config.scan_results
    for name, value in locals_items:
        state = scan_results.get_best_state_by_id_and_func_stack(id(value), func_stack)
        if state is None:
            continue
        state.names.add(name)
        if state.state_name is None:
            state.state_name = name


def _node_text(node: nodes.NodeNG) -> str:
    return node.value.as_string() if isinstance(node, nodes.Assign) else node.as_string()


def _source_order(info) -> tuple:
    node = info.node
    return (node.lineno if node is not None else 0, getattr(node, "col_offset", None) or 0, info.local_name)


def capture_unstructured_local_variables(
    frame: FrameType,
    locals_items: list[tuple[str, Any]],
    func_stack: tuple[str, ...],
    capture_config: CaptureConfig,
) -> None:
    """Make linked unstructured states of the capturable locals whose value has no state yet."""
    parser = capture_config.parser_registry.get(frame)
    if parser is None:
        return
    line = frame.f_lineno
    scope = parser.scope_mappings.get(line)
    if scope is None:
        return
    scan_results = capture_config.scan_results
    locals_snapshot = dict(locals_items)
    # The parser hands out sets hashed by node address; walking them in source order makes the
    # links between states made on one line the same on every run.
    for _, infos in sorted(parser.scope_line_object_mappings(scope).items()):
        for info in sorted(infos, key=_source_order):
            mapped_node = info.node
            if mapped_node is None or not isinstance(mapped_node.lineno, int):
                continue
            # a line event comes before its line runs: the local is bound once the frame is past it
            value = locals_snapshot.get(info.local_name, MISSING) if line > mapped_node.lineno else MISSING
            if value is MISSING or scan_results.get_states_by_object_id(id(value)):
                continue
            function_mapping = FunctionMapping()
            new_state = UnstructuredState(
                names={info.local_name},
                state_name=info.local_name,
                line_no=mapped_node.lineno,
                value=value,
                func_stack=func_stack,
                node=mapped_node,
                parent_func_mapping=function_mapping,
            )
            link_state_to_parents(
                new_state=new_state,
                value=value,
                unfiltered_parents=parse_node_info(mapped_node)[0],
                function_mapping=function_mapping,
                locals_snapshot=locals_snapshot,
                scan_results=scan_results,
                user_functions=capture_config.user_function_registry,
            )
            mapping = new_state.parent_func_mapping
            if mapping is not None and mapping.function_name == ANONYMOUS:
                mapping.function_name = _node_text(new_state.node)
            scan_results.add_result(new_state)


# --- return capture ----------------------------------------------------------------------------


def _line_node(parser_registry: ParserRegistry, frame: FrameType) -> Optional[nodes.NodeNG]:
    return parser_registry.get_or_create(frame).line_mappings.get(frame.f_lineno)


def _link_in_frame(
    config: ReturnCaptureConfig,
    frame: FrameType,
    state: State,
    value: Any,
    unfiltered_parents: dict[str, set[str]],
    function_mapping: FunctionMapping,
) -> None:
    """Link a returned value's state, with the locals of `frame` as they are now."""
    link_state_to_parents(
        new_state=state,
        value=value,
        unfiltered_parents=unfiltered_parents,
        function_mapping=function_mapping,
        locals_snapshot=dict(frame.f_locals),
        scan_results=config.scan_results,
        user_functions=config.user_function_registry,
    )


def _get_mapped_node_for_return(
    caller_frame: FrameType, parser_registry: ParserRegistry, return_tuple_var: ReturnTupleVar
) -> nodes.NodeNG:
    """The caller line's node, or on a tuple assignment the one-target piece of this return."""
    mapped_node = _line_node(parser_registry, caller_frame)
    if mapped_node is None:
        raise UnableToGetSourceError("Unable to get AST node for return statement", caller_frame)
    if not is_tuple_return(mapped_node):
        return mapped_node
    return_tuple = return_tuple_var.get()
    if not return_tuple and isinstance(mapped_node, nodes.Assign):
        return_tuple = split_tuple_return(mapped_node)
        return_tuple_var.set(return_tuple)
    if return_tuple:
        return return_tuple.popleft()
    return mapped_node


def _handle_anonymous_return(
    frame: FrameType, return_value: Any, return_capture_config: ReturnCaptureConfig
) -> None:
    """Record a value returned by a user function under that function's own stack, when the
    function did not record it itself."""
    config = return_capture_config
    current_mapped_node = _line_node(config.parser_registry, frame)
    if current_mapped_node is None:
        raise UnableToGetSourceError("Unable to get AST node for return statement", frame)
    current_func_stack = config.frame_stack_builder.create_func_stack(frame)
    scan_results = config.scan_results
    if scan_results.get_state_by_id_and_func_stack(id(return_value), current_func_stack) is not None:
        return
    state = config.state_factory.create_state(
        lineno=frame.f_lineno, value=return_value, func_stack=current_func_stack
    )
    state.node = current_mapped_node
    current_unfiltered_parents = parse_node_info(current_mapped_node)[0]
    current_function_mapping = FunctionMapping()
    if isinstance(current_mapped_node, nodes.Return) and current_mapped_node.value is not None:
        func_name = current_mapped_node.value.as_string()
        current_function_mapping.function_name = func_name
        state.names.add(func_name)
    _link_in_frame(config, frame, state, return_value, current_unfiltered_parents, current_function_mapping)
    state.parent_func_mapping = current_function_mapping
    scan_results.add_result(state)


def capture_from_return(
    frames: CallerCalledFrameConfig,
    return_value: Any,
    function_mapping: FunctionMapping,
    return_capture_config: ReturnCaptureConfig,
) -> None:
    """Record a returned value under the receiving frame's stack and link it to its parents."""
    caller_frame, frame = frames.caller_frame, frames.called_frame
    config = return_capture_config
    scan_results = config.scan_results
    if caller_frame is None:
        return
    func_stack = config.frame_stack_builder.create_func_stack(caller_frame)
    if scan_results.get_state_by_id_and_func_stack(id(return_value), func_stack) is not None:
        return
    mapped_node = _get_mapped_node_for_return(caller_frame, config.parser_registry, config.return_tuple_var)
    unfiltered_parents, return_names = parse_node_info(mapped_node)
    if not unfiltered_parents or not return_names:
        return
    first_calls = next((calls for calls in unfiltered_parents.values() if calls), None)
    if first_calls:
        function_mapping.function_name = next(iter(first_calls))
    returned_state = config.state_factory.create_state(
        lineno=caller_frame.f_lineno, value=return_value, func_stack=func_stack
    )
    if returned_state is None:
        raise ValueError("Unable to create state from return value")
    returned_state.node = mapped_node
    if ANON_RETURN in return_names and isinstance(mapped_node, nodes.Return) and mapped_node.value is not None:
        returned_state.names.add(mapped_node.value.as_string())
    returned_state.parent_func_mapping = function_mapping
    if config.user_code_registry.is_user_code(frame):
        _handle_anonymous_return(frame=frame, return_value=return_value, return_capture_config=config)
    _link_in_frame(config, caller_frame, returned_state, return_value, unfiltered_parents, function_mapping)
    scan_results.add_result(returned_state)


# --- parent linking ----------------------------------------------------------------------------


def link_state_to_parents(
    *,
    new_state: State,
    value: Any,
    unfiltered_parents: dict[str, set[str]],
    function_mapping: FunctionMapping,
    scan_results: AbstractCodeScannerResult,
    locals_snapshot: dict[str, Any],
    user_functions: UserFunctionRegistry,
) -> None:
    """Link `new_state` to the states it was made from, before it is stored."""
    func_stack = new_state.func_stack
    depth = len(func_stack)
    # The same object under this stack or one extending it (made inside a called function):
    # stacks compare element by element, so a loop at line 6 never encloses one at line 61.
    best_assign = None
    for candidate in scan_results.get_states_by_object_id(id(value)):
        if candidate.func_stack[:depth] == func_stack and (
            best_assign is None or len(candidate.func_stack) < len(best_assign.func_stack)
        ):
            best_assign = candidate
    if best_assign is not None:
        _link(new_state, best_assign, function_mapping)
        function_mapping.function_name = ASSIGN
        return

    stored_names = set(scan_results.list_states())
    parent_state_mapping: dict[State, set[str]] = {}
    for name, calls in unfiltered_parents.items():
        if name not in stored_names or name not in locals_snapshot:
            continue
        astate = scan_results.get_best_state_by_id_and_func_stack(id(locals_snapshot[name]), func_stack)
        if astate is not None:
            parent_state_mapping[astate] = calls
    for state in parent_state_mapping:
        if function_mapping.function_name in user_functions:
            # what the named user function last recorded joins the read variables' states;
            # it never stands in for them, and its absence does not drop them
            parent_state = scan_results.get_last_state_from_func_name(function_mapping.function_name)
            if parent_state is not None:
                _link(new_state, parent_state, function_mapping)
                function_mapping.function_name = ASSIGN
        _link(new_state, state, function_mapping)


# --- guarded entry points for the tracer ------------------------------------------------------


def _record_scanner_error(scan_results: Any, error: Exception, frame: Optional[FrameType]) -> None:
    if isinstance(error, UnableToGetSourceError) and len(error.args) > 1 and isinstance(error.args[1], FrameType):
        frame = error.args[1]
    filename = line = None
    if frame is not None:
        try:
            filename = FrameUtils.get_filename_from_frame(frame)
            line = frame.f_lineno
        except Exception:  # a frame we cannot describe still gets its error recorded
            filename = frame.f_code.co_filename
    add = getattr(scan_results, "add_scanner_error", None)
    if add is not None:
        add(error, filename, line)
    else:
        logger.warning("Scanner error at %s:%s: %s: %s", filename, line, type(error).__name__, error)


def run_guarded(scan_results: Any, frame: Optional[FrameType], capture: Callable[..., None], /, **kwargs: Any) -> bool:
    """Run one step of the scanner; its failure is the scanner's, never the user's: record it on
    the store (at the line of `frame`, or of the frame an `UnableToGetSourceError` names) and go
    on. Returns whether the step completed. The tracer guards its own steps (stack building,
    value selection) with it too."""
    try:
        capture(**kwargs)
    except Exception as error:
        _record_scanner_error(scan_results, error, frame)
        return False
    return True


def guarded_capture_from_call(
    *,
    frame: FrameType,
    parser_registry: ParserRegistry,
    func_stack: tuple[str, ...],
    scan_results: AbstractCodeScannerResult,
    locals_snapshot: dict[str, Any],
) -> bool:
    return run_guarded(
        scan_results, frame, capture_from_call,
        frame=frame, parser_registry=parser_registry, func_stack=func_stack,
        scan_results=scan_results, locals_snapshot=locals_snapshot,
    )


def guarded_capture_line(
    *,
    frame: FrameType,
    locals_items: list[tuple[str, Any]],
    func_stack: tuple[str, ...],
    capture_config: CaptureConfig,
) -> bool:
    """Both captures of a line event, each guarded: a failing names pass does not stop the
    unstructured pass."""
    args = dict(frame=frame, locals_items=locals_items, func_stack=func_stack, capture_config=capture_config)
    store = capture_config.scan_results
    names_done = run_guarded(store, frame, capture_local_variable_names, **args)
    unstructured_done = run_guarded(store, frame, capture_unstructured_local_variables, **args)
    return names_done and unstructured_done


def guarded_capture_from_return(
    *,
    frames: CallerCalledFrameConfig,
    return_value: Any,
    function_mapping: FunctionMapping,
    return_capture_config: ReturnCaptureConfig,
) -> bool:
    return run_guarded(
        return_capture_config.scan_results, frames.caller_frame, capture_from_return,
        frames=frames, return_value=return_value, function_mapping=function_mapping,
        return_capture_config=return_capture_config,
    )
