"""Proxy, correlation and skew issue trees over 200,000 rows x 20 features (15 continuous, 5 categorical),
with the compiled split scoring against the same trees on their Python path (one hook call per
candidate, one measure call per side), in the same run; both paths must find the same segments.

The Python path takes minutes per tree at the full size, so by default it runs whole at a smaller
reference size (--reference-rows), where both paths must agree, and at full size on a bounded part (the
root node, the first cut values of each column) scaled by the candidate rows the compiled tree scored.
--reference-rows equal to --rows times both paths whole at the full size.

    python -m benchmarks.issue_trees [--rows N] [--reference-rows N] [--depth D]
"""
import argparse
import time

import numpy as np
import pandas as pd

from benchmarks._bounded import machine_note
from benchmarks._report import report, timed
from vemo_ostrel.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
    VemoBaseDecisionTree,
    _cut_values,
    _distinct,
)

N_CONTINUOUS, N_CATEGORICAL = 15, 5


def data(rows: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    columns = {"protected": rng.integers(0, 2, rows)}
    for j in range(N_CATEGORICAL - 1):
        columns[f"cat_{j}"] = rng.integers(0, 5, rows)
    for j in range(N_CONTINUOUS):
        columns[f"num_{j:02d}"] = rng.normal(size=rows)
    x = pd.DataFrame(columns)
    segment = (x["cat_0"] == 2).to_numpy()
    # planted: num_00 stands in for the protected attribute, and outcomes skew, inside one segment
    x.loc[segment, "num_00"] = x.loc[segment, "protected"] + rng.normal(0, 0.1, segment.sum())
    y = rng.integers(0, 2, rows)
    y[segment] = np.where(x["num_01"].to_numpy()[segment] > 0, x["protected"].to_numpy()[segment], y[segment])
    return x, y


def kinds():
    return dict(categorical=["protected"] + [f"cat_{j}" for j in range(N_CATEGORICAL - 1)],
                continuous=[f"num_{j:02d}" for j in range(N_CONTINUOUS)], protected="protected",
                privileged=1, unprivileged=0, positive_class=1, negative_class=0)


CASES = [
    ("proxy tree", ProxyIssueDecisionTree, "protected", dict(score_feature="num_00", threshold=0.8)),
    ("correlation tree", CorrelationIssueDecisionTree, "y", dict(score_feature="num_01", threshold=0.6)),
    ("skew tree", SkewIssueDecisionTree, "y", dict(threshold=0.45)),
]


def grow(tree_cls, x, labels, native, depth, options):
    VemoBaseDecisionTree.native_splits = native
    try:
        tree = tree_cls(x, labels, min_samples=max(50, len(x) // 200), max_depth=depth, **kinds(), **options)
    finally:
        VemoBaseDecisionTree.native_splits = True
    return {name: mask.sum() for name, mask in tree.get_segments().items()}


class CandidateRows:
    """Counts the candidate rows the compiled split search scores (candidates of a column x node rows)."""

    def __enter__(self):
        self.count = 0
        self.plain = (VemoBaseDecisionTree._categorical_score, VemoBaseDecisionTree._continuous_scores)
        categorical, continuous = self.plain

        def categorical_counted(tree, col, items):
            self.count += len(items) * tree.number_of_samples
            return categorical(tree, col, items)

        def continuous_counted(tree, col, row_values):
            self.count += len(row_values) * tree.number_of_samples
            return continuous(tree, col, row_values)

        VemoBaseDecisionTree._categorical_score = categorical_counted
        VemoBaseDecisionTree._continuous_scores = continuous_counted
        return self

    def __exit__(self, *exc):
        VemoBaseDecisionTree._categorical_score, VemoBaseDecisionTree._continuous_scores = self.plain


def python_rate(tree_cls, x, labels, options, per_column: int = 2) -> float:
    """Seconds per candidate row of the Python path (the trees' own scoring hooks), on the root node with
    the first `per_column` cut values of each continuous column and every category of the others."""
    root = tree_cls(x, labels, min_samples=max(50, len(x) // 200), max_depth=1, build=False, **kinds(), **options)
    count, start = 0, time.perf_counter()
    for col in range(root.number_of_features):
        name = root.x.columns[col]
        if name in (root.protected, getattr(root, "score_feature", None)):
            continue
        values = root._node_column(col)
        if name in root.categorical:
            root.score_split_categorical(col)
            count += len(_distinct(values)) * root.number_of_samples
            continue
        for value in _cut_values(values.astype(float), root.min_samples, root.number_of_samples)[:per_column]:
            root.score_split_continuous(value, col)
            count += root.number_of_samples
    return (time.perf_counter() - start) / max(count, 1)


def run(rows: int, depth: int, reference: bool = True):
    x, y = data(rows)
    for case, tree_cls, target, options in CASES:
        labels = x[target].to_numpy() if target != "y" else y
        if not reference:
            with CandidateRows() as counted:
                ours, found = timed(grow, tree_cls, x, labels, True, depth, options)
            estimate = python_rate(tree_cls, x, labels, options) * counted.count
            report(case, rows, x.shape[1], ours, estimate,
                   f"{len(found)} segments; reference: Python path timed on the root at full size (2 cut values a "
                   f"continuous column), scaled by the tree's candidate rows; {machine_note()}")
            continue
        ours, found = timed(grow, tree_cls, x, labels, True, depth, options)
        theirs, expected = timed(grow, tree_cls, x, labels, False, depth, options)
        same = "same segments" if found == expected else f"SEGMENTS DIFFER: {found} vs {expected}"
        report(case, rows, x.shape[1], ours, theirs, f"{len(found)} segments, {same}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--reference-rows", type=int, default=20_000,
                        help="size at which the Python path is timed too")
    parser.add_argument("--depth", type=int, default=2)
    args = parser.parse_args()
    run(args.rows, args.depth, reference=args.reference_rows >= args.rows)
    if args.reference_rows < args.rows:
        run(args.reference_rows, args.depth)


if __name__ == "__main__":
    main()
