"""A second scanner behind the tracer contract, driven by the profile hook: it sees calls and
returns only, so values are captured and named at function boundaries."""
from __future__ import annotations

import linecache
import os
import sys
from collections import deque
from collections.abc import Generator, Sequence
from pathlib import Path
from types import FrameType
from typing import Any, Optional

import xxhash
from astroid import nodes

from vemo_ostrel.engine.entities.scanner import (
    AbstractDataState,
    ClassifierProtocol,
    DataStateFactory,
    DataStateType,
    FunctionMapping,
    ModelState,
)
from vemo_ostrel.engine.entities.scanner.state_factory import RegisteredTypes
from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers.astroid_utils import (
    is_list_comprehension,
    is_tuple_return,
    parse_node_info,
    split_tuple_return,
)
from vemo_ostrel.engine.implementations.scanner.model_handlers import handle_model_evaluate, record_fit
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult
from vemo_ostrel.engine.implementations.scanner.tracer_scanner import run_namespaces
from vemo_ostrel.engine.interfaces.scanner.code_scanner import AbstractCodeTracer

STRING_MARKER = "<string>"
MAIN = "main"
LAMBDA = "<lambda>"
ANON_RETURN = "anon_return"


def _lenient(f_locals: dict, name: str, fallback: Optional[str] = None) -> Any:
    """A local by name; a missing one gives the fallback local (read either way), else None."""
    fallback_value = f_locals.get(fallback) if fallback is not None else None
    return f_locals[name] if name in f_locals else fallback_value


