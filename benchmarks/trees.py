"""Segment-search trees grown to depth 4 over 1,000,000 rows x 20 features (16 continuous, 4 categorical):
a metric tree (accuracy) and a drift tree (psi), with the native split scoring against the same trees
on their Python path (one metric or measure call per side of every candidate), in the same run.

The Python path needs minutes per node at a million rows, so it runs whole at a smaller reference size
(--reference-rows), where both paths must find the same segments; at full size it is timed on a bounded
part (the root node, the first candidates of each column) and scaled by the candidate rows the native
tree scored (benchmarks._bounded).

    python -m benchmarks.trees [--rows N] [--reference-rows N]
"""
import argparse
import time

import numpy as np
import pandas as pd

from benchmarks._bounded import machine_note, python_rate, recording
from benchmarks._report import report, timed

N_CONTINUOUS, N_CATEGORICAL = 16, 4
DEPTH = 4


def frame(rows: int, seed: int, drifted: bool = False) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = {f"num_{j:02d}": rng.normal(size=rows) for j in range(N_CONTINUOUS - 1)}
    for j in range(N_CATEGORICAL):
        columns[f"cat_{j}"] = rng.integers(0, 5, rows)
    features = pd.DataFrame(columns)
    # the score column drifts only inside one segment of the comparison table
    segment = (features["num_00"] > 0.5) & (features["cat_0"] == 2)
    features["score"] = rng.normal(size=rows) + (1.5 * segment if drifted else 0.0)
    return features


def kinds():
    categorical = [f"cat_{j}" for j in range(N_CATEGORICAL)]
    continuous = [f"num_{j:02d}" for j in range(N_CONTINUOUS - 1)] + ["score"]
    return dict(categorical=categorical, continuous=continuous)


def metric_tree(rows: int):
    from vemo_ostrel.core.algorithms import VemoMetricDecisionTreePandas

    x = frame(rows, 1)
    rng = np.random.default_rng(2)
    label = pd.DataFrame({"label": rng.integers(0, 2, rows)})
    wrong = rng.random(rows) < np.where((x["num_01"] < -0.5) & (x["cat_1"] == 3), 0.7, 0.1)
    predictions = np.where(wrong, 1 - label["label"], label["label"])
    # an unreachable threshold grows the whole tree to the depth limit
    return lambda: VemoMetricDecisionTreePandas(x, label, predictions=predictions, maximize=False, threshold=-1.0,
                                                max_depth=DEPTH, min_samples=2, **kinds())


def drift_tree(rows: int):
    from vemo_ostrel.core.algorithms import VemoDriftDecisionTreePandas

    base, comparison = frame(rows, 3), frame(rows, 4, drifted=True)
    return lambda: VemoDriftDecisionTreePandas(base, comparison, score_feature="score", threshold=1e9,
                                               max_depth=DEPTH, min_samples=2, **kinds())


def grow(make, native: bool):
    tree = make()
    tree.use_native_splits = native
    tree.build_decision_tree()
    return [(key, s.number_of_samples, s.score)
            for key, s in tree.get_all_segments(include_segments_below_min=True).items()]


def same(ours, reference) -> bool:
    return len(ours) == len(reference) and all(
        a[:2] == b[:2] and (a[2] == b[2] or abs(a[2] - b[2]) <= 1e-12 * max(1.0, abs(b[2])))
        for a, b in zip(ours, reference))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--reference-rows", type=int, default=20_000)
    args = parser.parse_args()
    cols = N_CONTINUOUS + N_CATEGORICAL
    for case, build in (("metric tree (accuracy)", metric_tree), ("drift tree (psi)", drift_tree)):
        make = build(args.reference_rows)
        ours, found = timed(grow, make, True)
        reference, expected = timed(grow, make, False)
        report(case, args.reference_rows, cols, ours, reference,
               f"depth {DEPTH}, same segments: {'yes' if same(found, expected) else 'NO'}")
        make = build(args.rows)
        with recording() as record:
            start = time.perf_counter()
            found = grow(make, True)
            elapsed = time.perf_counter() - start
        estimate = python_rate(record.first) * record.candidate_rows
        report(case, args.rows, cols, elapsed, estimate,
               f"depth {DEPTH}, {len(found)} nodes; reference: Python path timed on the root at full size "
               f"(2 candidates a column), scaled by the tree's candidate rows; {machine_note()}")


if __name__ == "__main__":
    main()
