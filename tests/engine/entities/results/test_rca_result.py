import importlib.util
import json
import sys
import types
from pathlib import Path

import pandas as pd
import pytest


def _load_support():
    name = "vemo_ostrel_rca_test_support"
    if name not in sys.modules:
        path = Path(__file__).parents[1] / "rca_config" / "rca_support.py"
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


support = _load_support()

from vemo_ostrel.engine.entities.rca_config import VemoDataset, VemoModel, VemoTestContext  # noqa: E402
from vemo_ostrel.engine.entities.results import RCAResults  # noqa: E402
from vemo_ostrel.engine.entities.results.rca_result import feature_in_result, interpret_context  # noqa: E402

result = support.test_result
no_result = support.no_result


def ctx(object_id, names=("df",), line_no=5, rows=3, parents=(), base_features=(), model=None,
        comparison=None, child=None):
    state = support.FakeDataState(object_id, names=names, line_no=line_no, rows=rows)
    return VemoTestContext(
        dataset=VemoDataset(name=",".join(names), object_id=object_id, state=state, base=True),
        comparison_dataset=comparison, model=model, parent_contexts=set(parents),
        base_features=list(base_features), child_context=child)


def chain(length):
    """Contexts C0..C(length-1), each the only parent of the one before."""
    contexts = [ctx(length - 1, names=(f"c{length - 1}",))]
    for i in range(length - 2, -1, -1):
        contexts.insert(0, ctx(i, names=(f"c{i}",), parents=[contexts[0]]))
    return contexts


def rca(*entries):
    return RCAResults(results={(f"N{i}", context): res for i, (context, res) in enumerate(entries)})


def test_feature_in_result():
    assert feature_in_result("age", (None, support.issues(("drift", "age")), None))
    assert not feature_in_result("income", (None, support.issues(("drift", "age")), None))
    assert not feature_in_result("age", (None, support.issues(("drift",), columns=("name",)), None))


# --- terminal contexts ---

def test_terminal_contexts_worked_example():
    c0, c1, c2 = chain(3)
    r0 = result(("a", "age"), ("b", "income"), ("c", "age"), ("d", "age"), ("e", "income"))
    r1 = result(("b", "income"), ("e", "income"))
    results = rca((c0, r0), (c1, r1), (c2, result()))
    assert results.get_terminal_node_context() == [(c0, r0, {"age"}), (c1, r1, {"income"})]
    assert RCAResults().get_terminal_node_context() == []


@pytest.mark.parametrize("child_issues, parent_issues, expected", [
    # issues that name no feature: terminal only with more issues than the busiest parent
    ([("x", None), ("y", None)], [("x", None)], {"b1"}),
    ([("x", None)], [("x", None)], None),
    # issue features all shared with parents: not terminal
    ([("x", "age")], [("x", "age")], None),
    ([("x", "age"), ("y", "zip")], [("x", "age")], {"zip"}),
    ([("x", "age")], [], {"age"}),
])
def test_terminal_features_against_parents(child_issues, parent_issues, expected):
    parent = ctx(2)
    child = ctx(1, parents=[parent], base_features=["b1"])
    child_result = result(*child_issues)
    terminal = rca((child, child_result), (parent, result(*parent_issues))).get_terminal_node_context()
    assert [t for t in terminal if t[0] is child] == ([] if expected is None else [(child, child_result, expected)])


def test_terminal_context_without_parent_and_duplicates():
    lone = ctx(1, base_features=["f"])
    assert rca((lone, result(("x", None)))).get_terminal_node_context()[0][2] == {"f"}
    # equal contexts under two labels: one tuple, earlier context object, later result
    twin = ctx(1, base_features=["f"])
    later = result(("y", "age"))
    assert rca((lone, result(("x", "k"))), (twin, later)).get_terminal_node_context() == [(lone, later, {"age"})]


def test_parent_missing_from_results_counts_as_issue_free():
    parent = ctx(2)
    child = ctx(1, parents=[parent], base_features=["b"])
    with_features = result(("x", "age"))
    assert rca((child, with_features)).get_terminal_node_context() == [(child, with_features, {"age"})]
    featureless = result(("x", None))
    assert rca((child, featureless)).get_terminal_node_context() == [(child, featureless, {"b"})]


# --- lineage subgraph ---

@pytest.fixture
def builder(monkeypatch):
    calls = []

    def create_lineage_graph_from_nodes(*, states_in_lineage, lineage_format):
        calls.append((set(states_in_lineage), lineage_format))
        return json.dumps(sorted(s.object_id for s in states_in_lineage))

    fake = types.ModuleType("vemo_ostrel.engine.utils.lineage_utils")
    fake.create_lineage_graph_from_nodes = create_lineage_graph_from_nodes
    monkeypatch.setitem(sys.modules, fake.__name__, fake)
    return calls


def drawn(results, lineage_format="dot"):
    return json.loads(results.get_rca_data_lineage_subgraph(lineage_format))


def test_lineage_subgraph_follows_contexts_with_issues(builder):
    c0, c1, c2 = chain(3)
    for c in (c1, c2):
        c.child_context = c0
    assert drawn(rca((c0, result(("x", "a"))), (c1, result(("x", "a"))), (c2, result()))) == [0, 1]
    assert builder[-1][1] == "dot"
    # a context without issues cuts the chain
    assert drawn(rca((c0, result(("x", "a"))), (c1, result()), (c2, result(("x", "a")))), "json") == [0]
    assert builder[-1][1] == "json"
    assert drawn(rca((c0, result()))) == []
    with pytest.raises(KeyError):
        rca((c0, result(("x", "a")))).get_rca_data_lineage_subgraph()


