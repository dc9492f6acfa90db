"""Proxy, correlation and skew issue trees over 200,000 rows x 20 features (15 continuous, 5 categorical),
with the compiled split scoring against the same trees on their Python path (one hook call per
candidate, one measure call per side), in the same run; both paths must find the same segments.

The Python path takes minutes per tree at the full size, so by default it is timed at a smaller
reference size (--reference-rows), where both paths run; the compiled path is timed at both sizes.
--reference-rows equal to --rows times both paths at the full size.

    python -m benchmarks.issue_trees [--rows N] [--reference-rows N] [--depth D]
"""
import argparse

import numpy as np
import pandas as pd

from benchmarks._report import report, timed
from vemo_ostrel.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
    VemoBaseDecisionTree,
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


def run(rows: int, depth: int, reference: bool = True):
    x, y = data(rows)
    for case, tree_cls, target, options in CASES:
        labels = x[target].to_numpy() if target != "y" else y
        ours, found = timed(grow, tree_cls, x, labels, True, depth, options)
        if not reference:
            report(case, rows, x.shape[1], ours, float("nan"), f"{len(found)} segments; Python path not timed")
            continue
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
