"""Captured states: the record every traced value is kept in, and its data, model, agent and
unstructured kinds.

Lineage walks follow `parent` links only, iteratively and with a record of what they have seen:
a script that reassigns one frame thousands of times gives chains far deeper than the
interpreter's recursion limit, and stacked diamonds would otherwise be walked once per path.
"""
from __future__ import annotations

import hashlib
import math
import uuid
from abc import ABCMeta, abstractmethod
from collections import defaultdict, deque
from enum import Enum
from functools import cached_property
from typing import (
    Any,
    Generic,
    Hashable,
    Optional,
    Protocol,
    Sequence,
    TypeVar,
    runtime_checkable,
)

import pandas as pd
from astroid import NodeNG
from pydantic import BaseModel, ConfigDict, Field

T = TypeVar("T")
FeatureType = TypeVar("FeatureType", contravariant=True)
TargetType = TypeVar("TargetType", contravariant=True)
NNFeatureType = TypeVar("NNFeatureType")

ID_UNIQUE_CARDINALITY_THRESHOLD = 0.9
NUM_DATE_SAMPLES = 100
# Fixed seeds, so that the roles of one frame are the same at every read.
_ID_SAMPLE_SEED = 13
_CATEGORICAL_SAMPLE_SEED = 13


def _walk_parents(starts) -> set:
    """Every state reachable from `starts` through one or more parent links."""
    seen: set = set()
    stack = [p for s in starts for p in s.parent]
    while stack:
        node = stack.pop()
        if node in seen:
            continue
        seen.add(node)
        stack.extend(p for p in node.parent if p not in seen)
    return seen


def get_redundant_ancestors(ancestors: set) -> set:
    """The members of `ancestors` that are an ancestor, at any distance, of another member."""
    # One walk from all members at once: a member is redundant exactly when it is reached.
    members = set(ancestors)
    return {state for state in _walk_parents(members) if state in members}


@runtime_checkable
class ClassifierProtocol(Protocol[FeatureType, TargetType]):
    """A protocol that defines the interface for classifier models."""

    def fit(self, x: FeatureType, y: TargetType) -> "ClassifierProtocol": ...

    def predict(self, x: FeatureType) -> Any: ...


@runtime_checkable
class PyTorchNNProtocol(Protocol[NNFeatureType]):
    """Protocol for PyTorch-like neural network modules."""

    def forward(self, x: NNFeatureType) -> NNFeatureType: ...

    def parameters(self) -> Sequence[NNFeatureType]: ...

    def __call__(self, x: NNFeatureType) -> Any: ...


class DataStateType(str, Enum):
    GENERIC = "generic"
    DATASET = "dataset"
    LABELS = "labels"


class FunctionMapping(BaseModel):
    function_id: uuid.UUID = Field(default_factory=uuid.uuid4)
    function_arguments: set[uuid.UUID] = Field(default_factory=set)
    function_name: str = "Anonymous"

    def metadata_json(self) -> dict[str, Any]:
        return {
            "function_name": self.function_name,
            "function_id": str(self.function_id),
            "dataset_function_arguments": [str(arg) for arg in self.function_arguments],
        }


class StateParent:
    parent: set["State"] = Field(default_factory=set, repr=False, exclude=True)
    children: set["State"] = Field(default_factory=set, repr=False, exclude=True)


