import functools
import json
import logging
import shutil
import subprocess
from pathlib import Path

import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import trace_harness
from vemo_ostrel.engine.entities.scanner import FunctionMapping, ModelState, UnstructuredState
from vemo_ostrel.engine.implementations.scanner.helpers import capture_utils
from vemo_ostrel.engine.implementations.scanner.helpers.capture_utils import UnableToGetSourceError, link_state_to_parents
from vemo_ostrel.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult

CORPUS = Path(__file__).resolve().parent.parent / "corpus"


@functools.cache
def traced(name, finish=False):
    """One traced run per corpus file and mode; tests only read the result."""
    return trace_harness.trace_session(CORPUS / name, finish=finish)


def named(store, name):
    return [s for s in store.values if name in s.names]


def one_named(store, name, stack=None):
    found = [s for s in named(store, name) if stack is None or s.func_stack == stack]
    assert len(found) == 1, (name, [(s.names, s.func_stack) for s in found])
    return found[0]


def ancestors(state):
    seen, stack = set(), list(state.parent)
    while stack:
        current = stack.pop()
        if current not in seen:
            seen.add(current)
            stack.extend(current.parent)
    return seen


def ancestor_names(state):
    return set().union(*(s.names for s in ancestors(state)))


def functions_on(stack):
    return [element.split(",")[0] for element in stack if not element.startswith(("main", "for "))]


# --- a traced data-science pipeline ---------------------------------------------------------------


@pytest.mark.parametrize(
    "variable, expected_ancestors",
    [
        ("prepared", {"raw", "doubled"}),
        ("smallest", {"raw"}),
        ("train", {"prepared", "raw"}),
        ("test", {"prepared", "raw"}),
        ("features", {"train", "prepared", "raw"}),
        ("labels", {"train", "prepared", "raw"}),
    ],
)
def test_module_level_frames_lead_back_to_their_sources(variable, expected_ancestors):
    store = traced("capture_pipeline.py", finish=True).store
    state = one_named(store, variable, stack=("main",))
    assert isinstance(state.value, (pd.DataFrame, pd.Series))
    assert expected_ancestors <= ancestor_names(state)


def test_pipeline_model_and_run_outcome():
    session = traced("capture_pipeline.py", finish=True)
    assert session.store.scan_errors is None and session.store.scanner_errors == []
    model = session.store.get_model_state("model")
    assert isinstance(model, ModelState) and isinstance(model.value, LogisticRegression)
    assert model.func_stack == ("main",)
    # the scanner's model hooks run on the harness's events too
    assert (model.training_dataset.state_name, model.training_labels.state_name) == ("features", "labels")
    assert len(model.validation_dataset) == 1


def test_call_capture_copies_the_caller_state_under_the_callee_stack():
    store = traced("capture_pipeline.py").store
    raw = one_named(store, "raw", stack=("main",))
    copies = [s for s in named(store, "frame") if functions_on(s.func_stack) == ["prepare"]]
    assert len(copies) == 1
    copy = copies[0]
    assert copy.state_name == "frame" and copy.value is raw.value
    assert copy.parent == {raw}
    assert copy.parent_func_mapping.function_name == "Assign"
    assert copy.parent_func_mapping.function_arguments == {raw.state_id}
    # the shared set is intended: the copy is a child of the caller's state and of itself
    assert copy.children is raw.children and copy in raw.children


def test_a_value_returned_through_a_user_function_links_to_its_state_inside():
    store = traced("capture_pipeline.py").store
    doubled = one_named(store, "doubled")
    assert functions_on(doubled.func_stack) == ["prepare"]
    (inside,) = doubled.parent
    assert functions_on(inside.func_stack) == ["prepare", "double"]
    assert "part * 2" in inside.names and inside.parent_func_mapping.function_name == "part * 2"
    assert doubled.parent_func_mapping.function_name == "Assign"
    assert doubled.parent_func_mapping.function_arguments == {inside.state_id}
    assert {"part"} <= set().union(*(p.names for p in inside.parent))


