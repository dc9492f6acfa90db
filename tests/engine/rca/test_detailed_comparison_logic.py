import uuid

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.rca.data_diff.chain_differential import ChainDifferential
from vemo_ostrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic

from .conftest import frame_state

LOGIC = DetailedComparisonLogic({})


def test_moment_significance_table():
    rng = np.random.default_rng(0)
    child = pd.DataFrame({"y": rng.normal(5, 1, 40), "x": rng.normal(0, 1, 40), "target": 1.0,
                          "short": [1.0] + [None] * 39})
    parent = pd.DataFrame({"y": rng.normal(3, 1, 60), "x": rng.normal(0, 1, 60), "target": 2.0,
                           "short": rng.normal(size=60), "only_parent": 1.0})
    table = LOGIC.diff_moments_significance(child, parent)
    assert len(table.columns) == 21 and table.columns[0] == "feature"
    assert table["feature"].tolist() == ["short", "x", "y"]
    short = table.iloc[0]
    assert short.drop(["feature"]).filter(like="_significant").tolist() == [0, 0, 0, 0]
    assert short.drop(["feature"]).filter(regex="(child|parent|diff|p_value)$").isna().all()
    y = table.set_index("feature").loc["y"]
    assert y["mean_diff"] == pytest.approx(y["mean_child"] - y["mean_parent"])
    assert y["mean_significant"] == 1 and y["mean_p_value"] < 1e-6
    for column in ["mean_significant", "var_significant", "skew_significant", "kurt_significant"]:
        assert table[column].map(type).eq(int).all()


def test_moment_significance_standard_errors_follow_the_worked_figures(monkeypatch):
    import vemo_ostrel.engine.rca.data_diff.detailed_comparison_logic as module

    skews = iter([1.5, 0.0])
    monkeypatch.setattr(module, "skew", lambda values, bias: next(skews))
    child = pd.DataFrame({"v": np.arange(10.0)})
    parent = pd.DataFrame({"v": np.arange(40.0)})
    row = LOGIC.diff_moments_significance(child, parent).iloc[0]
    assert row["skew_p_value"] == pytest.approx(0.0833, abs=1e-4) and row["skew_significant"] == 1
    skews = iter([1.5, 0.0])
    monkeypatch.setattr(module, "skew", lambda values, bias: next(skews))
    assert LOGIC.diff_moments_significance(child, parent, alpha=0.05).iloc[0]["skew_significant"] == 0


@pytest.mark.parametrize("child, parent", [
    (pd.Series([1.0, 2, 3], name="target"), pd.Series([1.0, 5, 3], name="target")),
    (pd.DataFrame({"a": [1.0, 2]}), pd.DataFrame({"a": ["x", "y"]})),
])
def test_moment_significance_without_common_feature_is_empty(child, parent):
    assert LOGIC.diff_moments_significance(child, parent).shape == (0, 0)


@pytest.mark.parametrize("metric, raw, expected_triggered, expected_details", [
    ("mi", pd.Series({"a": 0.05, "b": -0.06, "c": np.nan}), True, [{"feature": "b", "mi_diff": -0.06}]),
    ("corr", pd.DataFrame([[0.0, 0.2, np.nan], [0.9, 0.0, -0.3], [np.nan, -0.3, 0.0]],
                          index=list("abc"), columns=list("abc")), True,
     [{"feature_pair": ("a", "b"), "corr_diff": 0.2}, {"feature_pair": ("b", "c"), "corr_diff": -0.3}]),
    ("corr_det", 0.1, False, []),
    ("corr_det", 0.1000001, True, [{"corr_det": 0.1000001}]),
    ("corr_avg", np.nan, False, []),
    ("cv", pd.DataFrame({"feature": ["a", "b"], "significant_10": [0, 1]}), True,
     [{"feature": "b", "significant_10": 1}]),
    ("cv", pd.DataFrame({"feature": ["a"]}), False, []),
    ("target_corr", pd.DataFrame({"p_value": [0.05, 0.049], "n_child": [9, 10]},
                                 index=pd.Index(["a", "b"], name="feature")), True,
     [{"feature": "b", "p_value": 0.049, "n_child": 10}]),
])
def test_threshold_decisions(metric, raw, expected_triggered, expected_details):
    a, b = frame_state(pd.DataFrame({"x": [1.0]}), line_no=4, name="df"), frame_state(pd.DataFrame(), line_no=2)
    record = {"child_state": a, "parent_state": b, "diffs": {metric: raw}}
    decision = DetailedComparisonLogic({"c": {0: record}}).make_decisions()["c"][0]["decisions"][metric]
    assert list(decision) == ["triggered", "message", "triggered_features", "child_metadata", "parent_metadata"]
    assert decision["triggered"] is expected_triggered
    assert decision["triggered_features"] == expected_details
    if expected_triggered:
        assert decision["message"] != "OK"
        assert decision["child_metadata"] == {"uuid": str(a.state_id), "line_no": 4, "state_name": "df"}
        assert uuid.UUID(decision["parent_metadata"]["uuid"]) == b.state_id
    else:
        assert decision["message"] == "OK" and decision["child_metadata"] == {} == decision["parent_metadata"]


