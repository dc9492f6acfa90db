import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp
from steps_host import credit_dataset

from vemo_ostrel.core.algorithms.eda_decisiontree import VemoEDADecisionTree
from vemo_ostrel.core.pipelines.eda_pipeline import (
    BiasEDAPipeline,
    GetEDASegmentsStep,
    SeededHellinger,
    calculate_hellinger_distance,
    calculate_subset_distance_dist,
    hellinger_distance,
)
from vemo_ostrel.core.pipelines.pipeline import PipelineState

SUMMARY_COLUMNS = ["segment", "sample_size", "distance", "pvalue", "segment_mask"]


@pytest.mark.parametrize(
    "first, second, expected",
    [
        (["a", "b"], ["b", "a", "a", "b"], 0.0),
        ([1, 1, 2], [3, 4], 1.0),
        ([0, 0, 1, 1], [0, 0, 0, 1],
         math.sqrt((math.sqrt(0.5) - math.sqrt(0.75)) ** 2 + (math.sqrt(0.5) - math.sqrt(0.25)) ** 2) / math.sqrt(2)),
        ([], [], 0.0),
        ([0.5, np.nan, np.nan], [np.nan, 0.5, np.nan], 0.0),
    ],
)
def test_hellinger_distance_of_frequencies(first, second, expected):
    assert calculate_hellinger_distance(first, second) == pytest.approx(expected, abs=1e-12)
    assert calculate_hellinger_distance(np.array(first, dtype=object), second) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    "first, second, share",
    [
        (["a", "b"], ["b", "a", "a", "b"], 1.0),   # distance 0: every null distance is at least as large
        ([0, 0, 1, 1], [0, 0, 0, 1], 0.0),         # equal lengths: every subset is the whole parent
        ([0, 0, 0, 0], [0, 0, 0, 0], 1.0),
        ([], [], 1.0),
    ],
)
def test_hellinger_share_at_the_edges(first, second, share):
    assert hellinger_distance(first, second)[1] == share


@pytest.mark.parametrize("first, second", [([], [1, 2]), ([1], [])])
def test_one_empty_sample_divides_by_zero_before_drawing(first, second):
    state = np.random.get_state()[1].copy()
    with pytest.raises(ZeroDivisionError):
        hellinger_distance(first, second)
    assert (np.random.get_state()[1] == state).all()


def test_the_null_by_class_counts_matches_the_shuffled_null():
    rng = np.random.default_rng(3)
    parent = rng.choice(["x", "y", "z"], size=400, p=[0.5, 0.3, 0.2])
    child = parent[:60]
    counted = calculate_subset_distance_dist(parent, child, calculate_hellinger_distance, 4000, rng=rng)
    shuffled = calculate_subset_distance_dist(parent, child, lambda a, b: calculate_hellinger_distance(a, b), 4000,
                                              rng=rng)
    assert counted.shape == shuffled.shape == (4000,)
    # the same law: means and upper quantiles agree within sampling error
    assert abs(counted.mean() - shuffled.mean()) < 4 * shuffled.std() / math.sqrt(2000)
    np.testing.assert_allclose(np.quantile(counted, [0.5, 0.9]), np.quantile(shuffled, [0.5, 0.9]), rtol=0.08)


def test_the_second_sample_is_the_parent_when_longer_or_equal():
    seen = []
    calculate_subset_distance_dist([1, 2], [3, 4, 5], lambda parent, sub: seen.append((list(parent), list(sub))) or 0,
                                   3)
    assert all(parent == [3, 4, 5] and len(sub) == 2 and set(sub) <= {3, 4, 5} for parent, sub in seen)
    distance, _ = hellinger_distance([0, 1], [0, 0, 0, 1])
    assert distance == calculate_hellinger_distance([0, 1], [0, 0, 0, 1])


@pytest.mark.parametrize("make_rng", [lambda: np.random.default_rng(11), lambda: np.random.RandomState(11)])
def test_a_custom_statistic_sees_the_subsets_of_a_seeded_row_shuffle(make_rng):
    parent, child = np.arange(40) * 1.5, np.arange(9)
    seen = []
    calculate_subset_distance_dist(parent, child, lambda whole, sub: seen.append(sub.copy()) or 0, 6, rng=make_rng())
    # reference: a plain list of row flags shuffled by the same generator
    rng, flags, expected = make_rng(), [i < len(child) for i in range(len(parent))], []
    for _ in range(6):
        rng.shuffle(flags)
        expected.append(parent[[i for i, flag in enumerate(flags) if flag]])
    assert len(seen) == 6
    for got, want in zip(seen, expected):
        np.testing.assert_array_equal(got, want)


def test_one_seed_reproduces_the_share():
    y = np.repeat([0, 1], [700, 300])
    segment = np.r_[y[::7], [1] * 6]
    runs = []
    for _ in range(2):
        np.random.seed(11)
        runs.append(hellinger_distance(y, segment))
    runs += [hellinger_distance(y, segment, rng=np.random.default_rng(5)) for _ in range(2)]
    assert runs[0] == runs[1] and runs[2] == runs[3]
    assert 0.0 < runs[0][1] < 1.0