class State(BaseModel, StateParent, Generic[T]):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    # `parent` and `children` come from StateParent
    state_id: uuid.UUID = Field(default_factory=uuid.uuid4)
    names: set[str] = Field(default_factory=set)
    state_name: Optional[str] = None
    line_no: int
    value: T
    parent_func_mapping: Optional[FunctionMapping] = None
    func_stack: tuple[str, ...] = Field(default_factory=tuple)
    node: Optional[NodeNG] = Field(default=None, repr=False, exclude=True)

    def metadata_json(self) -> dict[str, Any]:
        return self.model_dump()

    def __hash__(self) -> int:
        return hash((self.object_id, self.func_stack))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, State):
            return False
        return (self.object_id, self.func_stack) == (other.object_id, other.func_stack)

    @property
    def object_id(self) -> int:
        return id(self.value)

    def _to_node_str(self) -> str:
        # Unique per state key and valid in DOT without quoting.
        stack_digest = hashlib.blake2b("\x00".join(self.func_stack).encode(), digest_size=8).hexdigest()
        return f"n{self.object_id}_{len(self.func_stack)}_{stack_digest}"

    def _build_lineage_graph(self, nodes: set, edges: set) -> None:
        stack = [self]
        while stack:
            state = stack.pop()
            if state in nodes:
                continue
            nodes.add(state)
            for aparent in state.parent:
                edges.add((state, aparent))
                if aparent not in nodes:
                    stack.append(aparent)

    @property
    def lineage(self) -> str:
        nodes: set = set()
        edges: set = set()
        self._build_lineage_graph(nodes, edges)
        label_separator = ",\n"
        body = "".join(
            f'{node._to_node_str()} [shape="circle", label="{label_separator.join(node.names)}", fontsize=12]\n'
            for node in nodes
        )
        body += "\n\n"
        for child, aparent in edges:
            mapping = child.parent_func_mapping
            label = mapping.function_name if mapping is not None else "none"
            body += f'{aparent._to_node_str()} -> {child._to_node_str()}[label="{label}"]\n'
        return "digraph G {\n" + body + "\n}"

    @staticmethod
    def _remove_nameless_parent_states(state: "State") -> set:
        """Replace the nameless parents of `state` (and of the nameless ancestors reached) by the
        nearest named states above them; returns the named parents of `state`."""
        replacements: dict = {}
        in_progress: set = set()
        stack: list = [(state, False)]
        while stack:
            node, expanded = stack.pop()
            if node in replacements:
                continue
            if not expanded:
                in_progress.add(node)
                stack.append((node, True))
                stack.extend(
                    (p, False)
                    for p in node.parent
                    if not p.names and p not in replacements and p not in in_progress
                )
                continue
            parents: set = set()
            parents_to_remove: set = set()
            for aparent in node.parent:
                if not aparent.names:
                    # a parent still in progress closes a loop of links: it adds nothing
                    parents |= replacements.get(aparent, set())
                    parents_to_remove.add(aparent)
                else:
                    parents.add(aparent)
            for p in parents_to_remove:
                node.parent.discard(p)
                p.children.discard(node)
            node.parent |= parents
            replacements[node] = parents
            in_progress.discard(node)
        return set(replacements[state])

    def remove_nameless_parent_states(self) -> None:
        self._remove_nameless_parent_states(self)


def _strict_float(number: Any) -> Optional[float]:
    """A float for JSON: NaN and infinities have no strict JSON form and become null. A duration (or a
    date) counts as the nanoseconds it holds, as the scans measure it."""
    if isinstance(number, (pd.Timedelta, pd.Timestamp)):
        return None if number is pd.NaT else float(number.value)
    number = float(number)
    return number if math.isfinite(number) else None