def test_closures_called_in_a_loop_get_one_stack_per_call():
    store = traced("capture_pipeline.py").store
    raw = one_named(store, "raw", stack=("main",))
    scale_copies = [s for s in named(store, "frame") if functions_on(s.func_stack) == ["scale"]]
    assert len({s.func_stack for s in scale_copies}) == 2
    assert all(s.value is raw.value and s.parent == {raw} for s in scale_copies)
    scaled = named(store, "scaled")
    assert len({id(s.value) for s in scaled}) == 2
    assert all(s.func_stack[0] == "main" and s.func_stack[1].startswith("for factor in") for s in scaled)


def test_recursion_nests_one_function_element_per_level():
    store = traced("capture_pipeline.py").store
    depths = sorted(len(functions_on(s.func_stack)) for s in named(store, "frame") if "halve" in functions_on(s.func_stack))
    assert depths == [1, 2, 3]
    smallest = one_named(store, "smallest", stack=("main",))
    assert len(smallest.value) == 1


# --- generators, threads and asyncio tasks ------------------------------------------------------


def test_generators_made_anew_in_a_loop_are_told_apart():
    store = traced("capture_batches.py").store
    orders = one_named(store, "orders", stack=("main",))
    copies = [s for s in named(store, "frame") if functions_on(s.func_stack) == ["batches"] and s.parent == {orders}]
    assert len({s.func_stack for s in copies}) == 2  # one generator per epoch
    batches = [s for s in named(store, "batch")]
    assert len(batches) == 6 and all(s.state_name == "batch" and s.line_no == 13 for s in batches)


def test_loop_clean_up_keeps_one_state_per_loop_variable():
    store = traced("capture_batches.py", finish=True).store
    (batch,) = [s for s in store.values if s.state_name == "batch"]
    assert "orders" in ancestor_names(batch)


def test_each_thread_matches_its_own_tuple_assignment():
    store = traced("capture_threads.py").store
    summarise_stacks = {s.func_stack for s in named(store, "part")}
    assert len(summarise_stacks) == 2
    for stack in summarise_stacks:
        first = one_named(store, "first", stack=stack)
        total = one_named(store, "total", stack=stack)
        part = one_named(store, "part", stack=stack)
        assert first.parent_func_mapping.function_name == "Assign"
        (inside,) = first.parent
        assert functions_on(inside.func_stack)[-1] == "head_of" and inside.func_stack[: len(stack)] == stack
        assert total.parent_func_mapping.function_name == "part.sum" and total.parent == {part}
    regions = {frozenset(s.value["region"]) for s in named(store, "part")}
    assert regions == {frozenset({"n"}), frozenset({"s"})}


def test_frames_returned_by_asyncio_tasks_are_captured_per_task():
    store = traced("capture_tasks.py").store
    loaded = [s for s in store.values if functions_on(s.func_stack) == ["gather_feeds", "load"]]
    assert len({s.func_stack for s in loaded}) == 3
    # gathered and task-group tasks alike nest under the stack of the coroutine that awaits them
    (awaiting,) = {s.func_stack for s in store.values if functions_on(s.func_stack) == ["gather_feeds"]}
    assert awaiting[0] == "main" and all(s.func_stack[:-1] == awaiting for s in loaded)
    assert sorted(len(s.value) for s in loaded) == [1, 2, 3]
    combined = one_named(store, "combined", stack=("main",))
    assert len(combined.value) == 6
    (joined,) = combined.parent
    assert functions_on(joined.func_stack) == ["gather_feeds"] and joined.value is combined.value


# --- failures of the scanner stay the scanner's ------------------------------------------------


def test_a_return_onto_a_line_without_a_node_is_a_scanner_error(caplog):
    script = CORPUS / "decorated_model.py"
    with caplog.at_level(logging.WARNING):
        guarded = trace_harness.trace_session(script)
    assert guarded.globals.get("finished") is True
    assert guarded.store.scan_errors is None
    errors = [e for e in guarded.store.scanner_errors if e["type"] == "UnableToGetSourceError"]
    assert {"filename": str(script), "line_number": 7} in [
        {k: e[k] for k in ("filename", "line_number")} for e in errors
    ]
    assert all(e["message"] == "Unable to get AST node for return statement" for e in errors)
    assert any(r.levelno == logging.WARNING and "UnableToGetSourceError" in r.getMessage() for r in caplog.records)
    assert one_named(guarded.store, "flags", stack=("main",)) is not None

    # the captures themselves keep raising: unguarded, the error ends the user's run
    unguarded = trace_harness.trace_session(script, guarded=False)
    assert "finished" not in unguarded.globals
    assert unguarded.store.scan_errors["type"] == "UnableToGetSourceError"


