import json
import shutil
import subprocess
import uuid

import astroid
import numpy as np
import pandas as pd
import pydot
import pytest
from sklearn.linear_model import LogisticRegression

from vemo_ostrel.engine.entities.scanner.base_state_objects import FunctionMapping, ModelState, State, UnstructuredState
from vemo_ostrel.engine.entities.scanner.datastate_objects import DataframeState, NumpyArrayState
from vemo_ostrel.engine.utils import lineage_utils as lu
from vemo_ostrel.engine.utils.lineage_utils import create_lineage_graph_from_nodes


def frame_state(name=None, names=(), stack=("main",), node=None, cls=DataframeState, value=None):
    if value is None:
        value = pd.DataFrame({"x": [1, 2]}) if cls is DataframeState else object()
    return cls(value=value, names=set(names), state_name=name, func_stack=tuple(stack), line_no=1, node=node)


def link(child, *parents, function_name="merge", mapping=None):
    """Writes the lineage link both ways, as capture does."""
    child.parent_func_mapping = mapping or FunctionMapping(function_name=function_name)
    for aparent in parents:
        child.parent.add(aparent)
        aparent.children.add(child)
        child.parent_func_mapping.function_arguments.add(aparent.state_id)
    return child


def ordered(*states):
    """An insertion-ordered stand-in for the state set, so a build's order is fixed."""
    return dict.fromkeys(states).keys()


def build(*states):
    dot = lu._LineageBuild(set(states)).build(states)
    return dot


def node_names(graph):
    return [node.get_name() for node in graph.get_node_list()]


# --- names, nodes, clusters ---


@pytest.mark.parametrize(
    "case, expected",
    [
        ("own name", "df"),
        ("empty own name, no parents", "AnonymousDFState"),
        ("names but no parents", "AnonymousDFState"),
        ("second parent's name among own names", "right"),
        ("parents' names outside own names", "mine"),
        ("no names, named parent", "left"),
    ],
)
def test_state_get_name(case, expected):
    left, right = frame_state("left"), frame_state("right")
    state = {
        "own name": frame_state("df"),
        "empty own name, no parents": frame_state(""),
        "names but no parents": frame_state(None, names={"mine"}),
        "second parent's name among own names": link(frame_state(None, names={"right", "x"}), left, right),
        "parents' names outside own names": link(frame_state(None, names={"mine"}), left, right),
        "no names, named parent": link(frame_state(None), frame_state(None), left),
    }[case]
    assert lu.state_get_name(state) == expected


@pytest.mark.parametrize(
    "cls, expected",
    [(DataframeState, "AnonymousDFState"), (UnstructuredState, "AnonymousUnstructuredState"), (State, "AnonymousState")],
)
def test_state_get_name_falls_back_to_the_kind(cls, expected):
    assert lu.state_get_name(frame_state(cls=cls)) == expected


def test_state_to_node_name_and_colours():
    data = frame_state("df")
    node = lu.state_to_node(data)
    assert node.get_name() == "node_" + str(data.state_id).replace("-", "")
    assert len(node.get_name()) == 37 and "-" not in node.get_name()
    assert node.get_attributes() == {"style": "filled", "fillcolor": "#FFE18E", "shape": "circle", "fontsize": 12}
    assert lu.state_to_node(frame_state(cls=UnstructuredState), fillcolor="#000000").get("fillcolor") == "#DAB1DA"
    model = ModelState(value=LogisticRegression(), line_no=1)
    assert lu.state_to_node(model, fillcolor="#000000").get("fillcolor") == "#000000"


def test_parent_func_nodes_share_one_diamond_per_mapping():
    left, right = frame_state("left"), frame_state("right")
    child = link(frame_state("out"), left, right, function_name="merge")
    pairs = lu.state_get_parent_func_nodes(child)
    assert len(pairs) == 2 and len({id(func_node) for func_node, _ in pairs}) == 1
    func_node = next(iter(pairs))[0]
    assert func_node.get_name() == f"merge,{child.parent_func_mapping.function_id}"
    assert func_node.get_attributes() == {
        "style": "filled", "fillcolor": "#46A0FF", "shape": "diamond", "label": "merge", "fontsize": 12,
    }
    sources = {edge.get_source() for _, edge in pairs}
    assert sources == {lu.state_to_node(left).get_name(), lu.state_to_node(right).get_name()}
    assert lu.state_get_parent_func_nodes(child, set()) == set()
    assert len(lu.state_get_parent_func_nodes(child, {left})) == 1
    assert lu.state_get_parent_func_nodes(frame_state("alone")) == set()
    child.parent_func_mapping = None
    assert lu.state_get_parent_func_nodes(child) == set()


