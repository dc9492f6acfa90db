"""Exploratory segment tree on 500,000 rows x 20 features (15 continuous, 5 categorical), min_samples 1% of
the rows, max_depth 4: the compiled two-sample split scoring against the same tree on its Python path (the
tree's own scoring hooks, one SciPy test per side of every candidate), in the same run; both paths must find
the same segments. Then the concept-drift tree's case of the bias-tree benchmark, where it offers one.

The Python path takes hours at the full size, so by default it runs whole at a smaller reference size
(--reference-rows), where both paths must agree, and at full size on a bounded part (the root node, the
first candidates of each column) scaled by the candidate rows the compiled tree scored. --reference-rows
equal to --rows times both paths whole at the full size.

    python -m benchmarks.eda_tree [--rows N] [--reference-rows N] [--depth D]
"""
import argparse
import time

import numpy as np
import pandas as pd

from benchmarks._bounded import machine_note
from benchmarks._report import report, timed
from vemo_ostrel.core.algorithms.decisiontree import _distinct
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


def make(x, y, native: bool, depth: int):
    VemoEDADecisionTree.native_splits = native
    try:
        return VemoEDADecisionTree(x=x, y=y, min_samples=max(2, len(x) // 100), max_depth=depth, **kinds())
    finally:
        VemoEDADecisionTree.native_splits = True


def grow(x, y, native: bool, depth: int):
    tree = make(x, y, native, depth)
    return {name: (int(mask.sum()), float(score)) for name, (mask, score, _) in tree.get_segments().items()}


class CandidateRows:
    """Counts the candidate rows the native split search scores (candidates of a column x node rows)."""

    def __enter__(self):
        self.count, self.plain = 0, VemoEDADecisionTree._native_candidates

        def counting(tree, col, candidates, categorical):
            self.count += len(candidates) * tree.number_of_samples
            return self.plain(tree, col, candidates, categorical)

        VemoEDADecisionTree._native_candidates = counting
        return self

    def __exit__(self, *exc):
        VemoEDADecisionTree._native_candidates = self.plain


def python_rate(root, per_column: int = 2) -> float:
    """Seconds per candidate row of the Python path (the scoring hook and the side check of each
    candidate), on the root node with the first `per_column` candidates of each column."""
    count, start = 0, time.perf_counter()
    for col in range(root.number_of_features):
        name = root.x.columns[col]
        categorical = root.is_categorical(name)
        if categorical:
            candidates = _distinct(root._node_column(col))
        elif root.is_continuous(name):
            candidates = root._cut_points(col, False) or []
        else:
            continue
        for candidate in candidates[:per_column]:
            (root.score_split_categorical if categorical else root.score_split_continuous)(candidate, col)
            root._sides_nonempty(col, candidate, categorical)
            count += root.number_of_samples
    return (time.perf_counter() - start) / max(count, 1)


def run(rows: int, depth: int, reference: bool = True):
    x, y = data(rows)
    case = f"exploratory tree depth {depth}"
    if not reference:
        with CandidateRows() as counted:
            start = time.perf_counter()
            tree = make(x, y, True, depth)
            found = tree.get_segments()
            ours = time.perf_counter() - start
        estimate = python_rate(tree) * counted.count
        report(case, rows, x.shape[1], ours, estimate,
               f"{len(found)} segments; reference: Python path timed on the root at full size (2 candidates a "
               f"column), scaled by the tree's candidate rows; {machine_note()}")
        return
    ours, found = timed(grow, x, y, True, depth)
    theirs, expected = timed(grow, x, y, False, depth)
    same = "same segments" if found == expected else f"SEGMENTS DIFFER: {found} vs {expected}"
    report(case, rows, x.shape[1], ours, theirs, f"{len(found)} segments, {same}")


def concept_drift(rows: int, reference_rows: int):
    from benchmarks.bias_trees import concept_drift_case

    concept_drift_case(rows, reference_rows)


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
    concept_drift(args.rows, max(args.reference_rows, 20_000))


if __name__ == "__main__":
    main()