def test_a_failing_line_pass_is_recorded_and_the_other_pass_still_runs(monkeypatch):
    def broken(loop):
        raise RuntimeError("no loop analysis")

    monkeypatch.setattr(capture_utils, "get_loop_iterated_variables", broken)
    session = trace_harness.trace_session(
        """
        import pandas as pd
        frames = []
        for n in (1, 2):
            frame = pd.DataFrame({"v": range(n)})
            frames.append(frame)
        done = True
        """,
        finish=False,
    )
    assert session.globals.get("done") is True and session.store.scan_errors is None
    errors = session.store.scanner_errors
    assert errors and {e["type"] for e in errors} == {"RuntimeError"}
    assert {e["line_number"] for e in errors} <= {4, 5, 6}
    assert named(session.store, "frame")  # the unstructured pass and return capture went on


# --- call capture cases ----------------------------------------------------------------------------


def test_call_capture_skips_self_and_classes_and_merges_one_object_passed_twice():
    store = trace_harness.trace_snippet(
        """
        import pandas as pd

        def pick(a, b, kind, self=None):
            return a

        raw = pd.DataFrame({"v": [1, 2]})
        other = pd.DataFrame({"w": [3]})
        out = pick(raw, raw, pd.DataFrame, self=other)
        done = True
        """,
        finish=False,
    )
    raw = one_named(store, "raw", stack=("main",))
    inside = [s for s in store.values if functions_on(s.func_stack) == ["pick"]]
    assert len(inside) == 1, "one state for the object passed as a and b; none for self or kind"
    (copy,) = inside
    assert copy.value is raw.value and {"a", "b"} <= copy.names and copy.state_name == "a"
    assert copy.parent == {raw}


# --- parent linking ------------------------------------------------------------------------------


M = "main"
LOOP_6 = "for row in rows:,#6"
LOOP_61 = "for row in rows:,#61"


def _state(value, stack, name=None):
    return UnstructuredState(line_no=1, value=value, func_stack=stack, names={name} if name else set())


def _link(store, new_state, value, parents=None, locals_snapshot=None, function_name="Anonymous", user_functions=()):
    registry = UserFunctionRegistry()
    for name in user_functions:
        registry.add(name)
    mapping = FunctionMapping(function_name=function_name)
    link_state_to_parents(
        new_state=new_state,
        value=value,
        unfiltered_parents=parents or {},
        function_mapping=mapping,
        scan_results=store,
        locals_snapshot=locals_snapshot or {},
        user_functions=registry,
    )
    return mapping


@pytest.mark.parametrize(
    "new_stack, stored_stacks, parent_index",
    [
        ((M,), [(M, "f,1"), (M, "f,1", "g,2"), (M, "h,3")], 0),  # least depth, first in map order
        ((M,), [(M, "f,1", "g,2"), (M, "h,3")], 1),
        ((M, "f,1"), [(M,)], None),  # an enclosing stack is no same-object parent
        ((M, LOOP_6), [(M, LOOP_61)], None),  # elements compare whole: line 6 is not line 61
        ((M, "f,1"), [(M, "f,10")], None),
        ((M, LOOP_6), [(M, LOOP_6, "g,2")], 0),
    ],
)
def test_same_object_rule_compares_stacks_element_by_element(new_stack, stored_stacks, parent_index):
    store = CodeScannerResult()
    value = object()
    stored = [_state(value, stack, name=f"s{i}") for i, stack in enumerate(stored_stacks)]
    for state in stored:
        store.add_result(state)
    new_state = _state(value, new_stack)
    mapping = _link(store, new_state, value)
    if parent_index is None:
        assert new_state.parent == set() and mapping.function_name == "Anonymous"
    else:
        expected = stored[parent_index]
        assert new_state.parent == {expected} and new_state in expected.children
        assert mapping.function_name == "Assign" and mapping.function_arguments == {expected.state_id}


