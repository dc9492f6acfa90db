"""Root-cause configuration records: the graph of test nodes, the tests run at each node and the
contexts (datasets and model) those tests run on."""
from __future__ import annotations

import copy
import warnings
from enum import Enum
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Set, Tuple

from pydantic import BaseModel, Field, InstanceOf, field_validator, model_validator

from vemo_ostrel.engine.entities.scanner import AbstractDataState, ModelState
from vemo_ostrel.engine.utils.semver_pydantic import VemoSemanticVersion

with warnings.catch_warnings():
    warnings.filterwarnings("ignore", message="networkx backend defined more than once: nx-loopback")
    import networkx as nx

if TYPE_CHECKING:
    from vemo_ostrel.engine.entities.test_config import EntityTest

MIN_EDGE_COMPONENTS = 2

# Cycle search is bounded: configurations are written by hand and stay far below these sizes.
MAX_GRAPH_NODES = 1000
MAX_GRAPH_EDGES = 10000


class _TextEnum(str, Enum):
    def __str__(self) -> str:
        return self.value


class LineageTransitionOption(_TextEnum):
    COMPARISON = "COMPARISON"
    BASE = "BASE"
    COMPARISON_LABEL = "COMPARISON_LABEL"
    BASE_LABEL = "BASE_LABEL"


class TransitionCondition(_TextEnum):
    success = "success"
    failure = "failure"
    either = "either"


class VemoDataset(BaseModel):
    """Class to represent a dataset within an RCA config."""

    name: str
    object_id: Optional[int] = None
    state: InstanceOf[AbstractDataState] = Field(repr=False)
    uri: Optional[str] = None
    base: bool
    config: Dict[Any, Any] = Field(default_factory=dict)
    columns: List[str] = Field(default_factory=list)

    def __hash__(self) -> int:
        key = hash(None) if self.object_id is None else self.object_id
        return hash(key + (1 if self.base else 0))

    @classmethod
    def from_scanned_state(
        cls, astate: AbstractDataState, *, is_base: Optional[bool] = None,
        column_filter: Optional[List[str]] = None,
    ) -> "VemoDataset":
        features = astate.features
        if column_filter is None:
            columns = list(features)
        else:
            columns = sorted(set(features) & set(column_filter))
        return cls(
            name=",".join(astate.names), state=astate, object_id=astate.object_id, uri=None,
            base=bool(is_base) if is_base is not None else False, columns=columns,
        )


class VemoModel(BaseModel):
    """Class to represent a model within an RCA config."""

    name: str
    state: InstanceOf[ModelState] = Field(repr=False)
    object_id: Optional[int] = None
    uri: Optional[str] = None
    trained: bool

    def __hash__(self) -> int:
        return hash(self.object_id)

    @classmethod
    def from_scanned_state(cls, astate: ModelState) -> "VemoModel":
        name = next(iter(astate.names), "AnonymousModel")
        return cls(name=name, state=astate, object_id=astate.object_id, uri=None, trained=False)

    @classmethod
    def get_test_contexts(cls, astate: ModelState) -> List["VemoTestContext"]:
        model = cls.from_scanned_state(astate)
        if not (_present(astate.training_dataset) and _present(astate.training_labels)):
            return []

        def context(comparison=None, comparison_labels=None) -> VemoTestContext:
            return VemoTestContext(
                dataset=VemoDataset.from_scanned_state(astate.training_dataset),
                dataset_labels=VemoDataset.from_scanned_state(astate.training_labels),
                comparison_dataset=_dataset_or_none(comparison),
                comparison_dataset_labels=_dataset_or_none(comparison_labels),
                model=model,
            )

        if not astate.validation_dataset:
            return [context()]
        return [context(v, vl) for v, vl in zip(astate.validation_dataset, astate.validation_labels)]


def _dataset_or_none(state: Optional[AbstractDataState]) -> Optional[VemoDataset]:
    return None if state is None else VemoDataset.from_scanned_state(state)


def _present(state: Optional[AbstractDataState]) -> bool:
    """A data state without rows counts as absent."""
    return state is not None and len(state) > 0


def get_datastate(object_id: Any, scan_results: Any) -> Optional[VemoDataset]:
    if object_id is None:
        return None
    return _dataset_or_none(scan_results.get_dataframe_state_by_object_id(object_id))