def planted_frame(n=300, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"group": rng.choice(["a", "b", "c"], n), "age": rng.integers(18, 30, n) * 3})
    odds = np.where(frame["group"] == "c", 0.8, 0.3) + np.where(frame["age"] > 75, 0.15, 0.0)
    return frame, (rng.random(n) < odds).astype(int)


def tree_shape(node):
    return (node.split_column, node.split_item, node.score, tuple(tree_shape(child) for child in node.children))


class _HookByHook(VemoEDADecisionTree):
    native_splits = False


def test_tree_scores_hellinger_splits_from_class_counts_as_the_metric_would():
    frame, y = planted_frame()
    config = {"categorical": ["group"], "continuous": ["age"], "threshold": 0.05, "min_samples": 5, "max_depth": 2}
    counted = VemoEDADecisionTree(x=frame, y=y, distance_metric=SeededHellinger(1), **config)
    called = _HookByHook(x=frame, y=y, distance_metric=SeededHellinger(1), **config)
    assert counted._class_count_candidates(0, ["a", "b", "c"], True) is not None
    assert called._class_count_candidates(0, ["a", "b", "c"], True) is None
    assert tree_shape(counted) == tree_shape(called)
    assert counted.children and counted.split_column is not None


@pytest.fixture(scope="module")
def credit():
    return credit_dataset()


@pytest.fixture(scope="module")
def eda_run(credit):
    pipeline = BiasEDAPipeline(credit, sensitive_features=["credit_history", "age"], steps=["replaced"])
    pipeline.run()
    return pipeline


@pytest.fixture(scope="module")
def hellinger_run(credit):
    pipeline = BiasEDAPipeline(credit, sensitive_features=["credit_history"], distance_metric=SeededHellinger(2))
    pipeline.run()
    return pipeline


def test_hellinger_run_on_the_credit_sample(hellinger_run):
    summary = hellinger_run.get_EDA_summary()
    assert list(summary.columns) == SUMMARY_COLUMNS
    assert set(summary["segment"]) >= {'credit_history == "poor"'}
    shares = summary["pvalue"].to_numpy() * 1000
    assert (shares < 50).all() and np.allclose(shares, np.round(shares))


def test_pipeline_finds_segments_on_the_credit_sample(eda_run):
    assert eda_run.state is PipelineState.COMPLETE and eda_run.name.startswith("EdaPipeline")
    assert [type(step) for step in eda_run.steps] == [GetEDASegmentsStep]
    summary = eda_run.get_EDA_summary()
    assert list(summary.columns) == SUMMARY_COLUMNS and len(summary) > 0
    assert (summary["pvalue"] < 0.05).all()
    assert list(summary["distance"]) == sorted(summary["distance"], reverse=True)
    summary.loc[0, "segment"] = "changed"
    assert eda_run.get_EDA_summary().loc[0, "segment"] != "changed"
    assert eda_run.store.tags == ["Bias EDA pipeline"] and eda_run.get_issues_output() == []


def test_same_seed_same_summary(credit, eda_run):
    again = BiasEDAPipeline(credit, sensitive_features=["credit_history", "age"])
    np.random.random(5)  # draws elsewhere leave the pipeline's own generator alone
    again.run()
    pd.testing.assert_frame_equal(again.get_EDA_summary().drop(columns="segment_mask"),
                                  eda_run.get_EDA_summary().drop(columns="segment_mask"))


def test_construction_leaves_the_global_generator_alone(credit):
    np.random.seed(5)
    expected = np.random.random()
    np.random.seed(5)
    BiasEDAPipeline(credit, name="named")
    assert np.random.random() == expected


def fake_dataset(categorical_target, features=("a", "b")):
    return SimpleNamespace(feature_names=list(features), target_categorical=categorical_target)


@pytest.mark.parametrize(
    "categorical_target, given, kind",
    [(True, None, SeededHellinger), (False, None, type(ks_2samp)), (False, hellinger_distance, type(hellinger_distance))],
)
def test_default_metric_follows_the_target(categorical_target, given, kind):
    pipeline = BiasEDAPipeline(fake_dataset(categorical_target), distance_metric=given)
    assert isinstance(pipeline.distance_metric, kind)
    if not categorical_target:
        assert pipeline.distance_metric is (given or ks_2samp)


def test_sensitive_features_are_the_pipelines_own():
    mine = ["a"]
    pipeline = BiasEDAPipeline(fake_dataset(True), sensitive_features=mine)
    mine.append("b")
    assert pipeline.sensitive_features == ["a"]
    assert BiasEDAPipeline(fake_dataset(True), sensitive_features=[]).sensitive_features == ["a", "b"]
    with pytest.raises(ValueError, match="A BiasEDAPipeline object needs a Dataset."):
        BiasEDAPipeline()
    with pytest.raises(AttributeError, match="eda_summary"):
        pipeline.get_EDA_summary()
