import json
import logging
import threading
from uuid import uuid4

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.entities.rca_config import VemoModel, VemoTestContext
from vemo_ostrel.engine.entities.rca_config.rca_config import get_datastate
from vemo_ostrel.engine.entities.results import RCAResults
from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult
from vemo_ostrel.engine.entities.scanner import (
    AbstractAgentState,
    DataframeState,
    DataStateFactory,
    FunctionMapping,
    ModelState,
    UnstructuredState,
)
from vemo_ostrel.engine.implementations.scanner import scan_results as scan_results_module
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult, _NodeRecord
from vemo_ostrel.engine.utils import lineage_utils

M = "main"
F = "fit," + "0123456789abcdef"
G = "go," + "fedcba9876543210"
L = "for row in rows:,#3"


class Model:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.zeros(len(x))


class Agent(AbstractAgentState[object]):
    @property
    def system_prompt(self):
        return None

    @property
    def tools(self):
        return []

    @property
    def model(self):
        return None


def frame(rows=2, cols=("a",)):
    return pd.DataFrame({c: range(rows) for c in cols})


def make_state(kind, value, stack=(M,), names=(), line=1, state_name=None):
    return kind(value=value, func_stack=tuple(stack), names=set(names), line_no=line, state_name=state_name)


def data(value=None, *args, **kwargs):
    return make_state(DataframeState, frame() if value is None else value, *args, **kwargs)


def plain(value=None, *args, **kwargs):
    return make_state(UnstructuredState, object() if value is None else value, *args, **kwargs)


def link(child, *parents):
    for aparent in parents:
        child.parent.add(aparent)
        aparent.children.add(child)


def store_of(*states):
    store = CodeScannerResult()
    for state in states:
        store.add_result(state)
    return store


