"""Root-cause recommendation, transitions over the lineage and the depth-first walk, on stand-in
states whose lineage is df0 -> df1 -> df2 (df2 the newest)."""

import sys
import uuid

import pandas as pd
import pytest

from vemo_ostrel.engine.entities.rca_config.rca_config import (
    RCAConfig,
    RCARecommenderConfig,
    VemoDataset,
    VemoTestContext,
)
from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest
from vemo_ostrel.engine.implementations.rca import VemoLineageRCARunner, VemoRCARecommender
from vemo_ostrel.engine.implementations.rca import rca_runner_helpers as helpers
from vemo_ostrel.engine.implementations.rca import vemo_rca_runner


support = sys.modules["vemo_ostrel_rca_test_support"]  # loaded by the conftest


def _config(graph, nodes=None, entry="A", config=None, overrides=None):
    nodes = nodes or {label: ["t_" + label] for edge in graph for label in edge[:2] if label != "T"}
    return RCAConfig.model_validate({
        "tests": {"nodes": nodes, "config": config or {label: {} for label in nodes}, "config_overrides": overrides},
        "rca": {"graph": graph, "default_entrypoint": entry},
    })  # fmt: skip


def _result(name, *features, params=None):
    issues = pd.DataFrame({"name": ["i"] * len(features), "feature": list(features)})
    return EntityTestResult(run_id=uuid.uuid4(), test_name=name, test_params=params or {}, test_started=None,
                            result=(pd.DataFrame(), issues, pd.DataFrame()))  # fmt: skip


@pytest.fixture
def lineage():
    df0 = support.FakeDataState(10, names=["df0"], features=["a", "b"], dataframe=pd.DataFrame({"a": [1]}))
    df1 = support.FakeDataState(11, names=["df1"], features=["a", "b"], dataframe=pd.DataFrame({"a": [1]}))
    df2 = support.FakeDataState(12, names=["df2"], features=["a"], dataframe=pd.DataFrame({"a": [1]}))
    df1.parent.add(df0)
    df2.parent.add(df1)
    return df0, df1, df2


def _context(state, **kwargs):
    return VemoTestContext(dataset=VemoDataset.from_scanned_state(state, is_base=True), **kwargs)


# -- recommender ---------------------------------------------------------------------------------


class Pool(dict):
    """The two operations the recommender uses of a configuration pool: membership and lookup."""


@pytest.fixture
def pool():
    rca = _config([["A", "T"]], config={"A": {"t_A": {"threshold": 0.5}}},
                  overrides={"A": {"t_A": {"threshold": "cutoff"}}})  # fmt: skip
    return Pool(scan_missing_data=RCARecommenderConfig(test_name="scan_missing_data", test_version="1.0.0",
                                                       rca_config=rca))  # fmt: skip


@pytest.mark.parametrize(
    "result",
    [
        EntityTestResult(run_id=uuid.uuid4(), test_name="scan_missing_data", test_params={}, test_started=None),
        _result("scan_missing_data"),
        _result("Scan_Missing_Data", "a"),
        EntityTestResult(run_id=uuid.uuid4(), test_name="scan_missing_data", test_params={}, test_started=None,
                         result=(None, [{"feature": "a"}], None)),
    ],
    ids=["no tables", "no issues", "other name", "issues not a table"],
)
def test_no_recommendation(pool, result):
    assert VemoRCARecommender(pool).recommend(result) is None


def test_recommendations_are_copies_with_their_own_overrides(pool):
    recommender = VemoRCARecommender(pool)
    first = recommender.recommend(_result("scan_missing_data", "a", params={"cutoff": [1]}))
    second = recommender.recommend(_result("scan_missing_data", "a", params={"cutoff": [2]}))
    assert first.tests.config["A"]["t_A"]["threshold"] == [1]
    assert second.tests.config["A"]["t_A"]["threshold"] == [2]
    # the pool's record is never changed by a recommendation
    assert pool["scan_missing_data"].rca_config.tests.config["A"]["t_A"]["threshold"] == 0.5
    untouched = recommender.recommend(_result("scan_missing_data", "a"))
    assert untouched.tests.config["A"]["t_A"]["threshold"] == 0.5


# -- transitions ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "condition, stack, taken",
    [
        ("either", [True], True), ("either", [], True),
        ("success", [], True), ("success", [False, False], True), ("success", [False, True], False),
        ("failure", [], False), ("failure", [False, True], True),
    ],
)
def test_edge_conditions(lineage, condition, stack, taken):
    graph = _config([["A", "B", {"condition": condition}]]).rca_networkx_graph
    context = _context(lineage[2])
    expected = [("B", context)] if taken else []
    assert helpers.get_candidate_transitions(graph, "A", context, set(), stack) == expected
    assert helpers.get_candidate_transitions(graph, "Z", context, set(), stack) == []


def test_parent_contexts_move_one_step_up_and_filter_by_features(lineage):
    df0, df1, df2 = lineage
    context = _context(df2, entrypoint="A")
    graph = _config([["A", "B", {"switch_to_parent_context": True, "feature_filter": True}],
                     ["A", "C", {"switch_to_parent_context": True, "lineage_transition_option": "COMPARISON"}]]
                    ).rca_networkx_graph  # fmt: skip
    (pair,) = helpers.get_candidate_transitions(graph, "A", context, {"b", "zz"}, [True])
    assert pair[0] == "B"
    parent = pair[1]
    assert parent.dataset.state is df1 and parent.dataset.columns == ["b"] and not parent.dataset.base
    assert parent.child_context is context and parent.parent_contexts == set() and parent.entrypoint == "A"
    assert context.parent_contexts == set()  # filled by the walk, not here
    # no parent holds a filter feature: nothing
    assert helpers.get_candidate_transitions(graph, "A", context, {"zz"}, [True]) == []