class AbstractDataState(State[T], metaclass=ABCMeta):
    datastate_type: DataStateType = DataStateType.GENERIC

    @property
    def feature_mapping(self) -> dict[str, set[State]]:
        mapping: dict[str, set[State]] = defaultdict(set)
        for name in self.features:
            mapping[name]
        for aparent in self.parent:
            if isinstance(aparent, AbstractDataState):
                for name in aparent.features:
                    mapping[name].add(aparent)
        return mapping

    def feature_present(self, afeature: str) -> bool:
        return afeature in self.features

    @property
    @abstractmethod
    def features(self) -> Sequence[Hashable]: ...

    @property
    def numerical_features(self) -> Sequence[Hashable]:
        return list(self.dataframe.select_dtypes(include="number").columns)

    @property
    def categorical_features(self) -> Sequence[Hashable]:
        frame = self.dataframe
        result = []
        for name in self.features:
            column = frame[name]
            row_count = column.count()
            try:
                if row_count == 0 or column.nunique() / row_count >= 0.05:
                    continue
                sample_size = min(row_count, NUM_DATE_SAMPLES)
                sample = column.sample(n=sample_size, random_state=_CATEGORICAL_SAMPLE_SEED)
                looks_numeric = pd.to_numeric(sample, errors="coerce").notna().mean() > 0.9
                looks_datetime = _datetime_share(sample) > 0.9
                if looks_numeric or not looks_datetime:
                    result.append(name)
            except TypeError:
                continue
        return result

    @property
    @abstractmethod
    def dataframe(self) -> pd.DataFrame: ...

    @property
    def is_lazy(self) -> bool:
        return False

    @cached_property
    def id_features(self) -> list[Hashable]:
        frame = self.dataframe
        sample = frame.sample(n=min(100, len(frame)), random_state=_ID_SAMPLE_SEED)
        if len(sample) == 0:
            return []
        ids = []
        for label, column in sample.select_dtypes(exclude="float").items():
            present = column.count()
            if present and column.nunique() / present > ID_UNIQUE_CARDINALITY_THRESHOLD:
                ids.append(label)
            elif "_id" in str(label).lower():
                ids.append(label)
        return ids

    @property
    def id_features_in_lineage(self) -> set[Hashable]:
        # Only data states carry identifier columns; a model parent (of a prediction) does not.
        result = set(self.id_features)
        seen = {self}
        stack = [self]
        while stack:
            state = stack.pop()
            for aparent in state.parent:
                if aparent in seen or not isinstance(aparent, AbstractDataState):
                    continue
                seen.add(aparent)
                result.update(aparent.id_features)
                stack.append(aparent)
        return result

    @abstractmethod
    def __len__(self) -> int: ...

    def number_of_features(self) -> int:
        return len(list(self.features))

    def feature_present_in_datastate(self, afeature: str) -> bool:
        return afeature in list(self.features)

    def _get_ancestors(self) -> dict[State, int]:
        # Breadth first: each ancestor is reached first at its shortest distance, once.
        distances: dict[State, int] = {self: 0}
        queue = deque([self])
        while queue:
            current = queue.popleft()
            depth = distances[current] + 1
            for aparent in current.parent:
                if aparent not in distances:
                    distances[aparent] = depth
                    queue.append(aparent)
        del distances[self]
        return distances

    def get_lowest_common_ancestor_states(self, comparison_state: "AbstractDataState") -> set[State]:
        if self == comparison_state:
            return {self}
        common = set(self._get_ancestors()) & set(comparison_state._get_ancestors())
        return common - get_redundant_ancestors(ancestors=common)

    def is_descendent(self, candidate_state: "AbstractDataState") -> bool:
        if candidate_state == self:
            return False
        return candidate_state in _walk_parents([self])

    def get_all_states_between(self, parent_state: "AbstractDataState") -> set[State]:
        if self == parent_state:
            return set()
        ancestral_states = _walk_parents([self])
        if parent_state not in ancestral_states:
            return set()
        # The states between are the ancestors from which `parent_state` can be reached: walk
        # down from it along the reversed links among the ancestors, once.
        below: dict[State, list] = defaultdict(list)
        for state in ancestral_states:
            for aparent in state.parent:
                below[aparent].append(state)
        between: set = set()
        stack = [parent_state]
        while stack:
            for child in below.get(stack.pop(), ()):
                if child not in between:
                    between.add(child)
                    stack.append(child)
        between.discard(parent_state)
        return between

    def metadata_json(self) -> dict[str, Any]:
        frame = self.dataframe
        parent_function = self.parent_func_mapping
        metadata: dict[str, Any] = {
            "id": str(self.state_id),
            "object_id": str(self.object_id),
            "variable_names": sorted(self.names),
            "table": {"number_of_rows": int(frame.shape[0]), "number_of_columns": int(frame.shape[1])},
            "columns": {},
            "parent_function": None if parent_function is None else parent_function.metadata_json(),
        }
        # Each role is read once per call: the categorical test reads the whole frame.
        numerical = set(self.numerical_features)
        categorical = set(self.categorical_features)
        ids = set(self.id_features)
        for position, label in enumerate(frame.columns):
            column = frame.iloc[:, position]
            entry: dict[str, Any] = {
                "dtype": str(column.dtype),
                "number_of_nulls": int(column.isna().sum()),
                "number_of_unique": int(column.nunique(dropna=True)),
                "is_id_feature": label in ids,
            }
            if label in numerical and label not in categorical and label not in ids:
                present = bool(column.notna().any())
                for statistic in ("min", "max", "mean", "std"):
                    entry[statistic] = (
                        _strict_float(getattr(column, statistic)(skipna=True)) if present else None
                    )
            if label in categorical and label not in ids:
                entry["category_counts"] = {
                    str(value): int(count) for value, count in column.value_counts(dropna=True).items()
                }
            metadata["columns"][str(label)] = entry
        return metadata


def _datetime_share(sample: pd.Series) -> float:
    import warnings

    with warnings.catch_warnings():
        # a mixed sample makes pandas warn that it parses element by element
        warnings.simplefilter("ignore", UserWarning)
        return pd.to_datetime(sample, errors="coerce").notna().mean()


class ModelDataset(BaseModel):
    training_dataset: Optional[AbstractDataState] = None
    training_labels: Optional[AbstractDataState] = None
    validation_dataset: list[AbstractDataState] = Field(default_factory=list)
    validation_labels: list[AbstractDataState] = Field(default_factory=list)


def _state_id_or_none(state: Optional[AbstractDataState]) -> Optional[str]:
    return str(state.state_id) if state else None


class ModelState(State[ClassifierProtocol], ModelDataset):
    def metadata_json(self) -> dict[str, Any]:
        return {
            "id": str(self.state_id),
            "object_id": str(self.object_id),
            "model": str(self.value),
            "variable_names": sorted(self.names),
            "training_dataset": {
                "features": _state_id_or_none(self.training_dataset),
                "labels": _state_id_or_none(self.training_labels),
            },
            "validation_datasets": [
                {"features": _state_id_or_none(features), "labels": _state_id_or_none(labels)}
                for features, labels in zip(self.validation_dataset, self.validation_labels)
            ],
        }


class AbstractAgentState(State[T], metaclass=ABCMeta):
    @property
    @abstractmethod
    def system_prompt(self) -> Any:
        """The system prompt used in the agent, can be a string or may be a function decorator"""

    @property
    @abstractmethod
    def tools(self) -> Any:
        """Any tools the agent can use"""

    @property
    @abstractmethod
    def model(self) -> Any:
        """The underlying model the agent uses"""


class UnstructuredState(State[T]):
    library_used: Optional[str] = None
