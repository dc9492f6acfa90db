"""The JSON lineage document: a DOT graph as flat lists of numbered objects and edges."""
from __future__ import annotations

import itertools
import json
import os
import sys
import tempfile
from pathlib import Path
from typing import Any, Iterator, Sequence, NewType, Optional, TypedDict, Union

import pydot

__all__ = [
    "NodeName",
    "NodeDict",
    "EdgeDict",
    "generate_json_lineage",
    "set_node_gvids",
    "set_edge_gvids",
    "unquoted_attrs",
    "unquote",
    "get_node_name",
]

NodeName = NewType("NodeName", str)

_Graph = Union[pydot.Dot, pydot.Subgraph]


class _NodeDictBase(TypedDict):
    name: NodeName
    _gvid: int


class NodeDict(_NodeDictBase, total=False):
    nodes: Optional[list[int]]


class EdgeDict(TypedDict):
    _gvid: int
    head: int
    tail: int


def _counter(gvid_counter: Optional[Iterator[int]]) -> Iterator[int]:
    return itertools.count() if gvid_counter is None else gvid_counter


def set_node_gvids(dot_lineage: _Graph, gvid_counter: Optional[Iterator[int]] = None) -> None:
    """Numbers the graph (unless it holds a number that counts), then each subgraph and its content, then the nodes."""
    counter = _counter(gvid_counter)
    if dot_lineage.get("_gvid") in (None, 0, ""):
        dot_lineage.set("_gvid", next(counter))
    for subgraph in dot_lineage.get_subgraph_list():
        subgraph.set("_gvid", next(counter))
        set_node_gvids(subgraph, counter)
    for node in dot_lineage.get_node_list():
        node.set("_gvid", next(counter))


def set_edge_gvids(dot_lineage: _Graph, gvid_counter: Optional[Iterator[int]] = None) -> None:
    """Numbers the edges of every subgraph first, then the graph's own."""
    counter = _counter(gvid_counter)
    for subgraph in dot_lineage.get_subgraph_list():
        set_edge_gvids(subgraph, counter)
    for edge in dot_lineage.get_edge_list():
        edge.set("_gvid", next(counter))


def unquote(text: Any) -> Any:
    """Takes one pair of enclosing DOT quotes off a text; any other value comes back unchanged."""
    if isinstance(text, str) and text.startswith('"') and text.endswith('"'):
        return text[1:-1]
    return text


def unquoted_attrs(node_attrs: dict[str, Any]) -> dict[str, Any]:
    # keys that become equal keep the first position and the later value, as dict assignment does
    return {unquote(key): unquote(value) for key, value in node_attrs.items()}


def get_node_name(node: Union[pydot.Node, pydot.Subgraph]) -> NodeName:
    return NodeName(unquote(node.get_name()))


def _generate_nodes_and_edges(
    dot_lineage: _Graph, all_nodes_by_name: dict[str, pydot.Node]
) -> tuple[list[NodeDict], list[EdgeDict], list[NodeDict]]:
    nodes: list[NodeDict] = []
    direct_child_nodes: list[NodeDict] = []
    edges: list[EdgeDict] = []

    def make_node(node: Union[pydot.Node, pydot.Subgraph]) -> NodeDict:
        node_dict = unquoted_attrs(node.get_attributes())
        node_dict["name"] = get_node_name(node)
        nodes.append(node_dict)  # type: ignore[arg-type]
        return node_dict  # type: ignore[return-value]

    def make_edge(edge: pydot.Edge) -> EdgeDict:
        edge_dict = unquoted_attrs(edge.get_attributes())
        edge_dict["tail"] = all_nodes_by_name[edge.get_source()].get("_gvid")
        edge_dict["head"] = all_nodes_by_name[edge.get_destination()].get("_gvid")
        edges.append(edge_dict)  # type: ignore[arg-type]
        return edge_dict  # type: ignore[return-value]

    for subgraph in dot_lineage.get_subgraph_list():
        sg_node = make_node(subgraph)
        direct_child_nodes.append(sg_node)
        sg_nodes, sg_edges, sg_child_nodes = _generate_nodes_and_edges(subgraph, all_nodes_by_name)
        sg_node["nodes"] = [child["_gvid"] for child in sg_child_nodes]
        nodes.extend(sg_nodes)
        edges.extend(sg_edges)
    for node in dot_lineage.get_node_list():
        direct_child_nodes.append(make_node(node))
    for edge in dot_lineage.get_edge_list():
        make_edge(edge)
    return nodes, edges, direct_child_nodes


def generate_json_lineage(dot_lineage: pydot.Dot, indent: Optional[int] = None) -> str:
    """The JSON lineage document of a graph; numbers the graph in place (`_gvid`)."""
    set_node_gvids(dot_lineage, itertools.count())
    set_edge_gvids(dot_lineage, itertools.count())
    nodes_by_name: dict[str, pydot.Node] = {}

    def _enumerate_node_names(graph: _Graph) -> None:
        for node in graph.get_node_list():
            name = node.get_name()
            assert name not in nodes_by_name
            nodes_by_name[name] = node
        for subgraph in graph.get_subgraph_list():
            _enumerate_node_names(subgraph)

    _enumerate_node_names(dot_lineage)
    nodes, edges, _ = _generate_nodes_and_edges(dot_lineage, nodes_by_name)
    return json.dumps({"objects": nodes, "edges": edges}, indent=indent)


def main(argv: Sequence[str]) -> int:
    """Scans a script and writes its lineage as `dot_to_json.dot` and `dot_to_json.json`.

    The files go into the folder named after the script, or into a fresh temporary folder whose
    path is printed: fixed names in a shared folder could be replaced by anyone.
    """
    if len(argv) < 2:
        print(f"Usage: {argv[0]} script.py [out_dir]", file=sys.stderr)
        return 1
    source_file = Path(argv[1]).absolute()
    out_dir = Path(argv[2]).absolute() if len(argv) > 2 else None
    os.chdir(source_file.parent)
    source = source_file.read_text()
    # the scanner is loaded only here: it imports far more than the conversion needs
    from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    results = DebuggerCodeScanner().scan_code(source, scan_globals={"__file__": str(source_file)})
    dot_text = results.create_full_lineage_graph(graph_format="dot")
    if out_dir is None:
        out_dir = Path(tempfile.mkdtemp(prefix="dot_to_json_"))
        print(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "dot_to_json.dot").write_text(dot_text)
    dot = pydot.graph_from_dot_data(dot_text)
    assert dot
    (out_dir / "dot_to_json.json").write_text(generate_json_lineage(dot[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
