"""The shipped example scripts, scanned as the editor extension scans a file."""
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from vemo_ostrel.engine.entities.scanner import AbstractDataState, DataStateType
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

SCRIPTS = Path(__file__).resolve().parents[4] / "examples" / "scripts"


@pytest.fixture(scope="module")
def scans():
    scanner = DebuggerCodeScanner()
    results = {}

    def scan(name):
        if name not in results:
            path = SCRIPTS / name
            results[name] = scanner.scan_code(path.read_text(), {"__file__": str(path)})
        return results[name]

    return scan


def edges(result):
    """(child, parent) pairs of the named data states."""
    return {
        (state.state_name, parent.state_name)
        for state in result.values
        if isinstance(state, AbstractDataState)
        for parent in state.parent
    }


@pytest.mark.parametrize(
    "script, names, lineage",
    [
        (
            "train_credit.py",
            {"credit", "frame", "out", "features", "X", "y", "X_train", "X_test", "y_train", "y_test", "predictions"},
            {
                ("credit", "credit"),  # credit = credit.dropna()
                ("frame", "credit"),
                ("out", "frame"),
                ("features", "out"),
                ("X", "features"),
                ("y", "features"),
                ("X_train", "X"),
                ("y_test", "y"),
                ("predictions", "X_test"),
            },
        ),
        ("fails_halfway.py", {"credit", "adults"}, {("adults", "credit")}),
        ("threaded_summaries.py", {"credit", "summary", "by_housing", "by_purpose"}, set()),
        (
            "async_pipeline.py",
            {"frame", "current", "later", "cleaned", "current_clean", "customers", "customers_later"},
            {
                ("cleaned", "frame"),
                ("current_clean", "cleaned"),
                ("customers", "current_clean"),
                ("customers_later", "later"),
            },
        ),
    ],
)
def test_scripts_give_their_states_names_and_lineage(scans, script, names, lineage):
    result = scans(script)
    assert set(result.list_dataframes()) == names
    assert lineage <= edges(result)
    assert result.scanner_errors == []
    assert all(state.names for state in result.values)


@pytest.mark.parametrize("script", ["train_credit.py", "fails_halfway.py", "threaded_summaries.py", "async_pipeline.py"])
def test_every_stack_is_rooted_at_main(scans, script):
    assert {state.func_stack[:1] for state in scans(script).values} == {("main",)}


def test_states_made_in_tasks_are_keyed_under_the_awaiting_coroutine(scans):
    result = scans("async_pipeline.py")
    # current and later arrive from the gathered tasks while pipeline waits; current_clean after
    (pipeline,) = {s.func_stack for s in result.values if s.state_name in {"current", "later", "current_clean"}}
    assert len(pipeline) == 2 and pipeline[1].startswith("pipeline,")
    in_tasks = [s.func_stack for s in result.values if s.line_no == 9]  # frame = load_sample(name)
    assert len(set(in_tasks)) == 2
    assert all(stack[:-1] == pipeline and stack[-1].startswith("load,") for stack in in_tasks)


def test_training_script_records_the_models_data(scans):
    result = scans("train_credit.py")
    assert result.scan_errors is None
    (model,) = result.get_models()
    assert model.names == {"model"}
    assert (model.training_dataset.state_name, model.training_labels.state_name) == ("X_train", "y_train")
    assert [s.state_name for s in model.validation_dataset] == ["X_test"]
    assert [s.state_name for s in model.validation_labels] == ["y_test"]
    assert model.training_dataset.datastate_type is DataStateType.DATASET
    assert model.training_labels.datastate_type is DataStateType.LABELS
    features, labels = model._validation_pairs[0]
    assert (features.state_name, labels.state_name) == ("X_test", "y_test")


def test_threads_capture_into_the_scan(scans):
    result = scans("threaded_summaries.py")
    summaries = [s for s in result.values if "summary" in s.names]
    assert len(summaries) == 2
    assert {len(s.value) for s in summaries} == {3, 5}


def test_the_failing_script_reports_its_line_and_keeps_what_came_before(scans):
    result = scans("fails_halfway.py")
    error = result.scan_errors
    assert (error["type"], error["message"], error["filename"], error["line_number"]) == (
        "KeyError",
        "'monthly_payment'",
        "<string>",
        6,
    )
    assert result.get_dataframe_state("adults").line_no == 5


@pytest.mark.parametrize("script", ["train_credit.py", "fails_halfway.py", "async_pipeline.py"])
def test_lineage_renders_as_dot_and_json(scans, script, tmp_path):
    result = scans(script)
    document = json.loads(result.create_full_lineage_graph("json"))
    drawn = json.dumps(document["objects"])
    assert all(name in drawn for name in result.list_dataframes())
    assert document["edges"]
    dot_text = result.create_full_lineage_graph("dot")
    assert dot_text.startswith("digraph")
    dot = shutil.which("dot")
    if dot is None:
        pytest.skip("Graphviz dot is not installed")
    rendered = subprocess.run([dot, "-Tsvg"], input=dot_text, capture_output=True, text=True, check=True)
    assert "<svg" in rendered.stdout


def test_command_line_writes_the_lineage_of_a_script(tmp_path):
    out = tmp_path / "lineage"
    completed = subprocess.run(
        [sys.executable, "-m", "vemo_ostrel.engine.utils.dot_to_json", str(SCRIPTS / "fails_halfway.py"), str(out)],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
    )
    assert completed.returncode == 0, completed.stderr
    document = json.loads((out / "dot_to_json.json").read_text())
    assert {"objects", "edges"} <= set(document)
    assert "adults" in (out / "dot_to_json.dot").read_text()
