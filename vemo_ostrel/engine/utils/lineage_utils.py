"""Lineage graphs of captured states, as DOT or JSON text."""
from __future__ import annotations

from collections import defaultdict
from typing import Iterable, Optional, Union

import astroid
import pydot
from astroid.nodes import NodeNG

from vemo_ostrel.engine.entities.scanner.base_state_objects import (
    AbstractAgentState,
    AbstractDataState,
    State,
    UnstructuredState,
)

__all__ = ["create_lineage_graph_from_nodes"]

_Graph = Union[pydot.Dot, pydot.Subgraph]
_EdgeKey = tuple[str, str]

FUNCTION_FILL = "#46A0FF"
CLUSTER_FILL = "#50E6FF"
_KIND_FILLS = ((AbstractAgentState, "#088F8F"), (UnstructuredState, "#DAB1DA"))
_ANONYMOUS_NAMES = (
    (AbstractDataState, "AnonymousDFState"),
    (AbstractAgentState, "AnonymousAgentState"),
    (UnstructuredState, "AnonymousUnstructuredState"),
)


def format_func_name(node: NodeNG) -> str:
    """The callee text of a call: the source text up to its first "("."""
    return node.as_string().split("(", 1)[0]


def state_get_name(state: State) -> str:
    if state.state_name:
        return state.state_name
    if state.parent:
        for aparent in state.parent:
            if aparent.state_name and aparent.state_name in state.names:
                return aparent.state_name
        if state.names:
            return next(iter(state.names))
        for aparent in state.parent:
            if aparent.state_name:
                return aparent.state_name
    for kind, name in _ANONYMOUS_NAMES:
        if isinstance(state, kind):
            return name
    return "AnonymousState"


def _data_node_name(state: State) -> str:
    return "node_" + state.state_id.hex


def state_to_node(
    state: State,
    shape: str = "circle",
    style: str = "filled",
    fillcolor: str = "#FFE18E",
    fontsize: int = 12,
) -> pydot.Node:
    for kind, kind_fill in _KIND_FILLS:
        if isinstance(state, kind):
            fillcolor = kind_fill
            break
    return pydot.Node(_data_node_name(state), style=style, fillcolor=fillcolor, shape=shape, fontsize=fontsize)


def _function_node(name: str, label: str) -> pydot.Node:
    return pydot.Node(name, style="filled", fillcolor=FUNCTION_FILL, shape="diamond", label=label, fontsize=12)


def state_get_parent_func_nodes(
    state: State, restricted_parent_subset: Optional[set[State]] = None
) -> set[tuple[pydot.Node, pydot.Edge]]:
    """One (function node, parent edge) pair per admitted parent; every pair shares the function node."""
    parent_node_mappings: set[tuple[pydot.Node, pydot.Edge]] = set()
    mapping = state.parent_func_mapping
    if mapping is None:
        return parent_node_mappings
    parent_func_node = _function_node(f"{mapping.function_name},{mapping.function_id}", mapping.function_name)
    for aparent in state.parent:
        if restricted_parent_subset is None or aparent in restricted_parent_subset:
            parent_func_edge = pydot.Edge(_data_node_name(aparent), parent_func_node.get_name())
            parent_node_mappings.add((parent_func_node, parent_func_edge))
    return parent_node_mappings


def _edge_key(edge: pydot.Edge) -> _EdgeKey:
    return (edge.get_source(), edge.get_destination())


def add_edge_to_lineage(
    dot_lineage: _Graph, edge_to_add: pydot.Edge, edge_keys: Optional[set[_EdgeKey]] = None
) -> None:
    """Adds the edge unless this graph already holds one with the same ends.

    `edge_keys` is the caller's index of the graph's (source, destination) pairs; without it the
    graph's edge list is read.
    """
    if edge_keys is None:
        edge_keys = {_edge_key(edge) for edge in dot_lineage.get_edge_list()}
    key = _edge_key(edge_to_add)
    if key not in edge_keys:
        edge_keys.add(key)
        dot_lineage.add_edge(edge_to_add)


def _cluster_label(func_name: str) -> str:
    return func_name.rsplit(",", 1)[0]


def add_func_cluster(graph: _Graph, func_name: str) -> None:
    cluster = pydot.Subgraph(
        graph_name="cluster_" + func_name, graph_type="digraph", label=_cluster_label(func_name), bgcolor=CLUSTER_FILL
    )
    graph.add_subgraph(cluster)


def find_subgraph(graph: _Graph, graph_name: str) -> Optional[pydot.Subgraph]:
    """Depth-first, in insertion order: an outer subgraph before those nested in it."""
    for agraph in graph.get_subgraph_list():
        if agraph.get_name() == graph_name:
            return agraph
        found = find_subgraph(agraph, graph_name)
        if found is not None:
            return found
    return None


def _cluster_path(func_stack: tuple[str, ...]) -> list[str]:
    # a stack of one element, whatever it is, stays in the top graph
    if len(func_stack) <= 1:
        return []
    return [element for element in func_stack if element != "main"]


def _direct_subgraph(graph: _Graph, name: str) -> Optional[pydot.Subgraph]:
    found = graph.get_subgraph(name)
    return found[0] if found else None