def test_lineage_subgraph_walks_diamonds_and_long_chains(builder):
    # 40 levels of diamonds: 2**40 parent paths; each context must be expanded once
    top = ctx(0)
    entries = [(top, result(("x", "a")))]
    level = [top]
    for depth in range(1, 41):
        left, right = ctx(2 * depth, parents=level), ctx(2 * depth + 1, parents=level)
        entries += [(left, result(("x", "a"))), (right, result(("x", "a")))]
        level = [left, right]
    for c, _ in entries[:-2]:
        c.child_context = level[0]
    bottom = ctx(999, parents=level)
    # plain numbers only: a failing assertion must not render the 2**40 paths of the contexts
    count = len(drawn(rca((bottom, result(("x", "a"))), *entries)))
    assert count == 82

    long_chain = chain(3000)
    count = len(drawn(rca(*[(c, result(("x", "a"))) for c in long_chain])))
    assert count == 3000


# --- interpretation ---

def model_of(object_id, names=("clf",), line_no=12):
    state = support.FakeModelState(object_id, names=names, line_no=line_no)
    return VemoModel(name=names[0], object_id=object_id, state=state, trained=False)


def dataset_of(object_id, names, line_no, rows=3):
    state = support.FakeDataState(object_id, names=names, line_no=line_no, rows=rows)
    return VemoDataset(name=",".join(names), object_id=object_id, state=state, base=False)


def test_interpret_context():
    with_model = ctx(1, names=("df",), line_no=5, model=model_of(9))
    assert interpret_context(with_model) == ('Model with variable names "{\'clf\'}" (created on line 12)\n'
                                             'Dataset with variable names "df" (created on line 5)')
    assert interpret_context(with_model, prefix="> ").split("\n")[1].startswith("> Dataset")
    compared = ctx(1, names=("a",), line_no=2, comparison=dataset_of(2, ("b",), 3))
    assert interpret_context(compared) == ('Dataset with variable names "a" (created on line 2) compared with '
                                           'Dataset with variable names "b" (created on line 3).')
    assert interpret_context(ctx(1, rows=0, comparison=dataset_of(2, ("b",), 3)), prefix="> ") == ""
    assert interpret_context(ctx(1, comparison=dataset_of(2, ("b",), 3, rows=0))).startswith('Dataset with variable names "df" (created on line 5)')
    assert interpret_context(ctx(1, names=("a", "b"))).split('"')[1] in ("a, b", "b, a")


def test_interpret_features_worked_example():
    c1 = ctx(1, names=("raw",), line_no=3)
    c0 = ctx(0, names=("df",), line_no=5, parents=[c1], model=model_of(9))
    results = rca((c0, result(("drift", "age"), ("missing", "income"))), (c1, result(("drift", "age"))))
    names = {"drift", "missing"}
    lines = results.interpret_features().split("\n")
    age = [line for line in lines if '"age"' in line]
    assert age == [f'Root cause of issue {names!r} for feature "age" is at '
                   'Dataset with variable names "raw" (created on line 3)']
    assert f'Root cause of issue {names!r} for feature "income" is at Model with variable names "{{\'clf\'}}" ' \
           '(created on line 12)\nDataset with variable names "df" (created on line 5)' in results.interpret_features()
    assert len(lines) == 3


def test_interpret_features_walk_stops_where_the_feature_does():
    c0, c1, c2 = chain(3)
    shows = result(("x", "f"))
    assert "c2" in rca((c0, shows), (c1, shows), (c2, shows)).interpret_features()
    assert '"c0"' in rca((c0, shows), (c1, result(("x", "g"))), (c2, shows)).interpret_features()
    assert '"c0"' in rca((c0, shows), (c1, no_result()), (c2, shows)).interpret_features()
    assert rca((c0, no_result())).interpret_features() == ""


def test_interpret_base_feature_set():
    c0, c1, c2 = chain(3)
    for c in (c0, c1):
        c.base_features = ["a", "b"]
    c2.base_features = ["b", "a"]
    same = result(("drift", "a"))
    text = rca((c0, same), (c1, result(("drift", "b"))), (c2, same)).interpret_base_feature_set()
    # the same names in another order are one feature set; the walk reaches c2
    assert text == (f"Root cause(s) of issues {{'drift'}} for feature set {{'a', 'b'}} found at: "
                    'Dataset with variable names "c2" (created on line 5)').replace("{'a', 'b'}", repr({"a", "b"}))
    assert '"c0"' in rca((c0, same), (c1, result(("drift", "a"), ("other", "a")))).interpret_base_feature_set()
    nameless = result(("a",), columns=("feature",))
    assert "issues set() for feature set" in rca((c0, nameless)).interpret_base_feature_set()
    assert rca((c0, no_result())).interpret_base_feature_set() == ""
    assert RCAResults().interpret_base_feature_set() == ""


def test_interpret_joins_its_parts_with_newlines():
    assert RCAResults().interpret() == " \n\n"
    c = ctx(1, names=("df",), line_no=5, base_features=["f"])
    text = rca((c, result(("drift", "f"))), (ctx(2), no_result())).interpret()
    assert text == ('Tested : Dataset with variable names "df" (created on line 5) \n\n'
                    'Root cause of issue {\'drift\'} for feature "f" is at Dataset with variable names "df" '
                    '(created on line 5)\n'
                    'Root cause(s) of issues {\'drift\'} for feature set {\'f\'} found at: '
                    'Dataset with variable names "df" (created on line 5)')


def test_results_are_validated():
    with pytest.raises(Exception):
        RCAResults(results={("A", "not a context"): result()})
    assert isinstance(pd.DataFrame(), pd.DataFrame)
