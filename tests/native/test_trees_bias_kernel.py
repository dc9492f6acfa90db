"""The bias and concept-drift split kernels against the trees' own per-candidate scoring."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.algorithms.abstract_decision_tree import SPLIT_FUNCTIONS, TreeNode
from vemo_ostrel.core.algorithms.concept_drift_decision_tree import VemoConceptDriftDecisionTree
from vemo_ostrel.core.measures import earth_mover_distance, jensen_shannon_distance, kl_divergence


def same(a, b) -> bool:
    if a is None or b is None:
        return a is None and b is None
    return a == b or (a != a and b != b)


def drift_frame(rows: int, seed: int, shift: float) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "num": rng.normal(size=rows).round(1),  # ties
        "cat": rng.choice(["u", "v", "w", None], rows, p=[0.4, 0.3, 0.2, 0.1]),
        "code": rng.integers(0, 4, rows).astype(float),
        "score": rng.normal(size=rows).round(2),
        "score_cat": rng.integers(0, 5, rows),
        "label": rng.integers(0, 3, rows),
    })
    frame["num_t"] = rng.normal(size=rows) + shift * frame["score"]
    for column, share in (("num", 0.1), ("code", 0.05), ("score", 0.05), ("num_t", 0.05)):
        frame.loc[rng.random(rows) < share, column] = np.nan
    frame.loc[(frame["cat"] == "u") & (frame["score"] > 0), "label"] = 2 if shift else 0
    return frame


def side_scores_both_ways(tree, node):
    plans = [tree._plan_column(node, c) for c in tree.x_columns if tree.is_split_feature(c)]
    batch = tree._kernel_split_scores(node, [p if p.candidates else None for p in plans])
    compared = 0
    for index, plan in enumerate(plans):
        if not plan.candidates:
            continue
        if index not in batch:
            # a missing category as a candidate is scored in Python
            assert any(c is None or c != c for c in plan.candidates), plan.column
            continue
        sides = batch[index]
        for i, value in enumerate(plan.candidates):
            function = SPLIT_FUNCTIONS["==" if plan.categorical else "<="]
            bl, br = tree._split_sides(node, plan.column, function, value, "x")
            cl, cr = tree._split_sides(node, plan.column, function, value, "y")
            assert (sides.num_lhs[i], sides.num_rhs[i]) == (bl.sum(), br.sum())
            left = tree._score_masked_segment(node, (bl, cl))
            right = tree._score_masked_segment(node, (br, cr))
            assert same(sides.left[i], left) and same(sides.right[i], right), (plan.column, value)
            compared += 1
    return compared


@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance, earth_mover_distance])
@pytest.mark.parametrize("score_feature, target_feature", [
    ("score", "label"),  # binned feature, categorical target
    ("score_cat", "num_t"),  # categorical feature, binned target with missing values
])
def test_concept_drift_kernel_matches_the_tree_scoring(measure, score_feature, target_feature):
    base, comparison = drift_frame(400, 1, 0.0), drift_frame(300, 2, 1.5)
    tree = VemoConceptDriftDecisionTree(
        base, comparison, score_feature=score_feature, target_feature=target_feature, measure=measure,
        categorical=["cat", "code", "score_cat", "label"], continuous=["num", "score", "num_t"], min_samples=20,
        number_of_bins=5)
    root = TreeNode(x_mask=np.ones(len(base), dtype=bool), y_mask=np.ones(len(comparison), dtype=bool))
    assert side_scores_both_ways(tree, root) > 20
    child = TreeNode(x_mask=(base["code"] == 1).to_numpy(), y_mask=(comparison["code"] == 1).to_numpy())
    assert side_scores_both_ways(tree, child) > 5


def test_concept_drift_kernel_leaves_user_measures_to_python():
    base, comparison = drift_frame(50, 1, 0.0), drift_frame(40, 2, 1.0)
    tree = VemoConceptDriftDecisionTree(base, comparison, score_feature="score", target_feature="label",
                                        measure=lambda p, q: kl_divergence(p, q), categorical=["cat", "label"],
                                        continuous=["num", "score"])
    root = TreeNode(x_mask=np.ones(50, dtype=bool), y_mask=np.ones(40, dtype=bool))
    plans = [tree._plan_column(root, "num")]
    assert tree._kernel_split_scores(root, plans) == {}


@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt")  # a rounding below zero gives NaN
def test_concept_drift_kernel_and_python_grow_the_same_tree():
    base, comparison = drift_frame(300, 3, 0.0), drift_frame(250, 4, 2.0)
    grown = []
    for native in (True, False):
        tree = VemoConceptDriftDecisionTree(
            base, comparison, score_feature="score", target_feature="label", measure=jensen_shannon_distance,
            categorical=["cat", "code", "label"],
            continuous=["num", "score", "num_t"], min_samples=20, max_depth=3, threshold=50.0,
            number_of_bins=3)
        tree.use_native_splits = native
        tree.build_decision_tree()
        grown.append([(n.segment_name, n.score, n.number_of_samples) for n in tree.nodes])
    assert grown[0] == grown[1] and len(grown[0]) > 3


# -- proxy, correlation and skew trees ---------------------------------------------------------

from vemo_ostrel.core.algorithms.bias_decision_trees import (  # noqa: E402
    VemoCorrelationDecisionTree,
    VemoProxyDecisionTree,
    VemoSkewDecisionTree,
)
from vemo_ostrel.core.biasparams import BiasParams  # noqa: E402


def bias_frame(rows: int, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "num": rng.normal(size=rows).round(1),  # ties
        "code": rng.integers(0, 4, rows).astype(float),
        "cat": rng.choice(["u", "v", "w"], rows),
        "s_cont": rng.normal(size=rows),
        "s_cat": rng.choice(["a", "b", "c"], rows),
        "s_bin": rng.integers(0, 2, rows),
        "g": rng.choice(["m", "f", "o"], rows, p=[0.45, 0.45, 0.1]),
        "g2": rng.integers(0, 2, rows),
        "p_cont": rng.normal(size=rows),
    })
    frame.loc[rng.random(rows) < 0.1, "num"] = np.nan
    frame.loc[rng.random(rows) < 0.05, "code"] = np.nan
    return frame


def sides_both_ways(tree, node, exact: bool):
    """The kernel's side counts and scores of every candidate against the tree's own score_split."""
    plans = [tree._plan_column(node, c) for c in tree.x_columns if tree.is_split_feature(c)]
    batch = tree._kernel_split_scores(node, [p if p.candidates else None for p in plans])
    seen = []
    tree._combine_sides = lambda *sides: seen.append(sides[3:])
    compared = 0
    for index, plan in enumerate(plans):
        if not plan.candidates:
            continue
        sides = batch[index]
        for i, value in enumerate(plan.candidates):
            seen.clear()
            if plan.categorical:
                tree.score_split_categorical(node, value, plan.column)
            else:
                tree.score_split_continuous(node, value, plan.column)
            if not seen:  # a side below two rows: no score
                assert min(sides.num_lhs[i], sides.num_rhs[i]) < 2
                continue
            num_lhs, num_rhs, left, right = seen[0]
            assert (sides.num_lhs[i], sides.num_rhs[i]) == (num_lhs, num_rhs)
            for ours, theirs in ((sides.left[i], left), (sides.right[i], right)):
                if exact or theirs != theirs or abs(theirs) == np.inf:
                    assert same(ours, theirs), (plan.column, value)
                else:
                    assert abs(ours - theirs) <= 1e-12 * max(1.0, abs(theirs)), (plan.column, value)
            compared += 1
    del tree._combine_sides
    return compared


def bias_nodes(frame):
    yield TreeNode(x_mask=np.ones(len(frame), dtype=bool))
    yield TreeNode(x_mask=(frame["cat"] != "w").to_numpy())


PROXY_CASES = [
    ("s_cont", "p_cont", "pearsons"),
    ("s_cont", "g2", "pointbiserial"),
    ("s_cont", "g", "rankbiserial"),
    ("s_cat", "g", "cramersv"),
    ("s_cat", "p_cont", "rankbiserial"),
]


@pytest.mark.parametrize("score_feature, protected, measure", PROXY_CASES)
def test_proxy_kernel_matches_the_tree_scoring(score_feature, protected, measure):
    frame = bias_frame(300, 7)
    frame.loc[frame.index[::37], "s_cont"] = np.nan
    tree = VemoProxyDecisionTree(frame, frame[[protected]], score_feature=score_feature,
                                 bias_params=BiasParams(protected, None, None, None, None),
                                 categorical=["cat", "code", "s_cat", "s_bin", "g", "g2"],
                                 continuous=["num", "s_cont", "p_cont"], min_samples=15)
    assert tree.measure.__name__ == measure
    for node in bias_nodes(frame):
        assert sides_both_ways(tree, node, exact=False) > 20


@pytest.mark.parametrize("score_feature, target, measure", [
    ("s_cont", "s_bin", "pointbiserial"),
    ("s_cont", "p_cont", "rankbiserial"),
    ("s_cat", "s_bin", "cramersv"),
])
def test_correlation_kernel_matches_the_tree_scoring(score_feature, target, measure):
    frame = bias_frame(300, 8)
    tree = VemoCorrelationDecisionTree(frame, frame[[target]], score_feature=score_feature,
                                       bias_params=BiasParams("g", "m", ["f"], None, None),
                                       categorical=["cat", "code", "s_cat", "s_bin", "g"],
                                       continuous=["num", "s_cont", "p_cont"], min_samples=15)
    assert tree.measure.__name__ == measure
    for node in bias_nodes(frame):
        assert sides_both_ways(tree, node, exact=False) > 20


def test_skew_kernel_matches_the_tree_scoring():
    frame = bias_frame(400, 9)
    tree = VemoSkewDecisionTree(frame, frame[["s_cat"]], score_feature="s_cont",
                                bias_params=BiasParams("g", ["m"], "f", "a", "b"),
                                categorical=["cat", "code", "s_cat", "s_bin", "g"], continuous=["num", "s_cont"],
                                min_samples=10)
    for node in bias_nodes(frame):
        assert sides_both_ways(tree, node, exact=True) > 20


@pytest.mark.parametrize("make", [
    lambda f: VemoSkewDecisionTree(f, f[["s_bin"]], score_feature="s_cont",
                                   bias_params=BiasParams("g", ["m", "o"], ["f", "o"], 1, 0)),
    lambda f: VemoCorrelationDecisionTree(f, f[["s_bin"]], score_feature="s_cont",
                                          bias_params=BiasParams("g", ["m", "o"], ["f", "o"], 1, 0)),
    lambda f: VemoProxyDecisionTree(f, f[["p_cont"]], score_feature="s_cont", cont_cont_measure=lambda a, b: 0.0,
                                    bias_params=BiasParams("p_cont", None, None, None, None)),
], ids=["skew-groups-overlap", "correlation-groups-overlap", "proxy-user-measure"])
def test_kernels_leave_what_they_cannot_reproduce_to_python(make):
    frame = bias_frame(60, 10)
    tree = make(frame)
    node = TreeNode(x_mask=np.ones(len(frame), dtype=bool))
    assert tree._kernel_split_scores(node, [tree._plan_column(node, "num")]) == {}


@pytest.mark.parametrize("make", [
    lambda f: VemoSkewDecisionTree(f, f[["s_bin"]], score_feature="s_cont",
                                   bias_params=BiasParams("g", "m", "f", 1, 0)),
    lambda f: VemoCorrelationDecisionTree(f, f[["p_cont"]], score_feature="s_cont",
                                          bias_params=BiasParams("g", "m", "f", 1, 0)),
    lambda f: VemoProxyDecisionTree(f, f[["g2"]], score_feature="s_cont",
                                    bias_params=BiasParams("g2", None, None, None, None)),
], ids=["skew", "correlation", "proxy"])
def test_bias_kernels_and_python_grow_the_same_tree(make):
    frame = bias_frame(800, 11)
    grown = []
    for native in (True, False):
        tree = make(frame)
        tree.min_samples, tree.max_depth, tree.threshold = 40, 3, 5.0
        tree.categorical, tree.continuous = ["cat", "code", "s_cat", "s_bin", "g", "g2"], ["num", "s_cont", "p_cont"]
        tree.use_native_splits = native
        tree.build_decision_tree()
        grown.append([(n.segment_name, n.number_of_samples, n.score) for n in tree.nodes])
    assert [g[:2] for g in grown[0]] == [g[:2] for g in grown[1]] and len(grown[0]) > 3
    for (_, _, ours), (_, _, theirs) in zip(*grown):
        assert same(ours, theirs) or abs(ours - theirs) <= 1e-12


def test_concept_drift_kernel_on_tiny_and_bad_inputs():
    from vemo_ostrel import _native

    one, none_ = np.array([0], dtype=np.int64), np.zeros(0, dtype=np.int64)
    values, empty = np.array([1.0]), np.zeros(0)

    def call(x_rows, y_rows, x_target=one, thresholds=np.array([1.0])):
        return _native.concept_drift_split_scores(
            x_target, one, one, one, 1, 1, True, True, 2, x_rows, y_rows, [values], [none_], [values], [none_],
            [thresholds], [len(thresholds)])

    # one base row, no comparison row: counted, but neither side has a score
    lhs, rhs, left, right, left_none, right_none = call(one, none_)
    assert (lhs.tolist(), rhs.tolist(), left_none.tolist(), right_none.tolist()) == ([1], [0], [1], [1])
    # one row in each table on the left side: the same single class, no drift
    lhs, rhs, left, right, left_none, right_none = call(one, one)
    assert (left.tolist(), left_none.tolist(), right_none.tolist()) == ([0.0], [0], [1])
    assert [len(a) for a in call(none_, none_, thresholds=empty)] == [0] * 6
    with pytest.raises(ValueError):
        call(one, one, x_target=np.array([3], dtype=np.int64))
    with pytest.raises(ValueError):
        call(np.array([5], dtype=np.int64), one)
    with pytest.raises(ValueError):
        call(one, one, thresholds=np.array([2.0, 1.0]))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_pearson_sweep_matches_the_single_measure(seed):
    from vemo_ostrel import _native
    from vemo_ostrel.core.measures import pearsons

    rng = np.random.default_rng(seed)
    n = 200
    split = rng.integers(0, 12, n).astype(float)  # ties
    split[rng.random(n) < 0.1] = np.nan
    x = rng.normal(5.0, 3.0, n)
    y = 0.3 * x + rng.normal(size=n)
    x[rng.random(n) < 0.02] = np.nan
    y[split == 3] = 1.5  # a side made only of these rows is constant
    x[split == 11] = np.inf
    group = rng.integers(0, 3, n).astype(np.int8)
    cuts = np.array([-1.0, 0.0, 2.0, 3.0, 4.5, 10.0, 12.0])
    for groups in (np.zeros(0, dtype=np.int8), group):
        counts, values = _native.pearson_threshold_sides(split, cuts, x, y, groups)
        counts, values = counts.reshape(-1, 2), values.reshape(-1, 2, 2)
        for k, cut in enumerate(cuts):
            for s, side in enumerate((split <= cut, split > cut)):
                assert counts[k, s] == side.sum()
                for g in range(2 if len(groups) else 1):
                    rows = side & (groups == g + 1) if len(groups) else side
                    expected = pearsons(x[rows], y[rows]).value
                    got = values[k, s, g]
                    assert (np.isnan(got) and np.isnan(expected)) or abs(got - expected) <= 1e-12, (k, s, g)
    only_constant = _native.pearson_threshold_sides(np.array([3.0, 3.0, 5.0]), np.array([3.0]),
                                                    np.array([1.0, 2.0, 3.0]), np.array([1.5, 1.5, 2.0]),
                                                    np.zeros(0, dtype=np.int8))[1]
    assert np.isnan(only_constant[0]) and np.isnan(only_constant[2])  # constant, then one row
    counts, values = _native.pearson_threshold_sides(np.zeros(0), np.array([1.0]), np.zeros(0), np.zeros(0),
                                                     np.zeros(0, dtype=np.int8))
    assert counts.tolist() == [0, 0] and np.isnan(values[[0, 2]]).all()


def test_pearson_sweep_keeps_its_precision_under_a_large_common_offset():
    from vemo_ostrel import _native
    from vemo_ostrel.core.measures import pearsons

    rng = np.random.default_rng(3)
    n = 20000
    split = rng.normal(size=n)
    x = 1e6 + rng.normal(size=n) * 1e-3  # running means near 1e6 would round away most of the spread
    y = 1e3 * (x - 1e6) + rng.normal(size=n)
    cuts = np.quantile(split, np.linspace(0.05, 0.95, 10))
    values = _native.pearson_threshold_sides(split, cuts, x, y, np.zeros(0, dtype=np.int8))[1].reshape(-1, 2, 2)
    for k, cut in enumerate(cuts):
        for s, side in enumerate((split <= cut, split > cut)):
            assert abs(values[k, s, 0] - pearsons(x[side], y[side]).value) <= 1e-12