def test_add_edge_to_lineage_compares_ends_of_this_graph_only():
    top = pydot.Dot("g", graph_type="digraph")
    lu.add_func_cluster(top, "f,00ab")
    cluster = top.get_subgraph("cluster_f,00ab")[0]
    cluster.add_edge(pydot.Edge("a", "b"))
    lu.add_edge_to_lineage(top, pydot.Edge("a", "b"))
    lu.add_edge_to_lineage(top, pydot.Edge("a", "b"))
    lu.add_edge_to_lineage(top, pydot.Edge("a", "b", ltail="cluster_f,00ab"))
    assert [(e.get_source(), e.get_destination()) for e in top.get_edge_list()] == [("a", "b")]
    assert len(cluster.get_edge_list()) == 1


@pytest.mark.parametrize(
    "element, label",
    [("main", "main"), ("train,9f3c0a1b2c3d4e5f", "train"), ("for a, b in zip(x, y):,#12", "for a, b in zip(x, y):")],
)
def test_add_func_cluster_labels(element, label):
    top = pydot.Dot("g", graph_type="digraph")
    lu.add_func_cluster(top, element)
    (cluster,) = top.get_subgraph_list()
    assert cluster.get_name() == "cluster_" + element
    assert cluster.get_attributes() == {"label": label, "bgcolor": "#50E6FF"}


def test_find_subgraph_depth_first():
    top = pydot.Dot("g", graph_type="digraph")
    assert lu.find_subgraph(top, "cluster_x") is None
    lu.add_func_cluster(top, "a")
    outer = top.get_subgraph("cluster_a")[0]
    lu.add_func_cluster(outer, "b")
    lu.add_func_cluster(outer, "c")
    lu.add_func_cluster(outer.get_subgraph("cluster_c")[0], "deep")
    assert lu.find_subgraph(top, "cluster_deep").get_name() == "cluster_deep"
    assert lu.find_subgraph(top, "cluster_nowhere") is None


@pytest.mark.parametrize(
    "source, expected",
    [("pd.read_csv('a.csv')", "pd.read_csv"), ("df.dropna().reset_index()", "df.dropna"), ("a + b", "a + b"), ("(a + b) * 2", "")],
)
def test_format_func_name(source, expected):
    assert lu.format_func_name(astroid.extract_node(source)) == expected


# --- the builder ---


def test_empty_set_gives_a_named_compound_graph():
    text = create_lineage_graph_from_nodes(set())
    assert text.startswith('digraph "full-lineage" {') and "compound=true;" in text
    assert json.loads(create_lineage_graph_from_nodes(set(), "json")) == {"objects": [], "edges": []}


def test_equal_names_are_told_apart_by_backticks_per_stack():
    same = [frame_state("df") for _ in range(3)]
    other = frame_state("df", stack=("main", "f,01"))
    dot = build(*same, other)
    labels = sorted(node.get("label") for node in dot.get_node_list())
    assert labels == ["df", "df`", "df``"]
    assert [n.get("label") for n in dot.get_subgraph("cluster_f,01")[0].get_node_list()] == ["df"]


@pytest.mark.parametrize("stack", [(), ("main",), ("train,0011",)])
def test_short_stacks_stay_in_the_top_graph(stack):
    dot = build(frame_state("df", stack=stack))
    assert dot.get_subgraph_list() == [] and len(dot.get_node_list()) == 1