def _call_site_cluster(dot_lineage: pydot.Dot, df: State, aparent: State, function_name: str) -> Optional[pydot.Subgraph]:
    """The cluster of the call that handed `aparent` back to `df`'s frame, if it is drawn already.

    The call site is the first element of the parent's stack, below the part it shares with the
    child's stack, that names the function; its cluster is reached along the parent's own path, so
    another call of a function with the same name never stands in for it.
    """
    shared = 0
    for mine, theirs in zip(df.func_stack, aparent.func_stack):
        if mine != theirs:
            break
        shared += 1
    if not _cluster_path(aparent.func_stack):
        return None
    graph: _Graph = dot_lineage
    for position, element in enumerate(aparent.func_stack):
        if element == "main":
            continue
        subgraph = _direct_subgraph(graph, "cluster_" + element)
        if subgraph is None:
            return None
        if position >= shared and _cluster_label(element) == function_name:
            return subgraph
        graph = subgraph
    return None


def _compound_tail(cluster: pydot.Subgraph) -> Optional[str]:
    """The last circle of the cluster, else its last node; a cluster with only nested clusters uses theirs."""
    own = cluster.get_node_list()
    circles = [node for node in own if node.get("shape") == "circle"]
    if circles or own:
        return (circles or own)[-1].get_name()
    for nested in reversed(cluster.get_subgraph_list()):
        tail = _compound_tail(nested)
        if tail is not None:
            return tail
    return None


def _syntax_tree_func_node(df: State) -> pydot.Node:
    node = df.node
    func_name = format_func_name(node.value if isinstance(node, astroid.nodes.Assign) else node)
    return _function_node(f"{func_name},{df.state_id}", func_name)


class _LineageBuild:
    """Working data of one build: the graph, label counts and per-graph edge indexes."""

    def __init__(self, states_in_lineage: set[State]):
        self.states = states_in_lineage
        self.dot_lineage = pydot.Dot("full-lineage", graph_type="digraph", compound="true")
        self.df_counter: defaultdict[str, defaultdict[str, int]] = defaultdict(lambda: defaultdict(int))
        self.edge_keys: dict[int, set[_EdgeKey]] = {}
        # one declaration per function node: a diamond shared by two clusters is drawn in the first
        self.declared_func_nodes: set[str] = set()

    def add_edge(self, graph: _Graph, edge: pydot.Edge) -> None:
        add_edge_to_lineage(graph, edge, self.edge_keys.setdefault(id(graph), set()))

    def declare_func_node(self, graph: _Graph, node: pydot.Node) -> None:
        if node.get_name() not in self.declared_func_nodes:
            self.declared_func_nodes.add(node.get_name())
            graph.add_node(node)

    def place(self, func_stack: tuple[str, ...]) -> _Graph:
        func_graph: _Graph = self.dot_lineage
        for element in _cluster_path(func_stack):
            name = "cluster_" + element
            if not func_graph.get_subgraph(name):
                add_func_cluster(func_graph, element)
            func_graph = func_graph.get_subgraph(name)[0]
        return func_graph

    def label(self, df: State) -> str:
        state_name = state_get_name(df)
        counts = self.df_counter[str(df.func_stack)]
        state_name_adj = state_name + "`" * counts[state_name]
        counts[state_name] += 1
        return state_name_adj

    def add_state(self, df: State) -> None:
        state_name_adj = self.label(df)
        func_graph = self.place(df.func_stack)
        df_node = state_to_node(df)
        df_node.set_label(state_name_adj)
        func_graph.add_node(df_node)
        df_name = df_node.get_name()

        parent_func_nodes = state_get_parent_func_nodes(df, self.states)
        if not parent_func_nodes:
            if df.node is not None:
                func_node = _syntax_tree_func_node(df)
                self.declare_func_node(func_graph, func_node)
                self.add_edge(self.dot_lineage, pydot.Edge(func_node.get_name(), df_name))
            return

        function_name = df.parent_func_mapping.function_name
        parents_by_node_name = {_data_node_name(aparent): aparent for aparent in df.parent}
        for parent_func_node, parent_func_edge in parent_func_nodes:
            aparent = parents_by_node_name[parent_func_edge.get_source()]
            parent_graph = _call_site_cluster(self.dot_lineage, df, aparent, function_name)
            tail = _compound_tail(parent_graph) if parent_graph is not None else None
            if tail is not None:
                self.add_edge(func_graph, pydot.Edge(tail, df_name, ltail=parent_graph.get_name()))
                continue
            self.declare_func_node(func_graph, parent_func_node)
            self.add_edge(self.dot_lineage, parent_func_edge)
            self.add_edge(self.dot_lineage, pydot.Edge(parent_func_node.get_name(), df_name))

    def build(self, ordered_states: Iterable[State]) -> pydot.Dot:
        for df in ordered_states:
            self.add_state(df)
        return self.dot_lineage


def create_lineage_graph_from_nodes(states_in_lineage: set[State], lineage_format: str = "dot") -> str:
    """The lineage of the given states: one node per state, clustered by function stack.

    `lineage_format` is "dot" for DOT text or "json" for the JSON lineage document.
    """
    dot_lineage = _LineageBuild(states_in_lineage).build(states_in_lineage)
    if lineage_format == "dot":
        return dot_lineage.to_string()
    if lineage_format == "json":
        # imported here: the utils package loads this module, and `python -m` of the converter
        # must not find itself imported already
        from vemo_ostrel.engine.utils.dot_to_json import generate_json_lineage

        return generate_json_lineage(dot_lineage)
    raise ValueError(f"Invalid format: {lineage_format}")