class VemoTestContext(BaseModel):
    """Class to represent a context within an RCA config."""

    dataset: VemoDataset
    dataset_labels: Optional[VemoDataset] = None
    comparison_dataset: Optional[VemoDataset] = None
    comparison_dataset_labels: Optional[VemoDataset] = None
    model: Optional[VemoModel] = None
    entrypoint: Optional[str] = None
    parent_contexts: Set["VemoTestContext"] = Field(default_factory=set)
    child_context: Optional["VemoTestContext"] = None
    base_features: List[str] = Field(default_factory=list)

    def _members(self) -> tuple:
        return (self.dataset, self.dataset_labels, self.comparison_dataset,
                self.comparison_dataset_labels, self.model)

    def __hash__(self) -> int:
        return hash(sum(hash(member) for member in self._members()))

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, VemoTestContext):
            return False
        return (self._members() == other._members()
                and self.parent_contexts == other.parent_contexts
                and self.entrypoint == other.entrypoint)

    def __str__(self) -> str:
        def name(member):
            return "None" if member is None else member.name

        return (f"Base Dataset = {self.dataset.name}"
                f", Base Label Dataset = {self.dataset_labels}"
                f", Comparison Dataset = {name(self.comparison_dataset)}"
                f", Comparison Label Dataset = {self.comparison_dataset_labels}"
                f", Model = {name(self.model)}")

    @staticmethod
    def from_test(test_config: "EntityTest", scan_results: Any) -> "VemoTestContext":
        parameters = test_config.parameters
        model_id = parameters.get("model")
        model_state = None
        if model_id is not None and model_id != 0:
            model_state = scan_results.get_model_state_by_object_id(model_id)
        context = VemoTestContext(
            dataset=get_datastate(object_id=parameters.get("dataset"), scan_results=scan_results),
            dataset_labels=get_datastate(object_id=parameters.get("dataset_label"), scan_results=scan_results),
            comparison_dataset=get_datastate(
                object_id=parameters.get("comparison_dataset"), scan_results=scan_results),
            comparison_dataset_labels=get_datastate(
                object_id=parameters.get("comparison_dataset_label"), scan_results=scan_results),
            model=None if model_state is None else VemoModel.from_scanned_state(model_state),
        )
        base_dataset_features: List[str] = []
        if test_config.requires_dataset_features:
            if "features" in parameters:
                base_dataset_features = list(parameters["features"])
            else:
                base_dataset_features = list(context.dataset.state.features)
            context.dataset.columns = base_dataset_features
            if context.comparison_dataset is not None:
                context.comparison_dataset.columns = base_dataset_features
        context.base_features = base_dataset_features
        return context


class VemoTests(BaseModel):
    """Class to represent the tests and their config to be run at each node of the RCA."""

    nodes: Dict[str, List[str]]
    config: Dict[str, Dict[str, Dict[str, Any]]]
    config_overrides: Optional[Dict[str, Dict[str, Dict[str, str]]]] = None


class VemoRCATransitionOptions(BaseModel):
    condition: TransitionCondition = TransitionCondition.either
    switch_to_parent_context: bool = False
    lineage_transition_option: LineageTransitionOption = LineageTransitionOption.BASE
    maintain_base_comparison_linkage: bool = False
    feature_filter: bool = False


Edge = Tuple[str, str, Optional[VemoRCATransitionOptions]]


def process_edge(anedge: Any) -> Edge:
    source, target = anedge[0], anedge[1]
    if len(anedge) == MIN_EDGE_COMPONENTS:
        return source, target, VemoRCATransitionOptions()
    option = anedge[2]
    if isinstance(option, bool):
        condition = TransitionCondition.failure if option else TransitionCondition.success
        return source, target, VemoRCATransitionOptions(condition=condition)
    if option is None or isinstance(option, VemoRCATransitionOptions):
        return source, target, option
    return source, target, VemoRCATransitionOptions.model_validate(option)


def _is_sequence(value: Any) -> bool:
    return isinstance(value, (list, tuple))


