"""Bias and concept-drift segment trees with the native split scoring against the same trees on their
Python path (the trees' own scoring hooks, one call per side of every candidate), in the same run:

- the concept-drift tree (relative entropy) on 500,000 rows x 20 features, min_samples 1% of the rows,
  max_depth 4;
- the proxy, correlation and skew trees on smaller tables (--bias-rows), max_depth 3.

Both paths must grow the same segments (node scores equal, or within 1e-12 where Pearson's coefficient
comes from the sweep). The Python path of the concept-drift tree calls the measure once per feature class
of every side of ~1,500 candidates per node: about a quarter of an hour at 500,000 rows, so there it runs
whole at a reference size and, at full size, on a bounded part (the root node, the first candidates of
each column) scaled by the candidate rows the native tree scored (benchmarks._bounded).

    python -m benchmarks.bias_trees [--rows N] [--bias-rows N]
"""
import argparse

import numpy as np
import pandas as pd

from benchmarks._bounded import machine_note, python_rate, recording
from benchmarks._report import report, timed

N_CONTINUOUS, N_CATEGORICAL = 15, 4


def features(rows: int, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = {f"num_{j:02d}": rng.normal(size=rows).round(3) for j in range(N_CONTINUOUS)}
    for j in range(N_CATEGORICAL):
        columns[f"cat_{j}"] = rng.integers(0, 5, rows)
    return pd.DataFrame(columns)


def kinds(frame: pd.DataFrame, extra_categorical=()) -> dict:
    categorical = [c for c in frame.columns if c.startswith("cat_")] + list(extra_categorical)
    return dict(categorical=categorical, continuous=[c for c in frame.columns if c not in categorical])


def concept_drift_tree(rows: int):
    from vemo_ostrel.core.algorithms.concept_drift_decision_tree import VemoConceptDriftDecisionTree

    frames = []
    for seed, changed in ((1, False), (2, True)):
        frame = features(rows, seed)
        rng = np.random.default_rng(seed + 10)
        # the outcome follows num_00; in one segment of the comparison table it turns around
        p = 1 / (1 + np.exp(-2 * frame["num_00"]))
        if changed:
            segment = (frame["num_01"] > 0.5) & (frame["cat_0"] == 2)
            p = np.where(segment, 1 - p, p)
        frame["target"] = (rng.random(rows) < p).astype(int)
        frames.append(frame)
    base, comparison = frames
    options = kinds(base, ["target"])
    return lambda: VemoConceptDriftDecisionTree(
        base, comparison, score_feature="num_00", target_feature="target", threshold=1e9,
        min_samples=rows // 100, max_depth=4, **options)


def bias_tables(rows: int):
    x = features(rows, 5)
    rng = np.random.default_rng(6)
    x["group"] = rng.choice(["privileged", "unprivileged"], rows)
    privileged = (x["group"] == "privileged").to_numpy()
    segment = ((x["num_01"] > 0.5) & (x["cat_0"] == 2)).to_numpy()
    # inside one segment num_02 stands in for the group and the outcome favours the privileged rows
    x["num_02"] = np.where(segment, privileged + rng.normal(0, 0.3, rows), x["num_02"])
    p = np.where(segment, np.where(privileged, 0.9, 0.2), 0.5)
    y = pd.DataFrame({"outcome": (rng.random(rows) < p).astype(int)})
    return x, y


def bias_tree(kind: str, rows: int):
    from vemo_ostrel.core.algorithms import bias_decision_trees as trees
    from vemo_ostrel.core.biasparams import BiasParams

    x, y = bias_tables(rows)
    params = BiasParams("group", "privileged", "unprivileged", 1, 0)
    options = dict(bias_params=params, threshold=1e9, min_samples=rows // 100, max_depth=3, **kinds(x, ["group"]))
    if kind == "proxy":
        protected = pd.DataFrame({"privileged": (x["group"] == "privileged").astype(int)})
        return lambda: trees.VemoProxyDecisionTree(x, protected, score_feature="num_02", **options)
    if kind == "correlation":
        return lambda: trees.VemoCorrelationDecisionTree(x, y, score_feature="num_02", **options)
    return lambda: trees.VemoSkewDecisionTree(x, y, score_feature="num_03", **options)


def grown(make, native: bool):
    tree = make()
    tree.use_native_splits = native
    tree.build_decision_tree()
    return [(node.segment_name, node.number_of_samples, node.score) for node in tree.nodes]


def same(ours, reference) -> bool:
    # batched Pearson sums may differ from NumPy's in the last bits
    return len(ours) == len(reference) and all(
        a[:2] == b[:2] and (a[2] == b[2] or (a[2] != a[2] and b[2] != b[2]) or abs(a[2] - b[2]) <= 1e-12)
        for a, b in zip(ours, reference))


def run_case(name: str, make, rows: int, cols: int, whole_reference: bool = True):
    if not whole_reference:
        # the Python path on the root only, a few candidates a column, scaled (benchmarks._bounded)
        with recording() as record:
            ours, native_nodes = timed(grown, make, True)
        reference = python_rate(record.first) * record.candidate_rows
        report(name, rows, cols, ours, reference,
               f"{len(native_nodes)} nodes; reference: Python path timed on the root at full size (2 candidates "
               f"a column), scaled by the tree's candidate rows; {machine_note()}")
        return
    ours, native_nodes = timed(grown, make, True)
    reference, python_nodes = timed(grown, make, False)
    agree = "same segments" if same(native_nodes, python_nodes) else "SEGMENTS DIFFER"
    report(name, rows, cols, ours, reference, f"{len(native_nodes)} nodes, {agree}")


def concept_drift_case(rows: int = 500_000, reference_rows: int = 20_000):
    cols = N_CONTINUOUS + N_CATEGORICAL + 1
    if reference_rows < rows:
        run_case("concept drift tree (kl)", concept_drift_tree(reference_rows), reference_rows, cols)
    run_case("concept drift tree (kl)", concept_drift_tree(rows), rows, cols, whole_reference=reference_rows >= rows)


def main():
    # the concept-drift tree is timed with the exploratory tree (benchmarks.eda_tree)
    parser = argparse.ArgumentParser()
    parser.add_argument("--bias-rows", type=int, default=50_000)
    args = parser.parse_args()
    for kind, measure in (("proxy", "pointbiserial"), ("correlation", "pointbiserial"), ("skew", "rates")):
        run_case(f"{kind} tree ({measure})", bias_tree(kind, args.bias_rows), args.bias_rows,
                 N_CONTINUOUS + N_CATEGORICAL + 1)


if __name__ == "__main__":
    main()
