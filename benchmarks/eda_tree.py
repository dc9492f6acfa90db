"""Exploratory segment tree on 500,000 rows x 20 features (15 continuous, 5 categorical), min_samples 1% of
the rows, max_depth 4: the compiled two-sample split scoring against the same tree on its Python path (the
tree's own scoring hooks, one SciPy test per side of every candidate), in the same run; both paths must find
the same segments. Then the concept-drift tree's case of the bias-tree benchmark, where it offers one.

The Python path takes hours at the full size, so by default it is timed at a smaller reference size
(--reference-rows), where both paths run; the compiled path is timed at both sizes. --reference-rows equal
to --rows times both paths at the full size.

    python -m benchmarks.eda_tree [--rows N] [--reference-rows N] [--depth D]
"""
import argparse

import numpy as np
import pandas as pd

from benchmarks._report import report, timed
from vemo_ostrel.core.algorithms.eda_decisiontree import VemoEDADecisionTree

N_CONTINUOUS, N_CATEGORICAL = 15, 5


def data(rows: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    columns = {f"num_{j:02d}": rng.normal(size=rows) for j in range(N_CONTINUOUS)}
    for j in range(N_CATEGORICAL):
        columns[f"cat_{j}"] = rng.integers(0, 5, rows)
    x = pd.DataFrame(columns)
    # planted: the target moves inside two segments
    y = rng.normal(size=rows) + 1.0 * (x["cat_0"] == 2).to_numpy() + 0.7 * (x["num_00"] > 1.0).to_numpy()
    return x, y


def kinds() -> dict:
    return dict(categorical=[f"cat_{j}" for j in range(N_CATEGORICAL)],
                continuous=[f"num_{j:02d}" for j in range(N_CONTINUOUS)])


def grow(x, y, native: bool, depth: int):
    VemoEDADecisionTree.native_splits = native
    try:
        tree = VemoEDADecisionTree(x=x, y=y, min_samples=max(2, len(x) // 100), max_depth=depth, **kinds())
    finally:
        VemoEDADecisionTree.native_splits = True
    return {name: (int(mask.sum()), float(score)) for name, (mask, score, _) in tree.get_segments().items()}


def run(rows: int, depth: int, reference: bool = True):
    x, y = data(rows)
    case = f"exploratory tree depth {depth}"
    ours, found = timed(grow, x, y, True, depth)
    if not reference:
        report(case, rows, x.shape[1], ours, float("nan"), f"{len(found)} segments; Python path not timed")
        return
    theirs, expected = timed(grow, x, y, False, depth)
    same = "same segments" if found == expected else f"SEGMENTS DIFFER: {found} vs {expected}"
    report(case, rows, x.shape[1], ours, theirs, f"{len(found)} segments, {same}")


def concept_drift(rows: int):
    from benchmarks.bias_trees import concept_drift_case

    concept_drift_case(rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--reference-rows", type=int, default=5_000,
                        help="size at which the Python path is timed too")
    parser.add_argument("--depth", type=int, default=4)
    args = parser.parse_args()
    run(args.rows, args.depth, reference=args.reference_rows >= args.rows)
    if args.reference_rows < args.rows:
        run(args.reference_rows, args.depth)
    concept_drift(args.rows)


if __name__ == "__main__":
    main()