def test_clusters_nest_as_the_stacks_and_are_reused():
    first = frame_state("a", stack=("main", "f,01", "for x in y:,#3"))
    second = frame_state("b", stack=("main", "f,01", "for x in y:,#3"))
    elsewhere = frame_state("c", stack=("main", "g,02", "f,01"))
    dot = build(first, second, elsewhere)
    assert [s.get_name() for s in dot.get_subgraph_list()] == ["cluster_f,01", "cluster_g,02"]
    loop = dot.get_subgraph("cluster_f,01")[0].get_subgraph("cluster_for x in y:,#3")[0]
    assert [n.get("label") for n in loop.get_node_list()] == ["a", "b"]
    nested = dot.get_subgraph("cluster_g,02")[0].get_subgraph("cluster_f,01")[0]
    assert [n.get("label") for n in nested.get_node_list()] == ["c"]


def test_state_without_mapping_gets_a_syntax_tree_diamond():
    assign = astroid.extract_node("df = pd.read_csv('data.csv')")
    source = frame_state("raw")
    df = frame_state("df", node=assign)
    df.parent.add(source)
    dot = build(source, df)
    diamond_name = f"pd.read_csv,{df.state_id}"
    assert diamond_name in node_names(dot)
    assert dot.get_node(diamond_name)[0].get("label") == "pd.read_csv"
    assert [(e.get_source(), e.get_destination()) for e in dot.get_edge_list()] == [
        (diamond_name, lu.state_to_node(df).get_name())
    ]


def test_mapping_with_two_parents_in_the_set():
    left, right, outside = frame_state("left"), frame_state("right"), frame_state("outside")
    out = link(frame_state("out", stack=("main", "f,01")), left, right, outside, function_name="merge")
    dot = build(left, right, out)
    cluster = dot.get_subgraph("cluster_f,01")[0]
    diamond = f"merge,{out.parent_func_mapping.function_id}"
    assert node_names(cluster) == [lu.state_to_node(out).get_name(), diamond]
    ends = {(e.get_source(), e.get_destination()) for e in dot.get_edge_list()}
    name = lambda s: lu.state_to_node(s).get_name()  # noqa: E731
    assert ends == {(name(left), diamond), (name(right), diamond), (diamond, name(out))}
    assert cluster.get_edge_list() == []


def test_mapping_whose_parents_lie_outside_falls_back_to_the_syntax_tree():
    out = link(frame_state("out", node=astroid.extract_node("out = clean(raw)")), frame_state("raw"))
    dot = build(out)
    assert [n.get("label") for n in dot.get_node_list()] == ["out", "clean"]


def test_invalid_format_is_refused_after_the_build():
    with pytest.raises(ValueError, match="^Invalid format: DOT$"):
        create_lineage_graph_from_nodes({frame_state("df")}, "DOT")


def two_calls_of_prep():
    """`prep` is called twice; the second call's result comes from the state inside that call."""
    first_inner = frame_state("a", stack=("main", "prep,aaaa"))
    second_inner = frame_state("b", stack=("main", "prep,bbbb"))
    first_out = link(frame_state("x", stack=("main", "run,cccc")), first_inner, function_name="prep")
    second_out = link(frame_state("y", stack=("main", "run,cccc")), second_inner, function_name="prep")
    return first_inner, second_inner, first_out, second_out


def test_compound_edge_starts_in_the_cluster_of_its_own_call():
    first_inner, second_inner, first_out, second_out = two_calls_of_prep()
    dot = build(first_inner, second_inner, first_out, second_out)
    run = dot.get_subgraph("cluster_run,cccc")[0]
    edges = {e.get_destination(): (e.get_source(), e.get("ltail")) for e in run.get_edge_list()}
    name = lambda s: lu.state_to_node(s).get_name()  # noqa: E731
    assert edges == {
        name(first_out): (name(first_inner), "cluster_prep,aaaa"),
        name(second_out): (name(second_inner), "cluster_prep,bbbb"),
    }
    assert all(n.get("shape") == "circle" for n in dot.get_node_list() + run.get_node_list())


def test_compound_edge_tail_prefers_the_last_circle():
    inner = frame_state("a", stack=("main", "prep,aaaa"), node=astroid.extract_node("a = load()"))
    out = link(frame_state("x"), inner, function_name="prep")
    dot = build(inner, out)
    (edge,) = dot.get_edge_list()[1:]
    assert edge.get_source() == lu.state_to_node(inner).get_name() and edge.get("ltail") == "cluster_prep,aaaa"