@pytest.mark.parametrize("metric, raw", [
    ("corr_det", 1), ("mi", pd.DataFrame({"a": [1]})), ("moments", pd.Series([1.0])), ("cov", 0.5),
])
def test_metrics_of_the_wrong_kind_are_not_evaluated(metric, raw):
    decision = DetailedComparisonLogic({"c": {0: {"diffs": {metric: raw}}}}).make_decisions()["c"][0]["decisions"][metric]
    assert decision == {"triggered": False, "message": f"Metric {metric} not evaluated", "triggered_features": [],
                        "child_metadata": {}, "parent_metadata": {}}


def test_info_steps_and_steps_without_differences():
    raw = {"c": {0: {"child_state": None}, 3: {"child_state": None, "info": "No parent above index 3"}}, "d": {}}
    assert DetailedComparisonLogic(raw).make_decisions() == {
        "c": {0: {"decisions": {}}, 3: {"info": "No parent above index 3"}}, "d": {}}


def test_variance_alone_does_not_trigger_moments():
    table = pd.DataFrame({"feature": ["a"], "mean_significant": [0], "var_significant": [1],
                          "skew_significant": [0], "kurt_significant": [0]})
    assert LOGIC.evaluate_moments(table) == (False, [])


class _PolarsLikeState:
    """A data state whose `value` is not a pandas frame; its `dataframe` is."""

    def __init__(self, frame, line_no):
        self.value = object()
        self.dataframe = frame
        self.state_id = uuid.uuid4()
        self.line_no = line_no
        self.state_name = None


def test_moments_decision_reads_the_state_dataframe_and_the_chain_target():
    rng = np.random.default_rng(1)
    n = 60
    child_df = pd.DataFrame({"f": rng.normal(size=n), "label": rng.normal(10, 1, size=n)})
    parent_df = pd.DataFrame({"f": rng.normal(size=n), "label": rng.normal(0, 1, size=n)})
    record = {"child_state": _PolarsLikeState(child_df, 2), "parent_state": _PolarsLikeState(parent_df, 1),
              "diffs": {"moments": pd.DataFrame({"diff": [1.0]})}}
    # the label column shifted hugely, the feature did not: the label is the target, not a feature
    decision = DetailedComparisonLogic({"c": {0: record}}, target_col="label").make_decisions()
    assert decision["c"][0]["decisions"]["moments"]["message"] == "OK"
    shifted = DetailedComparisonLogic({"c": {0: record}}, target_col="target").make_decisions()
    moments = shifted["c"][0]["decisions"]["moments"]
    assert moments["triggered"] and [d["feature"] for d in moments["triggered_features"]] == ["label"]
    assert list(moments["triggered_features"][0])[:2] == ["index", "feature"]


def test_dropna_lineage_end_to_end_gives_decisions():
    rng = np.random.default_rng(2)
    raw = pd.DataFrame({"a": rng.normal(size=50), "b": rng.normal(size=50), "y": rng.integers(0, 2, 50)})
    raw.loc[::7, "a"] = np.nan
    df = frame_state(raw, line_no=1)
    cleaned = frame_state(raw.dropna(), line_no=2, parent=df)
    X = frame_state(raw.dropna()[["a", "b"]], line_no=3, parent=cleaned)
    cd = ChainDifferential([], [], [X, cleaned, df], [])
    results = cd.run_full_chain_analysis(
        metrics=["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"], exclude_col="y")
    decisions = DetailedComparisonLogic(results, target_col="y").make_decisions()
    steps = decisions["training_dataset_chain"]
    assert list(steps) == [0, 1, 2] and steps[2] == {"info": "No parent above index 2"}
    assert all(d["message"] != "" and "not evaluated" not in d["message"] for d in steps[1]["decisions"].values())


def test_polars_states_run_through_the_differential_and_the_decisions():
    pl = pytest.importorskip("polars")
    from vemo_ostrel.engine.entities.scanner.datastate_objects import PolarsDataFrameState, PolarsLazyDataFrameState

    rng = np.random.default_rng(3)
    parent_frame = pl.DataFrame({"f": rng.normal(0, 1, 80), "target": rng.integers(0, 2, 80)})
    parent = PolarsDataFrameState(value=parent_frame, line_no=1)
    lazy = PolarsLazyDataFrameState(value=parent_frame.lazy(), line_no=2)
    lazy.parent = {parent}
    child = PolarsDataFrameState(value=parent_frame.with_columns(pl.col("f") + 5.0), line_no=3)
    child.parent = {lazy}
    results = ChainDifferential([child, lazy, parent], [], [], []).run_full_chain_analysis()
    assert results["validation_dataset_chain"][0]["parent_state"] is parent
    moments = DetailedComparisonLogic(results).make_decisions()["validation_dataset_chain"][0]["decisions"]["moments"]
    assert moments["triggered"] and moments["triggered_features"][0]["feature"] == "f"
    assert moments["child_metadata"]["line_no"] == 3 and moments["parent_metadata"]["line_no"] == 1