@pytest.mark.parametrize(
    "function_name, clean_recorded, expected_parents, expected_name",
    [
        ("clean", True, {"frame", "weights", "inside_clean"}, "Assign"),  # joins, never replaces
        ("clean", False, {"frame", "weights"}, "clean"),  # nothing recorded: the real parents stay
        ("frame.merge", True, {"frame", "weights"}, "frame.merge"),  # not a user function
    ],
)
def test_name_rule_keeps_the_read_variables_states(function_name, clean_recorded, expected_parents, expected_name):
    store = CodeScannerResult()
    frame, weights, other = pd.DataFrame({"a": [1]}), pd.DataFrame({"w": [1]}), object()
    store.add_result(_state(frame, (M,), "frame"))
    store.add_result(_state(weights, (M,), "weights"))
    if clean_recorded:
        store.add_result(_state(other, (M, "clean,00000000000000aa"), "inside_clean"))
    result = object()
    new_state = _state(result, (M,))
    mapping = _link(
        store,
        new_state,
        result,
        parents={"frame": {function_name}, "weights": {function_name}, "unknown": {"x"}},
        locals_snapshot={"frame": frame, "weights": weights},
        function_name=function_name,
        user_functions=("clean",),
    )
    assert set().union(*(p.names for p in new_state.parent)) == expected_parents
    assert all(new_state in p.children for p in new_state.parent)
    assert mapping.function_arguments == {p.state_id for p in new_state.parent}
    assert mapping.function_name == expected_name


def test_unable_to_get_source_error_keeps_its_arguments_and_reads_plainly():
    error = UnableToGetSourceError("Unable to get AST node for return statement", object())
    assert len(error.args) == 2
    assert str(error) == "Unable to get AST node for return statement"


# --- after the scan --------------------------------------------------------------------------------


def test_shared_children_sets_do_not_trap_the_after_scan_walks():
    store = traced("capture_pipeline.py", finish=True).store
    assert any(s in s.children for s in store.values), "a call capture shares the children set"
    assert store.candidate_test_states
    dot = store.create_full_lineage_graph("dot")
    assert "digraph" in dot and "raw" in dot
    document = json.loads(store.create_full_lineage_graph("json"))
    labels = {o.get("label") for o in document["objects"]}
    assert {"raw", "prepared", "train", "test"} <= labels
    assert document["edges"]
    prepared = one_named(store, "prepared", stack=("main",))
    raw = one_named(store, "raw", stack=("main",))
    path = store.get_shortest_path(raw, prepared)
    assert path[0] == prepared and path[-1] == raw


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz dot is not installed")
def test_the_lineage_of_a_traced_snippet_renders_with_graphviz():
    store = traced("capture_pipeline.py", finish=True).store
    rendered = subprocess.run(
        ["dot", "-Tjson"], input=store.create_full_lineage_graph("dot"), capture_output=True, text=True, check=True
    )
    assert rendered.stderr == ""
    labels = {o.get("label") for o in json.loads(rendered.stdout)["objects"]}
    assert {"raw", "prepared", "train", "test", "predictions"} <= labels


# --- local-variable capture ----------------------------------------------------------------------


def test_every_local_names_the_state_of_its_value_and_the_first_name_stays():
    store = trace_harness.trace_snippet(
        """
        import pandas as pd

        def total(frame):
            kept = frame
            return kept.sum()

        raw = pd.DataFrame({"v": [1, 2]})
        alias = raw
        result = total(alias)
        done = True
        """,
        finish=False,
    )
    raw = one_named(store, "raw", stack=("main",))
    assert raw.names == {"raw", "alias"} and raw.state_name == "raw"
    (inside,) = [s for s in store.values if s.value is raw.value and functions_on(s.func_stack) == ["total"]]
    assert inside.names == {"frame", "kept"} and inside.state_name == "frame"
