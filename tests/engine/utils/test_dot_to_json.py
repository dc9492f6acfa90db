import json
import os
import shutil
import subprocess
import sys
import tempfile
import types
from pathlib import Path

import pandas as pd
import pydot
import pytest

from vemo_ostrel.engine.entities.scanner.datastate_objects import DataframeState
from vemo_ostrel.engine.utils import dot_to_json
from vemo_ostrel.engine.utils.dot_to_json import generate_json_lineage, unquote, unquoted_attrs
from vemo_ostrel.engine.utils.lineage_utils import create_lineage_graph_from_nodes


def worked_example():
    top = pydot.Dot("full-lineage", graph_type="digraph", compound="true")
    prepare = pydot.Subgraph(graph_name="cluster_prepare", graph_type="digraph", label="prepare", bgcolor="#50E6FF")
    load = pydot.Subgraph(graph_name="cluster_load", graph_type="digraph", label="load", bgcolor="#50E6FF")
    top.add_subgraph(prepare)
    prepare.add_subgraph(load)
    load.add_node(pydot.Node("node_a", style="filled", fillcolor="#FFE18E", shape="circle", fontsize=12, label="raw"))
    prepare.add_node(pydot.Node("node_b", style="filled", fillcolor="#FFE18E", shape="circle", fontsize=12, label="df"))
    prepare.add_edge(pydot.Edge("node_a", "node_b"))
    top.add_node(pydot.Node("node_c", style="filled", fillcolor="#46A0FF", shape="diamond", label="merge", fontsize=12))
    top.add_edge(pydot.Edge("node_b", "node_c", ltail="cluster_prepare"))
    return top


def test_worked_example_record_by_record():
    text = generate_json_lineage(worked_example())
    circle = {"style": "filled", "fillcolor": "#FFE18E", "shape": "circle", "fontsize": 12}
    expected = {
        "objects": [
            {"label": "prepare", "bgcolor": "#50E6FF", "_gvid": 1, "name": "cluster_prepare", "nodes": [2, 4]},
            {"label": "load", "bgcolor": "#50E6FF", "_gvid": 2, "name": "cluster_load", "nodes": [3]},
            {**circle, "label": "raw", "_gvid": 3, "name": "node_a"},
            {**circle, "label": "df", "_gvid": 4, "name": "node_b"},
            {"style": "filled", "fillcolor": "#46A0FF", "shape": "diamond", "label": "merge", "fontsize": 12,
             "_gvid": 5, "name": "node_c"},
        ],
        "edges": [{"_gvid": 0, "tail": 3, "head": 4}, {"ltail": "cluster_prepare", "_gvid": 1, "tail": 4, "head": 5}],
    }
    # text equality pins key order, separators and the integer font size
    assert text == json.dumps(expected)
    assert "\n" not in text


def test_conversion_numbers_the_graph_and_repeats_itself():
    graph = worked_example()
    first = generate_json_lineage(graph)
    assert graph.get("_gvid") == 0
    assert generate_json_lineage(graph) == first
    assert json.loads(generate_json_lineage(graph, indent=2)) == json.loads(first)
    assert generate_json_lineage(graph, indent=2).startswith('{\n  "objects": [\n    {\n      "label": "prepare",')


def test_empty_graph():
    graph = pydot.Dot("full-lineage", graph_type="digraph")
    assert generate_json_lineage(graph) == '{"objects": [], "edges": []}'
    assert graph.get("_gvid") == 0


def test_quoted_names_and_values_lose_one_pair_of_quotes():
    graph = pydot.Dot("g", graph_type="digraph")
    graph.add_node(pydot.Node('"quoted"', color='"#101010"', width=2, label="caf\u00e9"))
    graph.add_node(pydot.Node("plain"))
    graph.add_edge(pydot.Edge('"quoted"', "plain"))
    text = generate_json_lineage(graph)
    assert text.isascii() and "caf\\u00e9" in text
    document = json.loads(text)
    assert document["objects"][0] == {"color": "#101010", "width": 2, "label": "caf\u00e9", "_gvid": 1, "name": "quoted"}
    assert document["edges"] == [{"_gvid": 0, "tail": 1, "head": 2}]


