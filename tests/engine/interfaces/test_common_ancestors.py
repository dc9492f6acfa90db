import runpy
from pathlib import Path

import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import vemo_ostrel.engine.entities.scanner as states
from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

FakeStore = runpy.run_path(str(Path(__file__).parents[1] / "entities" / "test_config" / "fakes.py"))["FakeStore"]


class ScanResult(FakeStore, AbstractCodeScannerResult):
    """Only `get_models` matters here: the fake store's, which counts its calls."""

    values = scan_errors = get_model_state = get_dataframe_state = get_state_by_id_and_func_stack = None
    get_best_state_by_id_and_func_stack = get_parent_or_existing_state = get_states_by_object_id = None
    list_states = list_dataframes = list_models = get_dataframe_state_by_object_id = None
    get_model_state_by_object_id = get_dataframes = create_full_lineage_graph = None


def frame(name, line, *parents, rows=3):
    state = states.DataframeState(value=pd.DataFrame({"x": range(rows)}), names={name}, line_no=line)
    for parent in parents:
        state.parent.add(parent)
        parent.children.add(state)
    return state


@pytest.fixture
def lineage():
    """raw -> clean -> (X_train, X_test), clean -> y -> (y_train, y_test); `other` stands apart."""
    raw = frame("raw", 1)
    clean = frame("clean", 2, raw)
    x_train, x_test = frame("X_train", 3, clean), frame("X_test", 3, clean)
    y = frame("y", 4, clean)
    y_train, y_test = frame("y_train", 5, y), frame("y_test", 5, y)
    other = frame("other", 6)
    return dict(raw=raw, clean=clean, x_train=x_train, x_test=x_test, y=y, y_train=y_train, y_test=y_test,
                other=other)  # fmt: skip


def model(line=9, **links):
    return states.ModelState(value=LogisticRegression(), names={"model"}, line_no=line, **links)


@pytest.mark.parametrize(
    "links, expected",
    [
        ({}, set()),
        (dict(training_dataset="x_train", validation_dataset=["x_test"]), {"clean"}),
        (dict(training_labels="y_train", validation_labels=["y_test"]), {"y"}),
        # datasets and labels contribute independently
        (dict(training_dataset="x_train", validation_dataset=["x_test"],
              training_labels="y_train", validation_labels=["y_test"]), {"clean", "y"}),  # fmt: skip
        (dict(validation_dataset=["x_test"], training_labels="y_train", validation_labels=["y_test"]), {"y"}),
        (dict(training_dataset="x_train", validation_dataset=[]), set()),
        (dict(training_dataset="x_train", validation_dataset=["other"]), set()),
        # only the lowest common ancestor, not raw above it; several validation states are all compared
        (dict(training_dataset="x_train", validation_dataset=["other", "x_test", "y_test"]), {"clean"}),
        # validated on its own training data: the training state itself
        (dict(training_dataset="x_train", validation_dataset=["x_train"]), {"x_train"}),
    ],
    ids=["no-links", "datasets", "labels", "both", "labels-without-training-data", "no-validation",
         "unrelated", "several-validation-states", "self-validated"],  # fmt: skip
)
def test_lowest_common_ancestors_of_training_and_validation_data(lineage, links, expected):
    resolved = {k: ([lineage[n] for n in v] if isinstance(v, list) else lineage[v]) for k, v in links.items()}
    result = ScanResult(model(**resolved))
    assert result.training_validation_common_ancestors == {lineage[name] for name in expected}
    assert result.calls == 1


def test_a_result_without_models_has_no_common_ancestors():
    assert ScanResult().training_validation_common_ancestors == set()


def test_training_data_without_rows_counts_as_absent(lineage):
    empty_train = frame("X_train", 3, lineage["clean"], rows=0)
    result = ScanResult(model(training_dataset=empty_train, validation_dataset=[lineage["x_test"]]))
    assert result.training_validation_common_ancestors == set()


def test_an_ancestor_shared_by_two_models_is_held_once(lineage):
    links = dict(training_dataset=lineage["x_train"], validation_dataset=[lineage["x_test"]])
    result = ScanResult(model(9, **links), model(12, **links))
    ancestors = result.training_validation_common_ancestors
    assert ancestors == {lineage["clean"]} and len(ancestors) == 1


def test_the_training_length_is_not_computed_without_validation_data(lineage, monkeypatch):
    lengths = []
    real_len = type(lineage["x_train"]).__len__
    monkeypatch.setattr(type(lineage["x_train"]), "__len__", lambda self: lengths.append(self) or real_len(self))
    ScanResult(model(training_dataset=lineage["x_train"])).training_validation_common_ancestors
    assert lengths == []
    ScanResult(model(training_dataset=lineage["x_train"], validation_dataset=[lineage["x_test"]])
               ).training_validation_common_ancestors  # fmt: skip
    assert lengths == [lineage["x_train"]]


def test_the_result_is_a_new_set_the_caller_owns(lineage):
    links = dict(training_dataset=lineage["x_train"], validation_dataset=[lineage["x_train"]])
    result = ScanResult(model(**links))
    first = result.training_validation_common_ancestors
    first.add(lineage["other"])
    assert result.training_validation_common_ancestors == {lineage["x_train"]}


def test_an_error_of_the_ancestor_search_reaches_the_reader(lineage, monkeypatch):
    def broken(self, comparison_state):
        raise RuntimeError("lineage cycle")

    monkeypatch.setattr(type(lineage["x_train"]), "get_lowest_common_ancestor_states", broken)
    result = ScanResult(model(training_dataset=lineage["x_train"], validation_dataset=[lineage["x_test"]]))
    with pytest.raises(RuntimeError, match="lineage cycle"):
        result.training_validation_common_ancestors
