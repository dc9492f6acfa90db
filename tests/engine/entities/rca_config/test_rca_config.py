import importlib.util
import json
import sys
from pathlib import Path

import pytest
from pydantic import ValidationError


def _load_support():
    name = "vemo_ostrel_rca_test_support"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, Path(__file__).with_name("rca_support.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


support = _load_support()

import vemo_ostrel.engine.entities.rca_config as package  # noqa: E402
from vemo_ostrel.engine.entities.rca_config import (  # noqa: E402
    LineageTransitionOption,
    RCAConfig,
    RCARecommenderConfig,
    TransitionCondition,
    VemoDataset,
    VemoModel,
    VemoRCA,
    VemoRCATransitionOptions,
    VemoTestContext,
)
from vemo_ostrel.engine.entities.rca_config import rca_config as module  # noqa: E402

DEFAULT = VemoRCATransitionOptions()
SWITCH = {"switch_to_parent_context": True}


def rca(graph, entry="A"):
    return VemoRCA.model_validate({"graph": graph, "default_entrypoint": entry})


def config(graph, nodes=None, entry="A", overrides=None, cfg=None):
    return RCAConfig.model_validate({
        "tests": {"nodes": nodes if nodes is not None else {"A": ["t1"], "B": ["t2"]},
                  "config": cfg if cfg is not None else {}, "config_overrides": overrides},
        "rca": {"graph": graph, "default_entrypoint": entry},
    })


def messages(excinfo):
    return [error["msg"].removeprefix("Value error, ") for error in excinfo.value.errors()]


def test_package_exports_exactly_the_ten_names():
    assert sorted(package.__all__) == sorted([
        "VemoDataset", "VemoModel", "VemoRCA", "VemoRCATransitionOptions", "VemoTestContext", "VemoTests",
        "LineageTransitionOption", "RCAConfig", "RCARecommenderConfig", "TransitionCondition"])
    assert module.MIN_EDGE_COMPONENTS == 2


@pytest.mark.parametrize("graph, entry, message", [
    ([], "A", "Empty DAG for RCA graph."),
    ([["A"]], "A", "Invalid edge ['A']. A valid edge must be a tuple with at least 2 members."),
    # the member count is checked before cycles and before the terminal label
    ([["A", "B"], ["B", "A"], ["C"]], "A",
     "Invalid edge ['C']. A valid edge must be a tuple with at least 2 members."),
    ([["T", "A"]], "A", 'The terminal node "T" canot be used as a non-terminal node.'),
    ([["A", "B"], ["B", "A"], ["T", "A"]], "A", 'The terminal node "T" canot be used as a non-terminal node.'),
    ([["A", "A"]], "A", "Self loops with no context switch ('A', 'A') are not allowed."),
    ([["A", "A", True]], "A", "Self loops with no context switch ('A', 'A') are not allowed."),
    ([["A", "B"]], "T", 'Unknown default entry point "T" for RCA graph.'),
    ([["A", "B"]], "Z", 'Unknown default entry point "Z" for RCA graph.'),
])
def test_malformed_graph_is_rejected_with_its_message(graph, entry, message):
    with pytest.raises(ValidationError) as excinfo:
        rca(graph, entry)
    assert messages(excinfo) == [message]


@pytest.mark.parametrize("graph, cycle_nodes", [
    ([["A", "B"], ["B", "A"]], {"A", "B"}),
    ([["A", "B"], ["B", "C"], ["C", "A"]], {"A", "B", "C"}),
    # a self-loop on a node of the cycle does not excuse the cycle, wherever the search starts
    ([["A", "A", SWITCH], ["A", "B"], ["B", "A"]], {"A", "B"}),
    ([["B", "A"], ["A", "B"], ["B", "B", SWITCH]], {"A", "B"}),
    ([["X", "B"], ["B", "B", SWITCH], ["A", "A", SWITCH], ["A", "B"], ["B", "A"]], {"A", "B"}),
])
def test_every_cycle_of_two_or_more_nodes_is_rejected(graph, cycle_nodes):
    entry = graph[0][0]
    with pytest.raises(ValidationError) as excinfo:
        rca(graph, entry)
    [message] = messages(excinfo)
    listed = message.split('"')[1]
    assert message == f'Found one cycle for the nodes "{listed}". The RCA graph cannot contain cycles.'
    assert set(eval(listed)) == cycle_nodes and len(eval(listed)) == len(cycle_nodes)


def test_oversized_graph_is_refused_before_cycles_are_enumerated():
    # a complete graph has astronomically many elementary cycles; it must fail fast on its size
    nodes = [f"n{i}" for i in range(150)]
    graph = [[a, b] for a in nodes for b in nodes if a != b]
    with pytest.raises(ValidationError, match="at most 1000 nodes and 10000 edges"):
        rca(graph, "n0")


@pytest.mark.parametrize("value", [5, "AB", [5], ["AB"], [["A", 1]], {"A": "B"}])
def test_graph_that_is_not_a_list_of_text_edges_fails_validation(value):
    with pytest.raises(ValidationError):
        rca(value)


@pytest.mark.parametrize("edge, options", [
    (["A", "B"], DEFAULT),
    (["A", "B", True], VemoRCATransitionOptions(condition="failure")),
    (["A", "B", False], VemoRCATransitionOptions(condition="success")),
    (["A", "B", None], None),
    (["A", "B", SWITCH], VemoRCATransitionOptions(switch_to_parent_context=True)),
    (["A", "B", {"condition": "success", "unknown": 1}, "ignored"], VemoRCATransitionOptions(condition="success")),
])
def test_edges_take_their_normal_form(edge, options):
    assert rca([edge]).graph == [("A", "B", options), ("B", "T", None)]


def test_graph_closing_and_accepted_shapes():
    assert rca([["A", "T"]]).graph == [("A", "T", DEFAULT)]
    # a node whose only outgoing edge is its own context-switching loop gets no terminal edge
    assert rca([["A", "A", SWITCH]]).graph == [("A", "A", VemoRCATransitionOptions(**SWITCH))]
    assert len(rca([["A", "A", SWITCH], ["A", "A", None]]).graph) == 2
    assert rca([["A", "B"], ["A", "B"]]).graph[:2] == [("A", "B", DEFAULT)] * 2
    # an entry point that stands only as a target is a source through its terminal edge
    assert rca([["A", "B"]], entry="B").default_entrypoint == "B"
    options = VemoRCATransitionOptions(feature_filter=True)
    assert rca([("A", "B", options)]).graph[0][2] is options


@pytest.mark.parametrize("options", [{"lineage_transition_option": "base"}, {"condition": "Either"}])
def test_enumeration_texts_are_case_sensitive(options):
    with pytest.raises(ValidationError):
        rca([["A", "B", options]])


def test_enumerations_are_their_text():
    assert TransitionCondition.either == "either" and str(TransitionCondition.either) == "either"
    assert [m.value for m in LineageTransitionOption] == ["COMPARISON", "BASE", "COMPARISON_LABEL", "BASE_LABEL"]
    assert str(LineageTransitionOption.BASE_LABEL) == "BASE_LABEL"


@pytest.mark.parametrize("nodes, graph, message", [
    ({"T": ["t"], "A": ["t"]}, [["A", "B"]], 'The label "T" is reserved and cannot be used as a test node label.'),
    # labels are examined in order: a faulty label before "T" is reported
    ({"A": [], "T": ["t"]}, [["A", "B"]], 'The label "A" has no tests associated with it.'),
    ({"A": ["t", "  "]}, [["A", "T"]], 'Empty string test found for node "A"'),
    ({"A": ["t"]}, [["A", "B"]], 'Unable to find node "B" in test nodes.'),
])
def test_config_check_messages(nodes, graph, message):
    with pytest.raises(ValidationError) as excinfo:
        config(graph, nodes=nodes)
    assert messages(excinfo) == [message]


def test_both_invalid_parts_are_reported_together_without_the_record_check():
    with pytest.raises(ValidationError) as excinfo:
        RCAConfig.model_validate({"tests": {"nodes": {"T": []}}, "rca": {"graph": [], "default_entrypoint": "A"}})
    locations = [error["loc"] for error in excinfo.value.errors()]
    assert ("tests", "config") in locations and ("rca", "graph") in locations
    assert "reserved" not in str(excinfo.value)


def test_json_round_trip_and_defaults():
    cfg = config([["A", "B"], ["B", "C", None]], nodes={"A": ["t1"], "B": ["t2"], "C": ["t3"], "unused": ["x"]})
    assert cfg.tests.config_overrides is None
    out = json.loads(cfg.model_dump_json())
    assert list(out) == ["tests", "rca"] and out["tests"]["config_overrides"] is None
    assert out["rca"]["graph"][0] == ["A", "B", {
        "condition": "either", "switch_to_parent_context": False, "lineage_transition_option": "BASE",
        "maintain_base_comparison_linkage": False, "feature_filter": False}]
    assert out["rca"]["graph"][1] == ["B", "C", None]
    assert out["rca"]["graph"][2] == ["C", "T", None]
    assert RCAConfig.model_validate_json(cfg.model_dump_json()) == cfg


@pytest.mark.parametrize("version, ok", [("2.0.0", True), ("2.0", False)])
def test_recommender_entry_version(version, ok):
    entry = {"test_name": "z_score", "test_version": version, "extra": 1,
             "rca_config": {"tests": {"nodes": {"A": ["t"]}, "config": {}},
                            "rca": {"graph": [["A", "T"]], "default_entrypoint": "A"}}}
    if ok:
        assert str(RCARecommenderConfig.model_validate(entry).test_version) == version
    else:
        with pytest.raises(ValidationError):
            RCARecommenderConfig.model_validate(entry)


def test_overrides_copy_the_failed_tests_parameters():
    cfg = config([["A", "B"]], cfg={"A": {"t1": {"p": 1, "keep": 2}}, "B": {"t2": {}}},
                 overrides={"A": {"t1": {"p": "src", "keep": "absent", "new": "src"}},
                            "B": {"missing_test": {"q": "src"}}, "Z": {"t": {"q": "src"}}})
    value = [1, 2]
    cfg.apply_test_overrides({"src": value})
    value.append(3)
    assert cfg.tests.config == {"A": {"t1": {"p": [1, 2], "keep": 2, "new": [1, 2]}}, "B": {"t2": {}}}

    plain = config([["A", "B"]], cfg={"A": {"t1": {"p": 1}}})
    plain.apply_test_overrides({"p": 5})
    assert plain.tests.config == {"A": {"t1": {"p": 1}}}


def test_test_graph():
    options = {"condition": "failure"}
    cfg = config([["A", "B", SWITCH], ["A", "B", options]])
    graph = cfg.rca_networkx_graph
    assert list(graph.nodes) == ["A", "B", "T"]
    assert list(graph.edges) == [("A", "B"), ("B", "T")]
    # the later edge's options replace the earlier's; empty options read as the defaults
    assert graph.edges["A", "B"] == VemoRCATransitionOptions(condition="failure").model_dump()
    assert graph.edges["B", "T"] == DEFAULT.model_dump()
    assert graph.edges["A", "B"]["condition"] is TransitionCondition.failure
    graph.remove_node("A")
    assert list(cfg.rca_networkx_graph.nodes) == ["A", "B", "T"]


# --- datasets, models and contexts built from captured states ---

def data_state(object_id, names=("df",), features=("a", "b"), rows=3, **extra):
    return support.FakeDataState(object_id, names=names, features=list(features), rows=rows, **extra)


def dataset(object_id, name="d", base=False, **extra):
    return VemoDataset(name=name, object_id=object_id, state=data_state(object_id), base=base, **extra)


def test_dataset_from_state():
    state = data_state(4, names=("x", "y"), features=("b", "a", "c"))
    record = VemoDataset.from_scanned_state(state)
    assert record.name in ("x,y", "y,x") and record.state is state and record.object_id == 4
    assert (record.base, record.uri, record.columns, record.config) == (False, None, ["b", "a", "c"], {})
    assert VemoDataset.from_scanned_state(state, is_base=True, column_filter=["c", "z", "b"]).columns == ["b", "c"]
    assert VemoDataset.from_scanned_state(state, is_base=False, column_filter=[]).columns == []
    assert VemoDataset.from_scanned_state(data_state(1, names=())).name == ""
    other = VemoDataset.from_scanned_state(state)
    assert other.config is not record.config and other.columns is not record.columns


def test_dataset_text_form_hides_the_state():
    record = VemoDataset(name="y", object_id=7, state=data_state(7), base=False, columns=["target"])
    assert str(record) == "name='y' object_id=7 uri=None base=False config={} columns=['target']"
    with pytest.raises(ValidationError):
        VemoDataset(name="y", state=object(), base=False)


def test_model_records_and_contexts():
    train, labels = data_state(1, ("X",)), data_state(2, ("y",))
    vals = [data_state(3, ("Xv",)), data_state(4, ("Xw",))]
    vlabels = [data_state(5, ("yv",)), data_state(6, ("yw",))]
    state = support.FakeModelState(9, names=("clf",), training_dataset=train, training_labels=labels,
                                   validation_dataset=vals, validation_labels=vlabels)
    model = VemoModel.from_scanned_state(state)
    assert (model.name, model.object_id, model.trained, hash(model)) == ("clf", 9, False, 9)
    assert VemoModel.from_scanned_state(support.FakeModelState(8)).name == "AnonymousModel"

    contexts = VemoModel.get_test_contexts(state)
    assert [c.comparison_dataset.object_id for c in contexts] == [3, 4]
    assert [c.comparison_dataset_labels.object_id for c in contexts] == [5, 6]
    assert contexts[0].model is contexts[1].model and contexts[0].dataset is not contexts[1].dataset

    def contexts_of(**members):
        base = dict(training_dataset=train, training_labels=labels)
        return VemoModel.get_test_contexts(support.FakeModelState(9, **{**base, **members}))

    assert len(contexts_of(validation_dataset=vals, validation_labels=vlabels[:1])) == 1
    assert contexts_of(validation_dataset=vals) == []
    [single] = contexts_of()
    assert single.comparison_dataset is None and single.dataset_labels.object_id == 2
    # training data without rows counts as missing
    assert contexts_of(training_dataset=data_state(1, rows=0)) == []


def test_context_from_test():
    base = data_state(1, names=("train",), features=("f1", "f2", "f3"))
    comparison = data_state(2, names=("test",), features=("f1", "f2", "f3"))
    label = data_state(3, names=("y",), features=("label",))
    model = support.FakeModelState(4, names=("clf",))
    store = support.FakeStore(base, comparison, label, model)

    only = VemoTestContext.from_test(test_config=support.FakeTest({"dataset": 1}), scan_results=store)
    assert only.dataset.columns == ["f1", "f2", "f3"] and not only.dataset.base
    assert (only.dataset_labels, only.comparison_dataset, only.model, only.base_features) == (None, None, None, [])

    full = {"dataset": 1, "comparison_dataset": 2, "dataset_label": 3, "comparison_dataset_label": 3,
            "model": 4, "features": ["f2", "f1"]}
    ctx = VemoTestContext.from_test(test_config=support.FakeTest(full, True), scan_results=store)
    assert ctx.base_features == ["f2", "f1"] and ctx.dataset.columns == ["f2", "f1"]
    assert ctx.comparison_dataset.columns == ["f2", "f1"] and ctx.dataset_labels.columns == ["label"]
    assert ctx.model.name == "clf"
    assert str(ctx) == ("Base Dataset = train, Base Label Dataset = name='y' object_id=3 uri=None base=False "
                        "config={} columns=['label'], Comparison Dataset = test, Comparison Label Dataset = "
                        "name='y' object_id=3 uri=None base=False config={} columns=['label'], Model = clf")

    own = VemoTestContext.from_test(test_config=support.FakeTest({"dataset": 1}, True), scan_results=store)
    assert own.base_features == ["f1", "f2", "f3"]
    ignored = VemoTestContext.from_test(
        test_config=support.FakeTest({"dataset": 1, "features": ["f1"], "model": 1}), scan_results=store)
    assert ignored.base_features == [] and ignored.dataset.columns == ["f1", "f2", "f3"] and ignored.model is None

    for parameters in ({}, {"dataset": None}, {"dataset": 4}):
        with pytest.raises(ValidationError):
            VemoTestContext.from_test(test_config=support.FakeTest(parameters), scan_results=store)
    store.asked.clear()
    assert module.get_datastate(object_id=None, scan_results=store) is None and store.asked == []


def test_context_equality_hash_and_text():
    train, test = dataset(1, "train", base=True), dataset(2, "test")
    ctx = VemoTestContext(dataset=train, comparison_dataset=test)
    assert str(ctx) == ("Base Dataset = train, Base Label Dataset = None, Comparison Dataset = test, "
                        "Comparison Label Dataset = None, Model = None")
    assert hash(train) == hash(2) and hash(dataset(None)) == hash(hash(None))

    same = VemoTestContext(dataset=train, comparison_dataset=test, child_context=ctx, base_features=["a"])
    assert same == ctx and hash(same) == hash(ctx) and len({ctx, same}) == 1
    for changed in (dict(entrypoint="A"), dict(parent_contexts={same})):
        other = VemoTestContext(dataset=train, comparison_dataset=test, **changed)
        assert other != ctx and hash(other) == hash(ctx)
    assert ctx != "Base Dataset = train" and VemoTestContext(dataset=train) != ctx
    assert VemoTestContext(dataset=train).parent_contexts is not VemoTestContext(dataset=train).parent_contexts