class VemoRCA(BaseModel):
    """Class representing the DAG indicating how the RCA is to be run."""

    graph: List[Edge]
    default_entrypoint: str

    # pydantic runs "before" validators of one field last-declared first, so the declaration
    # order below is the reverse of the order in which they run.
    @field_validator("graph", mode="before")
    @classmethod
    def validate_graph_no_cycles(cls, v: Any) -> List[Edge]:
        pairs = {(source, target) for source, target, _ in v}
        nodes = {node for pair in pairs for node in pair}
        if len(nodes) > MAX_GRAPH_NODES or len(pairs) > MAX_GRAPH_EDGES:
            raise ValueError(
                f"The RCA graph has {len(nodes)} nodes and {len(pairs)} edges; at most "
                f"{MAX_GRAPH_NODES} nodes and {MAX_GRAPH_EDGES} edges are allowed.")
        # Self-loops are judged on their own; any other cycle is an error wherever it starts.
        digraph = nx.DiGraph((source, target) for source, target in pairs if source != target)
        try:
            cycle_edges = nx.find_cycle(digraph)
        except nx.NetworkXNoCycle:
            return v
        cycle = [source for source, _ in cycle_edges]
        raise ValueError(f'Found one cycle for the nodes "{cycle}". The RCA graph cannot contain cycles.')

    @field_validator("graph", mode="before")
    @classmethod
    def validate_graph_edges(cls, v: Any) -> List[Edge]:
        if not _is_sequence(v):
            raise ValueError("The RCA graph must be a list of edges.")
        for edge in v:
            if not _is_sequence(edge):
                raise ValueError(f"Invalid edge {edge!r}. An edge must be a list of members.")
            if len(edge) < MIN_EDGE_COMPONENTS:
                raise ValueError(
                    f"Invalid edge {edge}. A valid edge must be a tuple with at least "
                    f"{MIN_EDGE_COMPONENTS} members.")
            if not (isinstance(edge[0], str) and isinstance(edge[1], str)):
                raise ValueError(f"Invalid edge {edge}. Source and target must be text.")
        edges = [process_edge(edge) for edge in v]
        if any(source == "T" for source, _, _ in edges):
            raise ValueError('The terminal node "T" canot be used as a non-terminal node.')
        sources = {source for source, _, _ in edges}
        seen = set()
        terminal = []
        for _, target, _ in edges:
            if target not in sources and target != "T" and target not in seen:
                seen.add(target)
                terminal.append((target, "T", None))
        return edges + terminal

    @field_validator("graph", mode="before")
    @classmethod
    def validate_graph_not_empty(cls, v: Any) -> Any:
        if _is_sequence(v) and len(v) == 0:
            raise ValueError("Empty DAG for RCA graph.")
        return v

    @field_validator("graph", mode="after")
    @classmethod
    def validate_graph_invalid_self_cycles(cls, v: List[Edge]) -> List[Edge]:
        first_seen: Dict[str, int] = {}
        loops: Dict[str, Optional[VemoRCATransitionOptions]] = {}
        for source, target, options in v:
            first_seen.setdefault(source, len(first_seen))
            first_seen.setdefault(target, len(first_seen))
            if source == target:
                # the last loop edge that carries options decides
                if options is not None:
                    loops[source] = options
                else:
                    loops.setdefault(source, None)
        for node in sorted(loops, key=first_seen.__getitem__):
            options = loops[node]
            if options is None or not options.switch_to_parent_context:
                raise ValueError(f"Self loops with no context switch {(node, node)} are not allowed.")
        return v

    @model_validator(mode="after")
    def check_entry_point_exists(self) -> "VemoRCA":
        if self.default_entrypoint not in {source for source, _, _ in self.graph}:
            raise ValueError(f'Unknown default entry point "{self.default_entrypoint}" for RCA graph.')
        return self


class RCAConfig(BaseModel):
    """Implementation agnostic class representing the RCA."""

    tests: VemoTests
    rca: VemoRCA

    @model_validator(mode="after")
    def _check_rca_config(self) -> "RCAConfig":
        nodes = self.tests.nodes
        for label, test_names in nodes.items():
            if label == "T":
                raise ValueError('The label "T" is reserved and cannot be used as a test node label.')
            if not test_names:
                raise ValueError(f'The label "{label}" has no tests associated with it.')
            if any(not name.strip() for name in test_names):
                raise ValueError(f'Empty string test found for node "{label}"')
        for source, _, _ in self.rca.graph:
            if source not in nodes and source != "T":
                raise ValueError(f'Unable to find node "{source}" in test nodes.')
        return self

    def apply_test_overrides(self, test_parameters: Dict[str, Any]) -> None:
        overrides = self.tests.config_overrides
        if not overrides:
            return
        config = self.tests.config
        for label in config.keys() & overrides.keys():
            for test_name in config[label].keys() & overrides[label].keys():
                test_config = config[label][test_name]
                for parameter, source_name in overrides[label][test_name].items():
                    if source_name in test_parameters:
                        test_config[parameter] = copy.deepcopy(test_parameters[source_name])

    @property
    def rca_networkx_graph(self) -> nx.DiGraph:
        return nx.DiGraph([
            (source, target, (options or VemoRCATransitionOptions()).model_dump())
            for source, target, options in self.rca.graph
        ])


class RCARecommenderConfig(BaseModel):
    """The RCA recommender configuration."""

    test_name: str
    test_version: VemoSemanticVersion
    rca_config: RCAConfig