def test_a_model_among_the_parents_is_passed_over(lineage):
    df0, df1, df2 = lineage
    model = support.FakeModelState(20, names=["model"])
    df2.parent.add(model)
    for feature_filter in (None, {"a"}):
        parents = helpers.get_valid_parent_datastates(VemoDataset.from_scanned_state(df2, is_base=True), feature_filter)
        assert [p.state for p in parents] == [df1]


def test_update_config_with_context_writes_a_copy(lineage):
    df0, df1, df2 = lineage
    config = EntityTest(name="scan_missing_data", category=Category.GENERAL, number_of_datasets_required=1,
                        number_of_models_required=0, description="d", feature_type=[], version="2.0.0", active=True,
                        parameters={"features": ["x"], "dataset": 1},
                        metadata={"parameters": {"dataset": {"other": 1}}})  # fmt: skip
    context = _context(df2, base_features=["a"],
                       comparison_dataset_labels=VemoDataset.from_scanned_state(df0))  # fmt: skip
    written = helpers.update_config_with_context(config, context)
    assert config.parameters == {"features": ["x"], "dataset": 1}
    assert config.metadata == {"parameters": {"dataset": {"other": 1}}}
    assert written.parameters == {"features": ["a"], "dataset": 12}
    assert written.metadata == {"parameters": {"dataset": {"other": 1, "features": ["a"]}}}


# -- the walk --------------------------------------------------------------------------------------


@pytest.fixture
def walk(monkeypatch):
    """Test configurations of every node label, and a test runner that answers from `issues_at`."""
    runs = []
    issues_at = {}

    class Pool:
        @property
        def list_all_configs(self):
            return [EntityTest(name="scan_" + label, alias="t_" + label, category=Category.GENERAL,
                               parameters={}, number_of_datasets_required=1, number_of_models_required=0,
                               description="d", feature_type=[], version="2.0.0", active=True)
                    for label in "ABCD"]  # fmt: skip

    def fake_run(self, test_config, line_no=None, logs_storage=None):
        dataset = test_config.parameters["dataset"]
        runs.append((test_config.alias, dataset))
        return _result(test_config.alias, *issues_at.get((test_config.alias, dataset), ()))

    monkeypatch.setattr("vemo_ostrel.engine.test_pool.config_test_pool.ConfigTestPool", Pool)
    monkeypatch.setattr(vemo_rca_runner.VemoV1ContextAwareRunner, "run", fake_run)
    return runs, issues_at


def test_walk_is_depth_first_last_candidate_first(lineage, walk):
    runs, issues_at = walk
    issues_at[("t_A", 12)] = ["a"]
    config = _config([["A", "B", {"condition": "failure"}], ["A", "C", {"condition": "failure"}],
                      ["B", "T"], ["C", "D"], ["D", "T"]])  # fmt: skip
    context = _context(lineage[2])
    results = VemoLineageRCARunner.run(rca_config=config, test_context=context, code_scanner_result=None)
    assert runs == [("t_A", 12), ("t_C", 12), ("t_D", 12), ("t_B", 12)]
    assert [key[0] for key in results.results] == ["A", "C", "D", "B"]
    assert context.parent_contexts == set()  # every next context is the same one


def test_a_repeated_pair_is_recorded_but_not_run_again(lineage, walk):
    runs, issues_at = walk
    df0, df1, df2 = lineage
    # both branches lead to D on the same context; A's self loop climbs the lineage
    issues_at.update({("t_A", 12): ["a"], ("t_A", 11): ["a"]})
    config = _config([["A", "A", {"condition": "failure", "switch_to_parent_context": True}],
                      ["A", "B"], ["A", "C"], ["B", "D"], ["C", "D"], ["D", "T"]])  # fmt: skip
    context = _context(df2)
    results = VemoLineageRCARunner.run(rca_config=config, test_context=context, code_scanner_result=None)
    assert sorted(runs) == sorted(set(runs))
    assert {r for r in runs if r[0] == "t_D"} == {("t_D", 12), ("t_D", 11), ("t_D", 10)}
    (parent,) = context.parent_contexts
    assert parent.dataset.state is df1 and [p.dataset.state for p in parent.parent_contexts] == [df0]
    assert len(results.results) == len(runs)


@pytest.mark.parametrize(
    "entry, nodes, error, message",
    [
        ("Z", None, vemo_rca_runner.UnknownRCAEntryPointError,
         'The entry point "Z" provided in the contextis not present in the RCA graph.'),
        (None, {"A": ["t_A", "missing"], "B": ["t_B"]}, vemo_rca_runner.UnknownTestError,
         "Unable to find test 'missing'"),
    ],
)
def test_walk_errors(lineage, walk, entry, nodes, error, message):
    runs, _ = walk
    config = _config([["A", "B"]], nodes=nodes)
    with pytest.raises(error) as caught:
        VemoLineageRCARunner.run(rca_config=config, test_context=_context(lineage[2], entrypoint=entry),
                                 code_scanner_result=None)  # fmt: skip
    assert str(caught.value) == message
    assert runs == ([] if entry else [("t_A", 12)])


def test_default_recommender_hands_out_copies_of_the_shipped_configuration():
    recommender = VemoRCARecommender()
    stored = recommender.rca_config_pool["scan_missing_data"].rca_config
    before = stored.model_dump()
    config = recommender.recommend(_result("scan_missing_data", "a", params={"threshold": 0.01}))
    assert config is not stored and config.tests.config != before["tests"]["config"]
    assert stored.model_dump() == before