class ProfilerScannerImplementation(AbstractCodeTracer):
    """The implementation of the ProfilerScanner class."""

    def __init__(
        self,
        skip_module_paths: Optional[set[str]] = None,
        user_code_cache: Optional[dict[str, bool]] = None,
    ) -> None:
        self.parser_dict: dict[str, AstParser] = {}
        self.user_code_cache: dict[str, bool] = user_code_cache if user_code_cache is not None else {}
        self.skip_module_paths = skip_module_paths
        self._registered_types = RegisteredTypes()
        self.data_types_to_capture: tuple[type, ...] = ()
        self.types_to_capture: tuple[type, ...] = (ClassifierProtocol,)
        self.refresh_capture_types()
        self.scan_results: Optional[CodeScannerResult] = CodeScannerResult()
        self.return_tuple: Optional[deque] = None
        self.user_functions: set[str] = set()
        self.fncache: dict[str, str] = {}
        self._tracked_function_handlers = {
            "fit": self._handle_model_fit,
            "predict": self._handle_model_predict,
            "evaluate": self._handle_model_evaluate,
        }
        self.profiler_handlers = {"call": self.profile_call, "return": self.profile_return}
        super().__init__()

    # -- scan, run and the event gate ------------------------------------------------------------

    def scan(self, cmd, scan_globals=None, scan_locals=None) -> CodeScannerResult:
        self.return_tuple = None
        self.parser_dict.clear()
        parser = AstParser(cmd)
        self.parser_dict[STRING_MARKER] = parser
        self.scan_results = CodeScannerResult()
        self.scan_results.imports = parser.get_imports()
        self.scan_results.script_module = parser.base_module
        self.user_functions.clear()
        self.run(cmd=cmd, scan_globals=scan_globals, scan_locals=scan_locals)
        self.scan_results.remove_invalid_modelstates()
        return self.scan_results

    def run(self, cmd, scan_globals=None, scan_locals=None) -> None:
        scan_globals, scan_locals = run_namespaces(scan_globals, scan_locals)
        if isinstance(cmd, str):
            cmd = compile(cmd, STRING_MARKER, "exec")
        sys.setprofile(self.gate_profiler)
        try:
            exec(cmd, scan_globals, scan_locals)
        finally:
            sys.setprofile(None)

    def gate_profiler(self, frame: FrameType, event: str, arg: Any):
        if self.is_user_code(frame):
            sys.setprofile(self.profiler)
        return self.gate_profiler

    def refresh_capture_types(self) -> None:
        """Take the registered data types again after the script imported modules."""
        if self._registered_types.refresh():
            self.data_types_to_capture = self._registered_types.data
            self.types_to_capture = (*self.data_types_to_capture, ClassifierProtocol)

    def profiler(self, frame: FrameType, event: str, arg: Any):
        self.refresh_capture_types()
        handler = self.profiler_handlers.get(event)
        if handler is not None:
            return handler(frame, arg)
        return None

    def profile_call(self, frame: FrameType, argument_list: Any) -> None:
        func_name = frame.f_code.co_name
        if (
            func_name in self._tracked_function_handlers
            and "self" in frame.f_locals
            and isinstance(frame.f_locals["self"], ClassifierProtocol)
        ):
            handler = self._tracked_function_handlers[func_name]
            if handler is not None:
                handler(frame)
            return
        if self.is_user_code(frame):
            self._capture_from_call(frame)

    def _return_value_or_receiver(self, frame: FrameType, return_value: Any) -> Any:
        if return_value is not None:
            return return_value
        frame_locals = frame.f_locals
        if isinstance(frame_locals.get("self"), self.types_to_capture):
            return frame_locals["self"]
        kwargs = frame_locals.get("kwargs")
        if kwargs and isinstance(kwargs, dict) and isinstance(kwargs.get("self"), self.types_to_capture):
            return kwargs["self"]
        return None

    def profile_return(self, frame: FrameType, return_value: Any) -> None:
        caller_frame = frame.f_back
        if caller_frame is not None:
            self._capture_local_variable_names(caller_frame)
        self._capture_local_variable_names(frame)
        if caller_frame is None or not self.is_user_code(caller_frame):
            return
        afunction_mapping = FunctionMapping()
        work = [self._return_value_or_receiver(frame, return_value)]
        # a sequence that holds itself is unpacked once
        unpacked: set[int] = set()
        while work:
            value = work.pop()
            if isinstance(value, self.types_to_capture):
                self._capture_from_return(frame, value, afunction_mapping)
            elif isinstance(value, (map, str, Generator)):
                continue
            elif isinstance(value, (Sequence, set)):
                if id(value) in unpacked:
                    continue
                unpacked.add(id(value))
                try:
                    for item in value:
                        work.append(item)
                except Exception:
                    pass

    def remove_nameless_states(self) -> None:
        for state in self.scan_results.values:
            if isinstance(state, AbstractDataState):
                state.remove_nameless_parent_states()
        self.scan_results.remove_nameless_states()

    # -- frame identity and user code ---------------------------------------------------------------

    def is_user_code(self, frame: FrameType) -> bool:
        if self.skip_module_paths is None:
            return True
        frame_filepath = self._get_filename_from_frame(frame)
        decision = self.user_code_cache.get(frame_filepath)
        if decision is not None:
            return decision
        if frame_filepath.startswith("<frozen") or frame_filepath.startswith("/tmp"):
            self.user_code_cache[frame_filepath] = False
            return False
        for prefix in self.skip_module_paths:
            if frame_filepath.startswith(prefix):
                self.user_code_cache[frame_filepath] = False
                return self.user_code_cache[frame_filepath]
        self.user_code_cache[frame_filepath] = True
        return True

    def _get_filename_from_frame(self, frame: FrameType) -> str:
        filename = frame.f_code.co_filename
        if filename == STRING_MARKER:
            spec = frame.f_globals.get("__spec__")
            if spec is not None:
                # a spec without origin keeps the string marker: there is no file to name
                return STRING_MARKER if spec.origin is None else str(Path(spec.origin).absolute())
        return self.canonic(filename)

    def canonic(self, filename: str) -> str:
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        canonical = self.fncache.get(filename)
        if canonical:
            return canonical
        canonical = os.path.normcase(os.path.abspath(filename))
        self.fncache[filename] = canonical
        return canonical

    def _get_code_source(self, filepath: str) -> str:
        return "".join(linecache.updatecache(filepath))

    def _create_hash_from_frame(self, frame: FrameType) -> str:
        frame_attributes = (self._get_filename_from_frame(frame), frame.f_lineno, frame.f_code.co_name, frame.f_lasti)
        self.hasher = xxhash.xxh64()
        self.hasher.update(str(frame_attributes).encode("utf-8"))
        return self.hasher.hexdigest()

    def _create_func_stack(self, caller_frame: FrameType) -> tuple[str, ...]:
        stack: list[str] = []
        while caller_frame.f_back is not None:
            ast_for_frame = self.parser_dict.get(self._get_filename_from_frame(caller_frame))
            cur_func = ast_for_frame.get_func_name(caller_frame.f_lineno) if ast_for_frame is not None else MAIN
            self.user_functions.add(cur_func)
            if stack and cur_func == MAIN and stack[-1] == MAIN:
                break
            if cur_func != MAIN:
                cur_func = f"{cur_func},{self._create_hash_from_frame(caller_frame.f_back)}"
            stack.append(cur_func)
            caller_frame = caller_frame.f_back
        return tuple(reversed(stack))

    def _parser_for(self, frame_file: str) -> tuple[AstParser, bool]:
        """The file's parser, made and kept when missing; the flag tells whether it was there."""
        parser = self.parser_dict.get(frame_file)
        if parser is not None:
            return parser, True
        parser = AstParser(self._get_code_source(frame_file))
        self.parser_dict[frame_file] = parser
        return parser, False

    # -- call capture ----------------------------------------------------------------------------------

    def _enclosing_data_state(self, value: Any, func_stack: tuple[str, ...]):
        """The data state of `value` in the nearest scope that encloses `func_stack`."""
        best = None
        for candidate in self.scan_results.get_states_by_object_id(id(value)):
            if not isinstance(candidate, AbstractDataState) or len(candidate.func_stack) > len(func_stack):
                continue
            if func_stack[: len(candidate.func_stack)] != candidate.func_stack:
                continue
            if best is None or len(candidate.func_stack) > len(best.func_stack):
                best = candidate
        return best

    def _capture_from_call(self, frame: FrameType) -> None:
        if self.scan_results is None:
            raise ValueError("Unable to find scan results.")
        parser, known = self._parser_for(self._get_filename_from_frame(frame))
        if known:
            node = parser.line_mappings.get(frame.f_lineno)
            if node is not None and is_list_comprehension(node):
                return
        func_stack = self._create_func_stack(frame)
        for name, value in frame.f_locals.items():
            if name == "self" or not isinstance(value, self.types_to_capture) or isinstance(value, type):
                continue
            state = self.scan_results.get_state_by_id_and_func_stack(id(value), func_stack)
            if state is None:
                state = self._enclosing_data_state(value, func_stack)
            if state is None:
                continue
            fields = dict(
                names={name},
                state_name=name,
                line_no=frame.f_lineno,
                value=value,
                parent={state},
                parent_func_mapping=FunctionMapping(function_arguments={state.state_id}, function_name="Assign"),
                func_stack=func_stack,
                node=parser.line_mappings.get(frame.f_lineno),
            )
            if isinstance(state, AbstractDataState):
                new_state = DataStateFactory.create_datastate(**fields)
            else:
                new_state = ModelState(**fields)
            state.children.add(new_state)
            self.scan_results.add_result(new_state)

    # -- return capture --------------------------------------------------------------------------------

    def _next_tuple_part(self, mapped_node: nodes.NodeNG) -> nodes.NodeNG:
        """The next one-target assignment of a tuple line; an exhausted queue is split afresh."""
        if not self.return_tuple:
            self.return_tuple = split_tuple_return(mapped_node)
        return self.return_tuple.popleft() if self.return_tuple else mapped_node

    def _capture_from_return(self, frame: FrameType, return_value: Any, afunction_mapping: FunctionMapping) -> None:
        caller_frame = frame.f_back
        if self.scan_results is None or caller_frame is None:
            return
        existing = self.scan_results.get_state_by_id_and_func_stack(
            id(return_value), self._create_func_stack(caller_frame)
        )
        if existing:
            return
        parser, _ = self._parser_for(self._get_filename_from_frame(caller_frame))
        mapped_node = parser.line_mappings.get(caller_frame.f_lineno)
        if mapped_node is None or mapped_node.as_string() is None:
            raise Exception("Unable to get source for function", caller_frame)
        if is_tuple_return(mapped_node):
            mapped_node = self._next_tuple_part(mapped_node)
        else:
            self.return_tuple = None
        unfiltered_parents, return_names = parse_node_info(mapped_node)
        if not unfiltered_parents or not return_names:
            return
        for call_names in unfiltered_parents.values():
            if call_names:
                afunction_mapping.function_name = next(iter(call_names))
                break
        if isinstance(return_value, self.data_types_to_capture):
            to_add = self._make_df_state_from_return(
                caller_frame, return_value, unfiltered_parents, afunction_mapping, mapped_node
            )
        elif isinstance(return_value, ClassifierProtocol):
            to_add = self._make_model_state_from_return(caller_frame, return_value, unfiltered_parents, mapped_node)
        else:
            return
        if to_add is None:
            return
        if ANON_RETURN in return_names and isinstance(mapped_node, nodes.Return):
            to_add.names.add(mapped_node.value.as_string())
        to_add.parent_func_mapping = afunction_mapping
        self.scan_results.add_result(to_add)

    # -- local-variable naming -------------------------------------------------------------------------

    def _capture_local_variable_names(self, frame: FrameType) -> None:
        if not self.is_user_code(frame):
            return
        if self.scan_results is None:
            raise ValueError("Unable to find scan results.")
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        if parser is not None:
            node = parser.line_mappings.get(frame.f_lineno)
            if node is not None and is_list_comprehension(node):
                return
            if frame.f_code.co_name == LAMBDA:
                return
        func_stack = self._create_func_stack(frame)
        if not func_stack:
            return
        candidates = {
            name: value
            for name, value in frame.f_locals.items()
            if isinstance(value, self.types_to_capture) and not isinstance(value, type)
        }
        for name, value in candidates.items():
            state = self.scan_results.get_state_by_id_and_func_stack(id(value), func_stack)
            if state is None:
                continue
            state.names.add(name)
            if state.state_name is None:
                state.state_name = name

    # -- state makers --------------------------------------------------------------------------------

    @staticmethod
    def _link(parent, child, mapping: Optional[FunctionMapping]) -> None:
        child.parent.add(parent)
        parent.children.add(child)
        if mapping is not None:
            mapping.function_arguments.add(parent.state_id)

    def _make_df_state_from_return(
        self,
        caller_frame: FrameType,
        value: Any,
        unfiltered_parents: dict[str, set[str]],
        afunction_mapping: Optional[FunctionMapping] = None,
        anode: Optional[nodes.NodeNG] = None,
    ):
        state = DataStateFactory.create_datastate(
            line_no=caller_frame.f_lineno, value=value, func_stack=self._create_func_stack(caller_frame), node=anode
        )
        if state is None:
            return None
        to_add = next(
            (c for c in self.scan_results.get_states_by_object_id(id(value)) if c.func_stack[:-1] == state.func_stack),
            None,
        )
        if to_add is not None:
            state.parent.add(to_add)
            to_add.children.add(state)
            if afunction_mapping is not None:
                afunction_mapping.function_name = "Assign"
                afunction_mapping.function_arguments.add(to_add.state_id)
            return state
        frame_locals = caller_frame.f_locals
        parents = [
            name
            for name in unfiltered_parents
            if name in self.scan_results.list_dataframes() and name in frame_locals
        ]
        parent_states: dict = {}
        for name in parents:
            found = self.scan_results.get_dataframe_by_id_and_func_stack(id(frame_locals[name]), state.func_stack)
            if found is not None and found not in parent_states:
                parent_states[found] = unfiltered_parents[name]
        if afunction_mapping is None:
            return state
        for parent_state in parent_states:
            if afunction_mapping.function_name in self.user_functions:
                best_assign = self.scan_results.get_last_state_from_func_name(afunction_mapping.function_name)
                if best_assign is not None:
                    self._link(best_assign, state, afunction_mapping)
                    afunction_mapping.function_name = "Assign"
            else:
                self._link(parent_state, state, afunction_mapping)
        return state

    def _make_model_state_from_return(
        self,
        caller_frame: FrameType,
        value: Any,
        unfiltered_parents: dict[str, set[str]],
        anode: Optional[nodes.NodeNG] = None,
    ) -> ModelState:
        return ModelState(
            value=value,
            line_no=caller_frame.f_lineno,
            training_dataset=None,
            training_labels=None,
            func_stack=self._create_func_stack(caller_frame),
            node=anode,
        )

    # -- model hooks -----------------------------------------------------------------------------------

    def _handle_model_fit(self, frame: FrameType) -> None:
        # unlike the tracer's hook, "X" wins over "x" once labels are given
        record_fit(
            frame,
            self.scan_results,
            unlabelled_features=lambda f_locals: _lenient(f_locals, "x", "X"),
            labelled_features=lambda f_locals: _lenient(f_locals, "X", "x"),
        )

    def _handle_model_predict(self, frame: FrameType) -> None:
        f_locals = frame.f_locals
        dataset_state = self.scan_results.get_or_add_state_from_dataframe(
            _lenient(f_locals, "X", "x"), frame.f_lineno
        )
        model_state = self.scan_results.get_model_state_by_object_id(id(f_locals["self"]))
        dataset_state.datastate_type = DataStateType.DATASET
        if model_state and dataset_state not in model_state.validation_dataset:
            model_state.validation_dataset.append(dataset_state)
            validation_labels = self.scan_results.get_validation_dfstate(model_state)
            if validation_labels:
                validation_labels.datastate_type = DataStateType.LABELS
                model_state.validation_labels.append(validation_labels)
        elif self.is_user_code(frame):
            self.scan_results.add_result(
                ModelState(
                    line_no=frame.f_lineno,
                    value=f_locals["self"],
                    validation_dataset=[dataset_state],
                    func_stack=self._create_func_stack(frame),
                )
            )

    def _handle_model_evaluate(self, frame: FrameType) -> None:
        handle_model_evaluate(frame=frame, scan_results=self.scan_results)