def test_a_function_node_shared_by_two_clusters_converts_to_json():
    mapping = FunctionMapping(function_name="merge")
    left, right = frame_state("left"), frame_state("right")
    first = link(frame_state("a", stack=("main", "f,01")), left, mapping=mapping)
    second = link(frame_state("b", stack=("main", "g,02")), right, mapping=mapping)
    states = ordered(left, right, first, second)
    document = json.loads(create_lineage_graph_from_nodes(states, "json"))
    diamond = f"merge,{mapping.function_id}"
    assert [o["name"] for o in document["objects"]].count(diamond) == 1
    by_gvid = {o["_gvid"]: o["name"] for o in document["objects"]}
    into_diamond = sorted(by_gvid[e["tail"]] for e in document["edges"] if by_gvid[e["head"]] == diamond)
    assert into_diamond == sorted(lu.state_to_node(s).get_name() for s in (left, right))
    assert "merge" in create_lineage_graph_from_nodes(states)


def test_the_builder_changes_no_state():
    first_inner, second_inner, first_out, second_out = two_calls_of_prep()
    states = [first_inner, second_inner, first_out, second_out]
    before = [(s.model_dump(), set(s.parent), set(s.children)) for s in states]
    create_lineage_graph_from_nodes(ordered(*states), "json")
    assert [(s.model_dump(), set(s.parent), set(s.children)) for s in states] == before


def lineage_of_a_small_pipeline():
    raw = frame_state("raw", node=astroid.extract_node("raw = pd.read_csv('a.csv')"))
    inner = link(frame_state("clean", stack=("main", "prep,aaaa")), raw, function_name="dropna")
    loop = link(frame_state("batch", stack=("main", "prep,aaaa", "for i in range(3):,#4")), inner)
    out = link(frame_state("prepared"), inner, function_name="prep")
    arr = link(frame_state("arr", cls=NumpyArrayState, value=np.zeros(3)), out, function_name='np.asarray("x")')
    agent = frame_state(None, cls=UnstructuredState, names={"notes"})
    return ordered(raw, inner, loop, out, arr, agent)


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz dot is not installed")
def test_graphviz_renders_the_dot_text():
    text = create_lineage_graph_from_nodes(lineage_of_a_small_pipeline())
    rendered = subprocess.run(["dot", "-Tjson"], input=text, capture_output=True, text=True, check=True)
    layout = json.loads(rendered.stdout)
    assert layout["name"] == "full-lineage"
    labels = {o.get("label") for o in layout["objects"]}
    assert {"raw", "clean", "batch", "prepared", "arr", "prep", "for i in range(3):", 'np.asarray("x")'} <= labels
    assert rendered.stderr == ""


def test_json_form_is_the_converted_graph():
    states = lineage_of_a_small_pipeline()
    document = json.loads(create_lineage_graph_from_nodes(states, "json"))
    assert [o["_gvid"] for o in document["objects"]] == list(range(1, len(document["objects"]) + 1))
    assert [e["_gvid"] for e in document["edges"]] == list(range(len(document["edges"])))
    clusters = [o for o in document["objects"] if "nodes" in o]
    assert [c["label"] for c in clusters] == ["prep", "for i in range(3):"]
    compound = [e for e in document["edges"] if "ltail" in e]
    assert [e["ltail"] for e in compound] == ["cluster_prep,aaaa"]


def test_the_builder_keeps_its_own_edge_index(monkeypatch):
    # reading a graph's edge list per added edge makes a build quadratic in its edges
    reads = []
    original = pydot.Graph.get_edge_list
    monkeypatch.setattr(pydot.Graph, "get_edge_list", lambda self: reads.append(self) or original(self))
    roots = [frame_state(f"r{i}") for i in range(50)]
    outs = [link(frame_state("out"), *roots, function_name="combine") for _ in range(3)]
    text = create_lineage_graph_from_nodes(ordered(*roots, *outs))
    assert reads == []
    assert text.count(" -> ") == 3 * 50 + 3
