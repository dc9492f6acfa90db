"""The store of one scan: every captured state under its key (object id, function stack)."""

from __future__ import annotations

import heapq
import logging
import re
import threading
import types
from dataclasses import dataclass
from typing import Any, Literal, Optional, TypedDict

from vemo_ostrel.engine.entities.scanner import (
    AbstractDataState,
    DataStateFactory,
    ModelState,
    UnstructuredState,
)
from vemo_ostrel import _native
from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractAgentState
from vemo_ostrel.engine.implementations.scanner.helpers import tracer_switch
from vemo_ostrel.engine.interfaces.scanner import AbstractCodeScannerResult, ScanExceptionDict

logger = logging.getLogger(__name__)

StateKey = tuple[int, tuple[str, ...]]

# A function element of a stack is "<name>,<16 hex digits>"; "main" and loop elements ("<line>,#<n>") are not.
_FUNCTION_ELEMENT = re.compile(r"(.*),[0-9a-f]{16}", re.DOTALL)


class ScannerErrorDict(TypedDict):
    """A failure of the scanner itself (not of the user's code) met while capturing a line."""

    type: str
    message: str
    filename: Optional[str]
    line_number: Optional[int]


@dataclass
class _NodeRecord:
    distance: float
    path: list[AbstractDataState]


def _element_function_name(element: str) -> str:
    match = _FUNCTION_ELEMENT.fullmatch(element)
    return match.group(1) if match is not None else element


class _ReferenceIndex:
    """The Python reference of the C++ `StoreIndex`: the keys of each object id in map order over
    the store's own dict. Same calls, same answers; the store picks one when it is made."""

    def __init__(self) -> None:
        self._objects: dict[StateKey, Any] = {}
        self._keys_by_object_id: dict[int, list[StateKey]] = {}

    def rebuild(self, objects: dict[StateKey, Any]) -> None:
        self._objects = objects
        index: dict[int, list[StateKey]] = {}
        for key in objects:
            index.setdefault(key[0], []).append(key)
        self._keys_by_object_id = index

    def add(self, object_id: int, stack: tuple[str, ...], state):
        """Index a new key and return None (the store then puts the state in its dict); for a stored
        key return the stored state."""
        stored = self._objects.get((object_id, stack))
        if stored is None:
            self._keys_by_object_id.setdefault(object_id, []).append((object_id, stack))
        return stored

    def replace(self, object_id: int, stack: tuple[str, ...], state) -> None:
        """The store's dict already holds `state`; keys do not change."""

    def get(self, object_id: int, stack: tuple[str, ...]):
        return self._objects.get((object_id, stack))

    def candidates(self, object_id: int) -> list:
        return [self._objects[key] for key in self._keys_by_object_id.get(object_id, ())]

    def first(self, object_id: int):
        keys = self._keys_by_object_id.get(object_id)
        return self._objects[keys[0]] if keys else None

    def has(self, object_id: int) -> bool:
        return object_id in self._keys_by_object_id

    def best(self, object_id: int, func_stack: tuple[str, ...], kind: Optional[type], fallback: bool):
        exact = self._objects.get((object_id, func_stack))
        if exact is not None and (kind is None or isinstance(exact, kind)):
            return exact
        candidates = [s for s in self.candidates(object_id) if kind is None or isinstance(s, kind)]
        enclosing = None
        for state in candidates:
            depth = len(state.func_stack)
            if func_stack[:depth] == state.func_stack and (enclosing is None or depth > len(enclosing.func_stack)):
                enclosing = state
        if enclosing is not None or not fallback:
            return enclosing
        return min(candidates, key=lambda s: len(s.func_stack), default=None)

    def last_with_function(self, func_name: str):
        for state in reversed(list(self._objects.values())):
            if any(_element_function_name(element) == func_name for element in state.func_stack):
                return state
        return None

    def __len__(self) -> int:
        return len(self._objects)


def _model_data_states(models: list[ModelState]) -> set:
    """Every data state that a model refers to as training or validation data."""
    referred: set = set()
    for model in models:
        referred.update(s for s in (model.training_dataset, model.training_labels) if s is not None)
        referred.update(model.validation_dataset)
        referred.update(model.validation_labels)
    return referred


