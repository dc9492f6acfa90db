"""The context-aware test runner on stand-in states: what reaches the test, what the result keeps,
which names may be called, and how captured states become datasets."""

import sys

import pandas as pd
import pytest

from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest
from vemo_ostrel.engine.implementations.runners import VemoV1ContextAwareRunner
from vemo_ostrel.engine.implementations.runners import vemo_test_runner


support = sys.modules["vemo_ostrel_rca_test_support"]  # loaded by the conftest
FRAME = pd.DataFrame({"a": [1.0, 2.0, None, 4.0], "b": [0, 1, 0, 1], "c": ["x", "y", "x", "y"]})
TABLES = (pd.DataFrame({"name": ["all"], "mask": [[]]}), pd.DataFrame({"name": ["i"], "feature": ["a"]}),
          pd.DataFrame({"name": ["i"]}))  # fmt: skip


def _test(name, category=Category.GENERAL, alias=None, metadata=None, **parameters):
    return EntityTest(
        name=name, alias=alias or name, category=category, parameters=parameters, number_of_datasets_required=1,
        number_of_models_required=0, description="d", feature_type=[], version="2.0.0", active=True,
        metadata=metadata or {},
    )  # fmt: skip


class FakeSnapshot:
    def __init__(self, calls):
        self.calls = calls

    def scan_missing_data(self, threshold=0.9, features=None):
        self.calls.append(("scan_missing_data", {"threshold": threshold, "features": features}))
        return TABLES

    def scan_drift_metrics(self, label=None, thresholds=None):
        self.calls.append(("scan_drift_metrics", {"label": label}))
        return TABLES

    def get_validator(self):
        self.calls.append(("get_validator", {}))
        return FakeValidator(self.calls)

    def scan_expectations(self, validator):
        self.calls.append(("scan_expectations", {}))
        return TABLES


class FakeValidator:
    def __init__(self, calls):
        self.calls = calls

    def expect_column_to_exist(self, **kwargs):
        self.calls.append(("expect_column_to_exist", kwargs))

    def save_expectation_suite(self, **kwargs):  # not an expectation: never reachable by alias
        self.calls.append(("save_expectation_suite", kwargs))


@pytest.fixture
def library(monkeypatch):
    """Projects and snapshots recorded instead of stored."""
    calls = []

    class Snapshots:
        def create(self, **kwargs):
            calls.append(("create", kwargs))
            return FakeSnapshot(calls)

    class Project:
        snapshots = Snapshots()

    def fake_open(name):
        calls.append(("open", {"name": name}))
        return Project()

    monkeypatch.setattr("vemo_ostrel.core.projects.open", fake_open)
    monkeypatch.setattr(vemo_test_runner, "snapshot_scan_names",
                        lambda: frozenset({"scan_missing_data", "scan_drift_metrics"}))  # fmt: skip
    return calls


def _store(**states):
    return support.FakeStore(*states.values())


def test_library_test_gets_options_without_object_ids_and_result_keeps_caller_config(library):
    store = support.FakeStore(support.FakeDataState(7, names=["df"], dataframe=FRAME))
    config = _test("scan_missing_data", alias="missing", dataset=7, threshold=0.2)
    kept = config.model_copy(deep=True)
    recorder = []

    class Telemetry:
        def event(self, **kwargs):
            recorder.append(kwargs)

    class Recommender:
        def recommend(self, result):
            recorder.append(("recommend", result.test_name))
            return "config"

    class Logs:
        def store(self, result):
            recorder.append(("store", result.rca_config))

    result = VemoV1ContextAwareRunner(store, Recommender(), Telemetry()).run(config, logs_storage=Logs())
    assert [c[0] for c in library] == ["open", "create", "scan_missing_data"]
    assert library[0][1] == {"name": "missing"} and library[1][1]["name"] == "missing"
    assert library[1][1]["comparison_dataset"] is None and library[1][1]["model"] is None
    assert library[2][1] == {"threshold": 0.2, "features": None}
    assert result.test_ran and result.result is TABLES and result.test_name == "missing"
    assert result.test is config and result.test_params is config.parameters and config == kept
    assert result.test_started.tzinfo is not None and result.test_finished >= result.test_started
    # stored before the recommendation, so the log never carries it
    assert recorder == [("store", None), {"event_type": "test", "label": "missing"}, ("recommend", "missing")]
    assert result.rca_config == "config"


@pytest.mark.parametrize(
    "name, declares_label",
    [("scan_missing_data", False), ("scan_drift_metrics", True)],
)
def test_label_reaches_only_scans_that_declare_it(library, name, declares_label):
    store = support.FakeStore(support.FakeDataState(7, dataframe=FRAME))
    VemoV1ContextAwareRunner(store).run(_test(name, dataset=7, label="b"))
    (_, options), = [c for c in library if c[0] == name]
    assert ("label" in options and options["label"] == "b") == declares_label


@pytest.mark.parametrize("name", ["get_validator", "__class__", "calculate_significant_features", "nope"])
def test_a_name_outside_the_scans_calls_nothing(library, name):
    store = support.FakeStore(support.FakeDataState(7, dataframe=FRAME))
    with pytest.raises(ValueError, match='^Unable to find appropriate test for "alias"$'):
        VemoV1ContextAwareRunner(store).run(_test(name, alias="alias", dataset=7))
    assert library == [] and store.asked == []