@pytest.mark.parametrize("value, expected", [('"', ""), (12, 12), ('"start', '"start'), ('"a\\"b"', 'a\\"b'), (None, None)])
def test_unquote(value, expected):
    assert unquote(value) == expected


def test_keys_equal_after_unquoting_keep_the_first_place():
    assert list(unquoted_attrs({'"a"': 1, "b": 2, "a": 3}).items()) == [("a", 3), ("b", 2)]


@pytest.mark.parametrize(
    "fault, error",
    [("edge to a subgraph", KeyError), ("same node name twice", AssertionError), ("unwritable value", TypeError)],
)
def test_failures_reach_the_caller(fault, error):
    graph = worked_example()
    if fault == "edge to a subgraph":
        graph.add_edge(pydot.Edge("node_c", "cluster_load"))
    elif fault == "same node name twice":
        graph.get_subgraph("cluster_prepare")[0].add_node(pydot.Node("node_c"))
    else:
        graph.add_node(pydot.Node("odd", weight=object()))
    with pytest.raises(error, match="cluster_load" if error is KeyError else None):
        generate_json_lineage(graph)


def test_parsed_dot_text_converts_like_the_graph_it_came_from():
    (parsed,) = pydot.graph_from_dot_data(worked_example().to_string())
    parsed_document = json.loads(generate_json_lineage(parsed))
    document = json.loads(generate_json_lineage(worked_example()))
    # DOT text carries no types: the parsed font size is text
    assert [o["name"] for o in parsed_document["objects"]] == [o["name"] for o in document["objects"]]
    assert parsed_document["edges"] == document["edges"]


def test_command_line_without_a_script_prints_its_usage(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "vemo_ostrel.engine.utils.dot_to_json"], capture_output=True, text=True, cwd=tmp_path
    )
    assert done.returncode == 1
    assert done.stderr.startswith("Usage: ") and done.stderr.endswith("dot_to_json.py script.py [out_dir]\n")
    assert done.stderr.count("\n") == 1


class FakeScanner:
    """Stands in for the code scanner: one data state whose lineage the entry writes."""

    scanned = []

    def scan_code(self, code_str, scan_globals=None):
        self.scanned.append((code_str, scan_globals, os.getcwd()))
        state = DataframeState(value=pd.DataFrame({"x": [1]}), state_name="df", func_stack=("main",), line_no=1)
        return types.SimpleNamespace(
            create_full_lineage_graph=lambda graph_format: create_lineage_graph_from_nodes({state}, graph_format)
        )


@pytest.fixture
def fake_scanner(monkeypatch):
    module = types.ModuleType("vemo_ostrel.engine.implementations.scanner.code_scanner")
    module.DebuggerCodeScanner = FakeScanner
    monkeypatch.setitem(sys.modules, module.__name__, module)
    monkeypatch.chdir(os.getcwd())  # the entry moves into the script's folder
    FakeScanner.scanned.clear()
    return FakeScanner.scanned


@pytest.mark.parametrize("named_folder", [True, False])
def test_command_line_writes_into_the_named_or_a_fresh_folder(tmp_path, fake_scanner, capsys, named_folder):
    (tmp_path / "sub").mkdir()
    script = tmp_path / "sub" / "script.py"
    script.write_text("df = 1\n")
    os.chdir(tmp_path)
    out = tmp_path / "out"
    argv = ["prog", "sub/script.py", *([str(out)] if named_folder else [])]
    assert dot_to_json.main(argv) == 0
    assert fake_scanner == [("df = 1\n", {"__file__": str(script)}, str(tmp_path / "sub"))]
    printed = capsys.readouterr().out.strip()
    folder = out if named_folder else Path(printed)
    assert printed == ("" if named_folder else str(folder))
    assert folder != Path(tempfile.gettempdir()) and folder.is_dir()
    assert (folder / "dot_to_json.dot").read_text().startswith('digraph "full-lineage"')
    document = json.loads((folder / "dot_to_json.json").read_text())
    assert [o["label"] for o in document["objects"]] == ["df"]
    if not named_folder:
        shutil.rmtree(folder)