class CodeScannerResult(AbstractCodeScannerResult):
    def __init__(self) -> None:
        self._all_objects: dict[StateKey, Any] = {}
        self._scan_errors: Optional[ScanExceptionDict] = None
        self._results_lock = threading.RLock()
        # Entries of each object id in map order: the candidates of the id lookups. Changed with the
        # dict, under the lock.
        self._index = _native.StoreIndex() if tracer_switch.NATIVE else _ReferenceIndex()
        self._index.rebuild(self._all_objects)
        self._scanner_errors: list[ScannerErrorDict] = []

    # -- scan errors ---------------------------------------------------------------------------

    @property
    def scan_errors(self) -> Optional[ScanExceptionDict]:
        return self._scan_errors

    @scan_errors.setter
    def scan_errors(self, value: ScanExceptionDict) -> None:
        self._scan_errors = value

    @property
    def scanner_errors(self) -> list[ScannerErrorDict]:
        with self._results_lock:
            return list(self._scanner_errors)

    def add_scanner_error(self, error: BaseException, filename: Optional[str], line_number: Optional[int]) -> None:
        """Record a capture failure; it never reaches the user's code nor `scan_errors`."""
        record: ScannerErrorDict = {
            "type": type(error).__name__,
            "message": str(error),
            "filename": filename,
            "line_number": line_number,
        }
        logger.warning("Scanner error at %s:%s: %s: %s", filename, line_number, record["type"], record["message"])
        with self._results_lock:
            self._scanner_errors.append(record)

    # -- the map -------------------------------------------------------------------------------

    @property
    def values(self) -> list:
        with self._results_lock:
            return list(self._all_objects.values())

    def _install(self, objects: dict[StateKey, Any]) -> None:
        """Make `objects` the map and rebuild the per-object index; caller holds the lock."""
        self._all_objects = objects
        self._index.rebuild(objects)

    def _candidates(self, object_id: int) -> list:
        with self._results_lock:
            return self._index.candidates(object_id)

    def add_result(self, state) -> None:
        key = (state.object_id, state.func_stack)
        with self._results_lock:
            stored = self._index.add(key[0], key[1], state)
            if stored is not None:
                stored.names |= state.names
                return
            self._all_objects[key] = state

    def clear(self) -> None:
        with self._results_lock:
            self._install({})

    def get_state_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]):
        with self._results_lock:
            return self._all_objects.get((object_id, func_stack))

    # -- lookups by object id --------------------------------------------------------------------

    def get_state_by_object_id(self, object_id: int):
        with self._results_lock:
            return self._index.first(object_id)

    def get_states_by_object_id(self, object_id: int) -> list:
        return self._candidates(object_id)

    def has_object_id(self, object_id: int) -> bool:
        """Whether any state of the value is stored: capture skips the locals that have none, in O(1)."""
        with self._results_lock:
            return self._index.has(object_id)

    def _first_of_kind(self, object_id: int, kind: type):
        return next((s for s in self._candidates(object_id) if isinstance(s, kind)), None)

    def get_dataframe_state_by_object_id(self, object_id: int) -> Optional[AbstractDataState]:
        return self._first_of_kind(object_id, AbstractDataState)

    def get_model_state_by_object_id(self, object_id: int) -> Optional[ModelState]:
        return self._first_of_kind(object_id, ModelState)

    def _best_state(self, object_id: int, func_stack: tuple[str, ...], kind: Optional[type], fallback: bool):
        """Exact key, else the deepest state whose stack encloses the request (element by element),
        else, with `fallback`, the shallowest state of the id. Ties go to the first in map order."""
        with self._results_lock:
            return self._index.best(object_id, func_stack, kind, fallback)

    def get_best_state_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]):
        return self._best_state(object_id, func_stack, None, fallback=True)

    def get_dataframe_by_id_and_func_stack(
        self, object_id: int, func_stack: tuple[str, ...]
    ) -> Optional[AbstractDataState]:
        return self._best_state(object_id, func_stack, AbstractDataState, fallback=True)

    def get_agent_by_id_and_func_stack(
        self, object_id: int, func_stack: tuple[str, ...]
    ) -> Optional[AbstractAgentState]:
        return self._best_state(object_id, func_stack, AbstractAgentState, fallback=True)

    def get_parent_or_existing_state(self, value: Any, func_stack: tuple[str, ...]):
        return self._best_state(id(value), func_stack, None, fallback=False)

    # -- lookups by kind, name and function --------------------------------------------------------

    def _of_kind(self, kind: type) -> list:
        return [s for s in self.values if isinstance(s, kind)]

    def _names_of_kind(self, kind: type) -> list[str]:
        names: set[str] = set()
        with self._results_lock:
            for state in self._all_objects.values():
                if isinstance(state, kind):
                    names |= state.names
        return list(names)

    def _state_by_name(self, kind: type, name: str, line_number: Optional[int]):
        for state in self.values:
            if isinstance(state, kind) and name in state.names and (not line_number or state.line_no == line_number):
                return state
        return None

    def get_model_state(self, name: str, line_number: Optional[int] = None) -> Optional[ModelState]:
        return self._state_by_name(ModelState, name, line_number)

    def get_dataframe_state(self, name: str, line_number: Optional[int] = None) -> Optional[AbstractDataState]:
        return self._state_by_name(AbstractDataState, name, line_number)

    def get_agent_state(self, name: str, line_number: Optional[int] = None) -> Optional[AbstractAgentState]:
        return self._state_by_name(AbstractAgentState, name, line_number)

    def list_states(self) -> list[str]:
        return self._names_of_kind(object)

    def list_dataframes(self) -> list[str]:
        return self._names_of_kind(AbstractDataState)

    def list_models(self) -> list[str]:
        return self._names_of_kind(ModelState)

    def list_agents(self) -> list[str]:
        return self._names_of_kind(AbstractAgentState)

    def get_models(self) -> list[ModelState]:
        return self._of_kind(ModelState)

    def get_dataframes(self) -> list[AbstractDataState]:
        return self._of_kind(AbstractDataState)

    def get_agent_states(self) -> list[AbstractAgentState]:
        return self._of_kind(AbstractAgentState)

    def get_unstructured_states(self) -> list[UnstructuredState]:
        return self._of_kind(UnstructuredState)

    def get_last_state_from_func_name(self, func_name: str):
        """The last stored state whose stack holds an element of the function `func_name` itself
        (a function named `train_model` is not `train`)."""
        with self._results_lock:
            return self._index.last_with_function(func_name)

    # -- clean-up passes -------------------------------------------------------------------------

    def remove_invalid_modelstates(self) -> None:
        kept_kinds = (AbstractDataState, AbstractAgentState, UnstructuredState)
        with self._results_lock:
            self._install(
                {
                    key: state
                    for key, state in self._all_objects.items()
                    if isinstance(state, kept_kinds)
                    or (
                        isinstance(state, ModelState)
                        and type(getattr(state.value, "predict", None)) is types.MethodType
                    )
                }
            )

    def create_full_lineage_graph(self, graph_format: Literal["dot", "json"] = "dot") -> str:
        # Imported on use: graphs are drawn after a scan, never on the capture path.
        from vemo_ostrel.engine.utils.lineage_utils import create_lineage_graph_from_nodes

        states = set(self.get_dataframes() + self.get_agent_states() + self.get_unstructured_states())
        return create_lineage_graph_from_nodes(states_in_lineage=states, lineage_format=graph_format)

    def remove_nameless_states(self) -> None:
        with self._results_lock:
            # Nameless data that a model trained or validated on stays: the model's tests need it.
            referred = _model_data_states(self.get_models())
            dropped = [
                state
                for state in self._all_objects.values()
                if isinstance(state, (AbstractDataState, UnstructuredState))
                and not state.names
                and state not in referred
            ]
            for state in dropped:
                for aparent in state.parent:
                    aparent.children.discard(state)
            self._drop(dropped)

    def _drop(self, dropped) -> None:
        """Remove the states' entries keeping map order; caller holds the lock."""
        if dropped:
            keys = {(s.object_id, s.func_stack) for s in dropped}
            self._install({k: s for k, s in self._all_objects.items() if k not in keys})

    def get_or_add_state_from_dataframe(self, dataframe: Any, line_number) -> AbstractDataState:
        if not isinstance(dataframe, tuple(DataStateFactory.registered_types())):
            raise ValueError(
                "Dataset on line number: " + str(line_number) + " is of unsupported data type: " + str(type(dataframe))
            )
        # One step under the lock, so two threads never both create a state for one value.
        # A stored empty data state counts as found: testing emptiness would count a lazy frame's rows.
        with self._results_lock:
            existing = self.get_dataframe_state_by_object_id(id(dataframe))
            if existing is not None:
                return existing
            state = DataStateFactory.create_datastate(line_no=line_number, value=dataframe)
            if state is None:
                raise TypeError("Unable to create DatasetState for type '" + str(type(dataframe)) + "'")
            key = (state.object_id, state.func_stack)
            other_kind = self._all_objects.get(key)
            if other_kind is None:
                self.add_result(state)
            else:
                # The model hooks link the data state to a model: it must be the stored one.
                self._replace(other_kind, state)
            return state

    def _replace(self, old, new) -> None:
        """Put `new` in `old`'s entry and lineage links; caller holds the lock."""
        new.names |= old.names
        new.parent = set(old.parent)
        new.children = set(old.children)
        # States compare by key, and both share one: discard before adding, or the old one stays.
        for aparent in new.parent:
            aparent.children.discard(old)
            aparent.children.add(new)
        for child in new.children:
            child.parent.discard(old)
            child.parent.add(new)
        self._all_objects[(old.object_id, old.func_stack)] = new
        self._index.replace(old.object_id, old.func_stack, new)

    def clean_up_loop_vars(self, loop_vars: set[tuple[str, int]]) -> None:
        """Keep the first state of each loop variable (name and line), drop its other copies and
        point their children at the kept one. Other states and the map order stay as they were."""
        with self._results_lock:
            if not loop_vars:
                return
            states = list(self._all_objects.values())
            dropped: set = set()
            for name, line in sorted(loop_vars):
                copies = [s for s in states if s.state_name == name and s.line_no == line]
                if len(copies) < 2:
                    continue
                keep, extra = copies[0], set(copies[1:])
                dropped |= extra
                for state in states:
                    if state.parent.isdisjoint(extra):
                        continue
                    new_parents = state.parent - extra
                    if state != keep:
                        new_parents.add(keep)
                        keep.children.add(state)
                    state.parent = new_parents
            if not dropped:
                return
            for state in states:
                state.children -= dropped
            self._drop(dropped)

    # -- lineage paths, validation data and candidates ----------------------------------------------

    def get_validation_dfstate(self, state: ModelState) -> Optional[AbstractDataState]:
        nameless = None
        if state.validation_dataset:
            rows = len(state.validation_dataset[0])
            for ds in self.get_dataframes():
                if len(ds.features) != 1 or len(ds) != rows:
                    continue
                if ds.names:
                    return ds
                if nameless is None or not nameless:
                    nameless = ds
        if nameless is not None and nameless:
            nameless.names.add("validation_labels")
        return nameless

    def get_shortest_path(
        self, parent_node: AbstractDataState, child_node: AbstractDataState
    ) -> list[AbstractDataState]:
        if parent_node == child_node:
            return [parent_node]
        node_map = {
            ds: _NodeRecord(distance=0 if ds == child_node else float("inf"), path=[ds]) for ds in self.get_dataframes()
        }
        if child_node not in node_map or parent_node not in node_map:
            return []
        # The counter breaks ties: states have no order.
        counter = 0
        heap: list = [(0, counter, child_node)]
        visited: set = set()
        while heap:
            _, _, current = heapq.heappop(heap)
            if current == parent_node:
                break
            if current in visited:
                continue
            visited.add(current)
            current_record = node_map[current]
            for aparent in current.parent:
                parent_record = node_map.get(aparent)
                if parent_record is None:
                    continue
                if parent_record.distance > current_record.distance + 1:
                    parent_record.distance = current_record.distance + 1
                    parent_record.path = current_record.path + [aparent]
                    counter += 1
                    heapq.heappush(heap, (parent_record.distance, counter, aparent))
        final = node_map[parent_node]
        return final.path if final.distance < float("inf") else []

    def _candidates_for_tests(self, roots_count: bool) -> list:
        common = self.training_validation_common_ancestors
        models = self.get_models()
        model_set = set(models)
        model_data = _model_data_states(models)
        picked: list = []
        for state in self.values:
            if (
                state in model_set
                or (roots_count and not state.parent)
                or not state.children
                or state in model_data
                or state in common
            ):
                picked.append(state)
        return picked

    @property
    def candidate_test_states(self) -> list:
        return self._candidates_for_tests(roots_count=True)

    @property
    def debug_candidate_test_states(self) -> list:
        return self._candidates_for_tests(roots_count=False)
