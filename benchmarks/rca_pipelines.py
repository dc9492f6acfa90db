"""The feature-drift root-cause pipeline over 500,000 rows x 20 features (16 continuous, 4 categorical),
psi on both sides of the interval, with the trees' native split scoring (the categorical features'
trees score their categories natively too) against the same pipeline with the trees on their Python
path (one measure call per side of every candidate), in the same run.

The Python path needs minutes per tree at this size, so it runs at a smaller reference size
(--reference-rows); the native pipeline is timed at both sizes, and both paths must find the same
segments and issues at the reference size.

    python -m benchmarks.rca_pipelines [--rows N] [--reference-rows N] [--features K]
"""
import argparse

import numpy as np
import pandas as pd

from benchmarks._report import report, timed

N_CONTINUOUS, N_CATEGORICAL = 16, 4
DEPTH = 3


def dataset(rows: int, seed: int, drifted: bool):
    from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder

    rng = np.random.default_rng(seed)
    columns = {f"num_{j:02d}": rng.normal(size=rows) for j in range(N_CONTINUOUS)}
    for j in range(N_CATEGORICAL):
        columns[f"cat_{j}"] = rng.integers(0, 5, rows)
    frame = pd.DataFrame(columns)
    if drifted:
        # one segment of the comparison data moves
        segment = (frame["num_00"] > 0.5) & (frame["cat_0"] == 2)
        frame.loc[segment, "num_01"] += 1.5
    target = pd.Series(rng.integers(0, 2, rows), name="target")
    categorical = [f"cat_{j}" for j in range(N_CATEGORICAL)]
    return (
        SimpleDatasetBuilder().add_name(f"rca{seed}").add_feature_names(list(frame.columns)).add_feature_data(frame)
        .add_target_name("target").add_target_data(target).add_categorical_features(categorical)
        .add_train_test_valid_splits().build()
    )  # fmt: skip


def run(base, comparison, features, native: bool):
    from vemo_ostrel.core.algorithms.abstract_decision_tree import VemoBaseDecisionTree
    from vemo_ostrel.core.measures.drift_measures import psi
    from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA

    before = VemoBaseDecisionTree.use_native_splits
    VemoBaseDecisionTree.use_native_splits = native
    try:
        pipeline = IdentifyFeatureDriftIssuesRCA(
            base_dataset=base, comparison_dataset=comparison, drift_measures=[psi], features=features,
            threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=False, ignore_upper_threshold=False,
            max_tree_depth=DEPTH, record_to_db=False)
        pipeline.run()
    finally:
        VemoBaseDecisionTree.use_native_splits = before
    segments = sorted((s.business_rule, s.number_of_samples) for s in pipeline.get_segments())
    issues = sorted((i.name, i.feature, i.segment) for i in pipeline.get_issues_output())
    return segments, issues


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--reference-rows", type=int, default=5_000)
    parser.add_argument("--features", type=int, default=N_CONTINUOUS + N_CATEGORICAL,
                        help="how many features are searched (all 20 by default)")
    args = parser.parse_args()

    cols = N_CONTINUOUS + N_CATEGORICAL
    small = dataset(args.reference_rows, 1, False), dataset(args.reference_rows, 2, True)
    features = list(small[0].feature_names)[: args.features]
    ours, ours_result = timed(run, *small, features, True)
    reference, reference_result = timed(run, *small, features, False)
    agree = "same segments and issues" if ours_result == reference_result else "RESULTS DIFFER"
    report("feature drift RCA (psi, 2 sides)", args.reference_rows, cols, ours, reference, agree)

    large = dataset(args.rows, 1, False), dataset(args.rows, 2, True)
    ours_large, (_, issues) = timed(run, *large, features, True)
    # the Python path at full size, estimated from its rate at the reference size
    estimate = reference * args.rows / args.reference_rows
    report("feature drift RCA (psi, 2 sides)", args.rows, cols, ours_large, estimate,
           f"reference estimated linearly from {args.reference_rows:,} rows; {len(issues)} issues")


if __name__ == "__main__":
    main()