@pytest.mark.parametrize(
    "alias, ran, called",
    [
        ("expect_column_to_exist", True, ["get_validator", "expect_column_to_exist", "scan_expectations"]),
        ("save_expectation_suite", False, ["get_validator"]),
        ("expect_missing_thing", False, ["get_validator"]),
    ],
)
def test_expectations_run_only_under_an_expect_name(library, alias, ran, called):
    store = support.FakeStore(support.FakeDataState(7, dataframe=FRAME))
    logs = []

    class Logs:
        def store(self, result):
            logs.append(result)

    result = VemoV1ContextAwareRunner(store).run(
        _test("anything", Category.GREAT_EXPECTATIONS, alias=alias, dataset=7, column="a"), logs_storage=Logs()
    )
    assert [c[0] for c in library][2:] == called
    assert result.test_ran is ran and (result.result is TABLES) is ran and result.test_finished is not None
    assert logs == [result]


def test_builtin_test_gets_the_state_and_keeps_dataset_in_params(monkeypatch):
    state = support.FakeDataState(7, dataframe=FRAME)
    seen = {}

    def fake_builtin(dataset, **kwargs):
        seen.update(dataset=dataset, **kwargs)
        return TABLES

    monkeypatch.setattr(EntityTest, "test", property(lambda self: fake_builtin))
    config = _test("z_score", Category.UNIVARIATE, dataset=7, threshold=3)
    result = VemoV1ContextAwareRunner(support.FakeStore(state)).run(config)
    assert seen == {"dataset": state, "threshold": 3} and result.test_params == {"dataset": 7, "threshold": 3}
    with pytest.raises(NotImplementedError, match="^Test: no_such is not implemented$"):
        VemoV1ContextAwareRunner(support.FakeStore(state)).run(_test("no_such", Category.UNIVARIATE, dataset=7))


# -- datasets and models from captured states -------------------------------------------------------

filtered = VemoV1ContextAwareRunner._get_filtered_dataframe_or_series


@pytest.mark.parametrize(
    "metadata, columns",
    [
        ({"dataset": {"features": ["c", "a"]}}, ["a", "c"]),
        ({"dataset": {"features": ["zz"]}}, []),
        ({"dataset": {"features": "a"}}, ["a", "b", "c"]),
        ({"other": {"features": ["a"]}}, ["a", "b", "c"]),
        ({"dataset": {}}, ["a", "b", "c"]),
        (None, ["a", "b", "c"]),
    ],
)
def test_column_filter(metadata, columns):
    assert list(filtered(metadata, support.FakeDataState(1, dataframe=FRAME), "dataset").columns) == columns


def _build(store, parameters, metadata=None, features="dataset", labels="dataset_label"):
    return VemoV1ContextAwareRunner._construct_v1_dataset(
        code_scan_results=store, dataset_features_name=features, dataset_label_name=labels,
        parameters=parameters, parameters_metadata=metadata,
    )  # fmt: skip


def test_datasets_from_states():
    labels = pd.DataFrame({"y": [0, 1, 0, 1], "w": [1, 1, 1, 1]})
    store = support.FakeStore(
        support.FakeDataState(1, dataframe=FRAME[["a", "b"]]), support.FakeDataState(2, dataframe=labels),
        support.FakeDataState(3, dataframe=FRAME["a"]),
    )
    assert _build(store, {"dataset": 0}) is None and _build(store, {"dataset": 99}) is None
    # the comparison labels are filtered by their own metadata entry
    meta = {"comparison_dataset_label": {"features": ["y"]}, "dataset_label": {"features": ["w"]}}
    built = _build(store, {"comparison_dataset": 1, "comparison_dataset_label": 2}, meta,
                   "comparison_dataset", "comparison_dataset_label")  # fmt: skip
    assert built.target_name == "y" and built.number_of_samples == 4
    series = _build(store, {"dataset": 3})
    assert series.number_of_samples == 4  # the series went in as a one-column frame
    with pytest.raises(Exception) as caught:
        _build(store, {"dataset": 1, "label": 5})
    inner = caught.value.args[0]
    assert str(inner[0]) == "Failed to parse dataset to vemo 1.x format"
    assert isinstance(inner[1], TypeError) and str(inner[1]) == "Dataset label (name) has unknown type '<class 'int'>'"


def test_model_data_fills_only_the_missing_base_dataset(library, monkeypatch):
    train, valid = pd.DataFrame({"a": [1.0, 2.0, 3.0]}), pd.DataFrame({"a": [5.0, 6.0]})
    states = [support.FakeDataState(i, dataframe=frame) for i, frame in
              [(1, train), (2, pd.DataFrame({"y": [0, 1, 0]})), (3, valid), (4, pd.DataFrame({"y": [1, 0]})),
               (5, FRAME[["a"]])]]  # fmt: skip
    model = support.FakeModelState(9, training_dataset=states[0], training_labels=states[1],
                                   validation_dataset=[states[2]], validation_labels=[states[3]])  # fmt: skip
    model.value = object()
    store = support.FakeStore(*states, model)
    VemoV1ContextAwareRunner(store).run(_test("scan_missing_data", model=9, comparison_dataset=5))
    created = next(c[1] for c in library if c[0] == "create")
    assert created["dataset"].number_of_samples == 2 and created["dataset"].target_name == "y"
    # kept: a comparison dataset the parameters name
    assert created["comparison_dataset"].number_of_samples == 4
    library.clear()
    VemoV1ContextAwareRunner(store).run(_test("scan_drift_metrics", model=9))
    created = next(c[1] for c in library if c[0] == "create")
    assert created["dataset"].number_of_samples == 3 and created["comparison_dataset"].number_of_samples == 2