class TestMap:
    def test_new_store_is_empty(self):
        store = CodeScannerResult()
        assert store.values == [] and store.scan_errors is None and store.scanner_errors == []
        assert store.get_state_by_id_and_func_stack(1, (M,)) is None
        for query in ("list_states", "list_dataframes", "list_models", "list_agents", "get_models",
                      "get_dataframes", "get_agent_states", "get_unstructured_states", "candidate_test_states"):
            result = getattr(store, query)
            assert (result() if callable(result) else result) == []

    def test_same_key_merges_names_into_the_first_state(self):
        value = frame()
        a, b = data(value, names={"df"}), data(value, names={"df2"})
        store = store_of(a, b, a)
        assert store.values == [a] and store.values[0] is a
        assert a.names == {"df", "df2"} and b.names == {"df2"}
        assert store.get_state_by_id_and_func_stack(id(value), (M,)) is a

    def test_keys_differ_by_id_and_by_stack_and_a_prefix_is_another_key(self):
        value = frame()
        a, b, c = data(value), data(value, stack=(M, F)), data(stack=(M, F))
        store = store_of(a, b, c)
        assert store.values == [a, b, c]
        assert store.get_state_by_id_and_func_stack(id(value), (M, F)) is b
        assert store.get_state_by_id_and_func_stack(id(value), (M, F, G)) is None

    def test_values_is_a_snapshot_and_clear_keeps_errors_and_imports(self):
        a, b = data(), data()
        store = store_of(a)
        store.imports = "import pandas as pd"
        store.scan_errors = {"type": "X", "message": "1", "filename": None, "line_number": None, "traceback": None}
        store.scan_errors = {"type": "Y", "message": "2", "filename": None, "line_number": None, "traceback": None}
        snapshot = store.values
        store.add_result(b)
        assert len(snapshot) == 1
        store.clear()
        assert store.values == [] and store.scan_errors["type"] == "Y" and store.imports == "import pandas as pd"
        store.add_result(b)
        store.add_result(a)
        assert store.values == [b, a] and store.get_state_by_object_id(a.object_id) is a

    def test_threads_adding_one_key_leave_one_entry_with_every_name(self):
        value = frame()
        store = CodeScannerResult()

        def add(i):
            for j in range(200):
                store.add_result(data(value, names={f"n{i}_{j}"}))

        threads = [threading.Thread(target=add, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(store.values) == 1 and len(store.values[0].names) == 800

    def test_scanner_errors_are_kept_apart_from_the_scan_error(self, caplog):
        store = CodeScannerResult()
        with caplog.at_level(logging.WARNING, logger=scan_results_module.__name__):
            store.add_scanner_error(LookupError("no node on line"), "/work/app.py", 12)
        assert store.scan_errors is None
        assert store.scanner_errors == [
            {"type": "LookupError", "message": "no node on line", "filename": "/work/app.py", "line_number": 12}
        ]
        store.scanner_errors.clear()
        assert len(store.scanner_errors) == 1
        assert "no node on line" in caplog.text

    def test_node_record_compares_by_fields_and_has_no_order(self):
        a = data()
        assert _NodeRecord(1.0, [a]) == _NodeRecord(distance=1.0, path=[a])
        with pytest.raises(TypeError):
            _NodeRecord(1.0, []) < _NodeRecord(2.0, [])


class TestBestState:
    @pytest.fixture
    def abc(self):
        value = frame()
        a, b, c = data(value, (M,)), data(value, (M, F)), data(value, (M, F, L))
        return value, a, b, c

    @pytest.mark.parametrize(
        "request_stack, expected",
        [((M, F, L), "c"), ((M, F, G), "b"), ((M, G), "a"), ((M, F, L, G), "c"), ((M,), "a")],
    )
    def test_worked_example(self, abc, request_stack, expected):
        value, a, b, c = abc
        store = store_of(a, b, c)
        found = store.get_best_state_by_id_and_func_stack(id(value), request_stack)
        assert found is {"a": a, "b": b, "c": c}[expected]
        assert store.get_best_state_by_id_and_func_stack(id(value) + 1, request_stack) is None

    def test_fallback_takes_the_shallowest_then_the_first(self, abc):
        value, a, b, c = abc
        d = data(value, (M, G))
        assert store_of(c, b).get_best_state_by_id_and_func_stack(id(value), (M,)) is b
        assert store_of(b, d).get_best_state_by_id_and_func_stack(id(value), (M,)) is b
        assert store_of(d, b).get_best_state_by_id_and_func_stack(id(value), (M,)) is d
        # An empty stack encloses every request, but a deeper enclosing state wins.
        e = data(value, ())
        assert store_of(e, a).get_best_state_by_id_and_func_stack(id(value), (M, G)) is a
        assert store_of(e, b).get_best_state_by_id_and_func_stack(id(value), (M, G)) is e

    def test_stacks_are_compared_element_by_element(self):
        # A loop at line 6 does not enclose one at line 61, though "...#6" is a text prefix of "...#61".
        value = frame()
        outer = data(value, (M,))
        line6 = data(value, (M, "for x in xs:,#6"))
        store = store_of(outer, line6)
        assert store.get_best_state_by_id_and_func_stack(id(value), (M, "for x in xs:,#61")) is outer
        assert store.get_parent_or_existing_state(value=value, func_stack=(M, "for x in xs:,#61", G)) is outer

    def test_typed_lookups_skip_states_of_another_kind(self):
        value = frame()
        enclosing = data(value, (M,))
        other_kind = plain(value, (M, F))
        store = store_of(enclosing, other_kind)
        assert store.get_best_state_by_id_and_func_stack(id(value), (M, F)) is other_kind
        assert store.get_dataframe_by_id_and_func_stack(id(value), (M, F)) is enclosing
        assert store.get_agent_by_id_and_func_stack(id(value), (M, F)) is None
        agent = Agent(value=value, func_stack=(M, F, G), line_no=1)
        store.add_result(agent)
        assert store.get_agent_by_id_and_func_stack(id(value), (M,)) is agent

    @pytest.mark.parametrize(
        "request_stack, expected",
        [((M, F), "b"), ((M, F, G), "b"), ((M, G), "a"), ((M,), "a"), ((G,), None), ((), None)],
    )
    def test_parent_or_existing_state(self, abc, request_stack, expected):
        value, a, b, _ = abc
        store = store_of(a, b)
        found = store.get_parent_or_existing_state(value=value, func_stack=request_stack)
        assert found is {"a": a, "b": b, None: None}[expected]


class TestQueries:
    def test_object_id_queries_pick_by_kind_in_map_order(self):
        value = frame()
        u, d = plain(value, (M,)), data(value, (M, F))
        store = store_of(u, d)
        assert store.get_state_by_object_id(id(value)) is u
        assert store.get_states_by_object_id(id(value)) == [u, d]
        assert store.get_dataframe_state_by_object_id(id(value)) is d
        assert store.get_model_state_by_object_id(id(value)) is None

    def test_kinds_and_names(self):
        model = ModelState(value=Model(), names={"df", "clf"}, line_no=1)
        d1, d2, u = data(names={"df", "df2"}), data(names={"df"}), plain(names={"thing"})
        store = store_of(model, d1, d2, u, data())
        assert store.get_models() == [model] and store.get_dataframes()[:2] == [d1, d2]
        assert store.get_unstructured_states() == [u]
        assert sorted(store.list_states()) == ["clf", "df", "df2", "thing"]
        assert sorted(store.list_dataframes()) == ["df", "df2"]
        assert sorted(store.list_models()) == ["clf", "df"]

    @pytest.mark.parametrize("line, expected", [(None, "a"), (9, "b"), (5, None), (0, "a")])
    def test_state_by_name_and_line(self, line, expected):
        a, b = data(names={"df"}, line=3), data(names={"df"}, line=9)
        model = ModelState(value=Model(), names={"df"}, line_no=9)
        store = store_of(model, a, b)
        assert store.get_dataframe_state("df", line) is {"a": a, "b": b, None: None}[expected]
        assert store.get_model_state("df") is model
        assert store.get_agent_state("df") is None

    def test_last_state_from_func_name_matches_the_whole_name(self):
        train = "train," + "1" * 16
        train_model = "train_model," + "2" * 16
        s1, s2, s3 = data(stack=(M, train)), data(stack=(M,)), data(stack=(M, train_model, "while x:,#9"))
        store = store_of(s1, s2, s3, data(stack=()))
        assert store.get_last_state_from_func_name("train") is s1
        assert store.get_last_state_from_func_name("train_model") is s3
        assert store.get_last_state_from_func_name("main") is s3
        assert store.get_last_state_from_func_name("mai") is None
        assert store.get_last_state_from_func_name("while x:") is None


class TestStateCreation:
    def test_unsupported_value_is_refused(self):
        store = CodeScannerResult()
        with pytest.raises(ValueError, match=r"^Dataset on line number: 4 is of unsupported data type: <class 'set'>$"):
            store.get_or_add_state_from_dataframe(set(), 4)
        assert store.values == []

    def test_existing_data_state_is_returned_else_one_is_created(self):
        value = frame()
        existing = data(value, (M, F), line=2)
        store = store_of(existing)
        assert store.get_or_add_state_from_dataframe(value, 30) is existing and existing.line_no == 2
        other = frame()
        created = store.get_or_add_state_from_dataframe(other, 7)
        assert isinstance(created, DataframeState) and created.line_no == 7
        assert created.names == set() and created.func_stack == ()
        assert store.values[-1] is created
        assert store.get_or_add_state_from_dataframe(other, 8) is created

    def test_stored_empty_data_state_counts_as_found(self):
        empty = frame(rows=0)
        stored = data(empty, ())
        store = store_of(stored)
        assert store.get_or_add_state_from_dataframe(empty, 5) is stored
        assert store.values == [stored]

    def test_created_data_state_takes_the_place_of_another_kind_under_its_key(self):
        value = frame()
        root, other_kind, child = data(names={"raw"}), plain(value, (), names={"v"}), data(names={"c"})
        link(other_kind, root)
        link(child, other_kind)
        store = store_of(root, other_kind, child)
        created = store.get_or_add_state_from_dataframe(value, 3)
        assert store.values == [root, created, child] and store.values[1] is created
        assert isinstance(created, DataframeState) and created.names == {"v"}
        assert created.parent == {root} and next(iter(root.children)) is created
        assert next(iter(child.parent)) is created and next(iter(created.children)) is child
        assert store.get_or_add_state_from_dataframe(value, 4) is created

    def test_factory_without_a_state_is_a_type_error(self, monkeypatch):
        monkeypatch.setattr(DataStateFactory, "create_datastate", classmethod(lambda cls, **kw: None))
        with pytest.raises(TypeError, match=r"^Unable to create DatasetState for type '<class '.*DataFrame'>'$"):
            CodeScannerResult().get_or_add_state_from_dataframe(frame(), 1)


class TestCleanUp:
    def test_nameless_data_is_dropped_unless_a_model_uses_it(self):
        root = data(names={"raw"})
        nameless, kept_for_model, nameless_plain = data(), data(), plain()
        link(nameless, root)
        link(kept_for_model, root)
        link(nameless_plain, root)
        model = ModelState(value=Model(), line_no=1, training_dataset=kept_for_model)
        agent = Agent(value=object(), line_no=1)
        store = store_of(root, nameless, kept_for_model, nameless_plain, model, agent)
        store.remove_nameless_states()
        assert store.values == [root, kept_for_model, model, agent]
        assert root.children == {kept_for_model}
        assert store.get_states_by_object_id(nameless.object_id) == []

    def test_models_without_a_bound_predict_are_dropped(self):
        fitted = ModelState(value=Model(), line_no=1)
        as_class = ModelState.model_construct(value=Model, line_no=1, func_stack=())
        no_predict = ModelState.model_construct(value=object(), line_no=1, func_stack=())
        others = [data(), plain(), Agent(value=object(), line_no=1)]
        store = store_of(others[0], as_class, fitted, others[1], no_predict, others[2])
        store.remove_invalid_modelstates()
        assert store.values == [others[0], fitted, others[1], others[2]]
        assert store.get_states_by_object_id(id(Model)) == []

    def test_loop_copies_are_dropped_in_place_and_unlinked(self):
        d1, d2, d3 = (data(names={"df"}, line=10, state_name="df") for _ in range(3))
        other_line = data(names={"df"}, line=12, state_name="df")
        same_line = data(names={"i"}, line=10, state_name="i")
        link(d2, d1)
        link(d3, d2)
        e = data(names={"e"}, line=11, state_name="e")
        link(e, d3)
        store = store_of(d1, other_line, d2, same_line, d3, e)
        store.clean_up_loop_vars({("df", 10)})
        assert store.values == [d1, other_line, same_line, e]
        assert e.parent == {d1} and e in d1.children
        assert d1.children == {e} and d2.children == set()

    def test_loop_clean_up_without_copies_changes_nothing(self):
        a, b = data(names={"x"}, state_name="x", line=4), data()
        store = store_of(a, b)
        store.clean_up_loop_vars(set())
        store.clean_up_loop_vars({("x", 4), ("y", 9)})
        assert store.values == [a, b]

    def test_two_loop_variables_each_keep_their_first_copy(self):
        x1, x2 = (data(names={"x"}, state_name="x", line=4) for _ in range(2))
        y1, y2 = (data(names={"y"}, state_name="y", line=8) for _ in range(2))
        cx, cy = data(names={"cx"}), data(names={"cy"})
        link(cx, x2)
        link(cy, y2, x1)
        store = store_of(x1, y1, x2, y2, cx, cy)
        store.clean_up_loop_vars({("x", 4), ("y", 8)})
        assert store.values == [x1, y1, cx, cy]
        assert cx.parent == {x1} and cy.parent == {x1, y1}


class TestLineage:
    def test_shortest_path(self):
        a, b, c = data(names={"a"}), data(names={"b"}), data(names={"c"})
        link(c, b)
        link(b, a)
        store = store_of(a, b, c)
        assert store.get_shortest_path(a, c) == [c, b, a]
        assert store.get_shortest_path(c, a) == []
        link(c, a)
        assert store.get_shortest_path(a, c) == [c, a]
        stranger = data()
        assert store.get_shortest_path(stranger, stranger) == [stranger]
        assert store.get_shortest_path(stranger, c) == []

    def test_shortest_path_runs_over_data_states_only(self):
        a, c = data(), data()
        middle = plain()
        link(c, middle)
        link(middle, a)
        assert store_of(a, middle, c).get_shortest_path(a, c) == []

    def test_shortest_path_survives_cycles(self):
        a, b, c = data(), data(), data()
        link(c, b)
        link(b, c)
        link(b, a)
        assert store_of(a, b, c).get_shortest_path(a, c) == [c, b, a]

    def test_validation_labels_prefer_a_named_match(self):
        model = ModelState(value=Model(), line_no=1, validation_dataset=[data(frame(3, ("a", "b")))])
        nameless, named = data(frame(3)), data(frame(3), names={"y"})
        store = store_of(data(frame(2)), nameless, named)
        assert store.get_validation_dfstate(model) is named and nameless.names == set()
        assert store.get_validation_dfstate(ModelState(value=Model(), line_no=1)) is None

    def test_validation_labels_fall_back_to_the_first_nameless_match(self):
        model = ModelState(value=Model(), line_no=1, validation_dataset=[data(frame(3, ("a", "b")))])
        first, second = data(frame(3)), data(frame(3))
        store = store_of(first, second)
        assert store.get_validation_dfstate(model) is first and first.names == {"validation_labels"}
        assert store.get_validation_dfstate(model) is first and second.names == set()

    def test_validation_labels_of_an_empty_frame_get_no_name(self):
        model = ModelState(value=Model(), line_no=1, validation_dataset=[data(frame(0, ("a", "b")))])
        first, last = data(frame(0)), data(frame(0))
        assert store_of(first, last).get_validation_dfstate(model) is last and last.names == set()

    def test_candidates_of_a_chain(self):
        a, b, c = data(names={"a"}), data(names={"b"}), data(names={"c"})
        link(c, b)
        link(b, a)
        store = store_of(a, b, c)
        assert store.candidate_test_states == [a, c]
        assert store.debug_candidate_test_states == [c]
        model = ModelState(value=Model(), line_no=1, training_dataset=b)
        store.add_result(model)
        assert store.candidate_test_states == [a, b, c, model]
        assert store.debug_candidate_test_states == [b, c, model]

    def test_full_lineage_graph_passes_every_state_but_models(self, monkeypatch):
        calls = []

        def builder(states_in_lineage, lineage_format="dot"):
            calls.append((states_in_lineage, lineage_format))
            return "graph"

        monkeypatch.setattr(lineage_utils, "create_lineage_graph_from_nodes", builder, raising=False)
        d, u, agent = data(), plain(), Agent(value=object(), line_no=1)
        store = store_of(ModelState(value=Model(), line_no=1), d, u, agent)
        assert store.create_full_lineage_graph() == "graph"
        assert store.create_full_lineage_graph("json") == "graph"
        assert calls == [({d, u, agent}, "dot"), ({d, u, agent}, "json")]


    def test_full_lineage_graph_of_a_stored_chain_renders(self):
        raw = data(names={"raw"}, line=2, state_name="raw")
        clean = data(names={"clean"}, line=3)
        clean.parent_func_mapping = FunctionMapping(function_arguments={raw.state_id}, function_name="dropna")
        link(clean, raw)
        store = store_of(raw, clean)
        dot = store.create_full_lineage_graph()
        assert dot.lstrip().startswith("digraph") and "full-lineage" in dot and "->" in dot
        lineage = json.loads(store.create_full_lineage_graph("json"))
        assert all(name in json.dumps(lineage) for name in ("raw", "clean", "dropna"))

class TestRootCauseOnTheStore:
    @pytest.fixture
    def scanned(self):
        x, y, xv, yv = frame(4, ("a", "b")), frame(4, ("t",)), frame(2, ("a", "b")), frame(2, ("t",))
        # An unstructured state of the training frame comes first: the data state must still be found.
        shadow = plain(x, (M, F))
        states = {n: data(v, names={n}) for n, v in (("x", x), ("y", y), ("xv", xv), ("yv", yv))}
        link(states["xv"], states["x"])
        model = ModelState(
            value=Model(), names={"clf"}, line_no=9, training_dataset=states["x"], training_labels=states["y"],
            validation_dataset=[states["xv"]], validation_labels=[states["yv"]],
        )
        return store_of(shadow, *states.values(), model), states

    def test_contexts_come_from_the_stored_states(self, scanned):
        store, states = scanned
        [model] = store.get_models()
        [context] = VemoModel.get_test_contexts(model)
        assert context.dataset.state is states["x"] and context.comparison_dataset.state is states["xv"]
        assert context.dataset_labels.state is states["y"] and context.model.state is model
        assert get_datastate(states["x"].object_id, store).state is states["x"]
        assert get_datastate(id(object()), store) is None

    def test_root_cause_subgraph_draws_the_stored_states(self, scanned, monkeypatch):
        drawn = []
        monkeypatch.setattr(
            lineage_utils, "create_lineage_graph_from_nodes",
            lambda states_in_lineage, lineage_format="dot": drawn.append(states_in_lineage) or "g", raising=False,
        )
        store, states = scanned
        parent = VemoTestContext(dataset=get_datastate(states["x"].object_id, store))
        child = VemoTestContext(dataset=get_datastate(states["xv"].object_id, store), parent_contexts={parent})

        def with_issue():
            issues = pd.DataFrame({"name": ["drift"], "feature": ["a"]})
            return EntityTestResult(run_id=uuid4(), test_name="t", test_params={}, test_started=None,
                                    result=(pd.DataFrame(), issues, pd.DataFrame()))

        results = RCAResults(results={("N0", child): with_issue(), ("N1", parent): with_issue()})
        assert results.get_rca_data_lineage_subgraph("json") == "g"
        assert drawn == [{states["x"], states["xv"]}]
        assert {id(s) for s in drawn[0]} == {id(states["x"]), id(states["xv"])}
