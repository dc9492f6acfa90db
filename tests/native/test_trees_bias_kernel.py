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


def test_concept_drift_kernel_and_python_grow_the_same_tree():
    base, comparison = drift_frame(600, 3, 0.0), drift_frame(500, 4, 2.0)
    grown = []
    for native in (True, False):
        tree = VemoConceptDriftDecisionTree(
            base, comparison, score_feature="score", target_feature="label", categorical=["cat", "code", "label"],
            continuous=["num", "score", "num_t"], min_samples=30, max_depth=3, threshold=50.0)
        tree.use_native_splits = native
        tree.build_decision_tree()
        grown.append([(n.segment_name, n.score, n.number_of_samples) for n in tree.nodes])
    assert grown[0] == grown[1] and len(grown[0]) > 3
