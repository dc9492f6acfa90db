"""The feature-, target- and concept-drift root-cause pipelines over 500,000 rows x 20 features (16
continuous, 4 categorical) with the trees' native split scoring, against the same pipelines with the
trees on their Python path (one measure call per side of every candidate), in the same run.

The Python path needs minutes per tree at this size, so it is timed whole only at --reference-rows,
where both paths must find the same segments and issues; at full size it is timed on a bounded part
(the root node of the run's first tree, the first candidates of each column) and scaled by the
candidate rows the native run scored (see benchmarks._bounded). Each case runs in its own process and
prints the thread count, the machine's load and its peak memory against its input.

    python -m benchmarks.rca_pipelines [--rows N] [--reference-rows N] [--features K] [--pipeline P]
                                       [--also-rows N]
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

from benchmarks._report import memory_kib, report, reset_peak, timed

N_CONTINUOUS, N_CATEGORICAL = 16, 4
DEPTH = 3
PIPELINES = ("feature", "target", "concept")


def frame_of(rows: int, seed: int, drifted: str):
    rng = np.random.default_rng(seed)
    columns = {f"num_{j:02d}": rng.normal(size=rows) for j in range(N_CONTINUOUS)}
    for j in range(N_CATEGORICAL):
        columns[f"cat_{j}"] = rng.integers(0, 5, rows)
    frame = pd.DataFrame(columns)
    segment = (frame["num_00"] > 0.5) & (frame["cat_0"] == 2)
    target = (frame["num_02"] > 0).astype(int) if drifted in ("concept", "concept base") else \
        pd.Series(rng.integers(0, 2, rows))
    if drifted == "feature":  # one segment of the comparison data moves
        frame.loc[segment, "num_01"] += 1.5
    elif drifted == "target":
        target[segment] = 1
    elif drifted == "concept":
        target[segment] = 1 - target[segment]
    return frame, target.rename("target")


def dataset(rows: int, seed: int, drifted: str):
    from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder

    frame, target = frame_of(rows, seed, drifted)
    categorical = [f"cat_{j}" for j in range(N_CATEGORICAL)]
    return (
        SimpleDatasetBuilder().add_name(f"rca{seed}").add_feature_names(list(frame.columns)).add_feature_data(frame)
        .add_target_name("target").add_target_data(target).add_categorical_features(categorical)
        .add_train_test_valid_splits().build()
    )  # fmt: skip


def pair(rows: int, pipeline: str):
    base = dataset(rows, 1, "concept base" if pipeline == "concept" else "")
    return base, dataset(rows, 2, pipeline)


def run(base, comparison, features, native: bool, pipeline: str):
    from vemo_ostrel.core.algorithms.abstract_decision_tree import VemoBaseDecisionTree
    from vemo_ostrel.core.measures.drift_measures import jensen_shannon_distance, psi
    from vemo_ostrel.core.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
    from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import (
        IdentifyFeatureDriftIssuesRCA,
        IdentifyTargetDriftIssuesRCA,
    )

    before = VemoBaseDecisionTree.use_native_splits
    VemoBaseDecisionTree.use_native_splits = native
    try:
        options = dict(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0, threshold_upper=0.2,
                       ignore_lower_threshold=False, ignore_upper_threshold=False, max_tree_depth=DEPTH,
                       record_to_db=False)
        if pipeline == "feature":
            made = IdentifyFeatureDriftIssuesRCA(drift_measures=[psi], features=features, **options)
        elif pipeline == "target":
            made = IdentifyTargetDriftIssuesRCA(drift_measures=[psi], **options)
        else:
            made = IdentifyConceptDriftIssuesRCA(drift_measures=[jensen_shannon_distance], features=features,
                                                 **options)
        made.run()
    finally:
        VemoBaseDecisionTree.use_native_splits = before
    segments = sorted((s.business_rule, s.number_of_samples) for s in made.get_segments())
    issues = sorted((i.name, i.feature, i.segment) for i in made.get_issues_output())
    return segments, issues


def input_bytes(*datasets) -> int:
    return sum(int(np.sum(pd.DataFrame(d.features).memory_usage(deep=True))) + int(np.asarray(d.target).nbytes)
               for d in datasets)


def run_case(pipeline: str, rows: int, reference_rows: int, n_features: int) -> dict:
    """One pipeline: whole on both paths at the reference size, native at full size with the bounded
    Python-path reference."""
    from benchmarks._bounded import python_rate, recording

    small = pair(reference_rows, pipeline)
    features = list(small[0].feature_names)[:n_features]
    ours_small, ours_result = timed(run, *small, features, True, pipeline)
    reference_small, reference_result = timed(run, *small, features, False, pipeline)
    large = pair(rows, pipeline)
    size = input_bytes(*large)
    measured = reset_peak()
    start_rss = memory_kib("VmRSS") * 1024
    with recording() as record:
        start = time.perf_counter()
        _, issues = run(*large, features, True, pipeline)
        ours = time.perf_counter() - start
    peak = memory_kib("VmHWM") * 1024
    rate = python_rate(record.first)
    return {"ours_small": ours_small, "reference_small": reference_small,
            "agree": ours_result == reference_result, "ours": ours, "estimate": rate * record.candidate_rows,
            "trees": record.count, "issues": len(issues), "peak": peak, "extra": peak - start_rss,
            "measured": measured, "input": size, "load": os.getloadavg()[0]}


def in_subprocess(args: list) -> dict:
    done = subprocess.run([sys.executable, "-m", "benchmarks.rca_pipelines", *args], capture_output=True, text=True,
                          cwd=Path(__file__).resolve().parents[1])
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "case failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


def print_case(pipeline: str, rows: int, reference_rows: int, result: dict) -> None:
    cols = N_CONTINUOUS + N_CATEGORICAL
    case = f"{pipeline} drift RCA"
    report(case, reference_rows, cols, result["ours_small"], result["reference_small"],
           "same segments and issues" if result["agree"] else "RESULTS DIFFER")
    gib = 2**30
    memory = f"peak {result['peak'] / gib:.2f} GiB = {result['peak'] / result['input']:.2f}x input"
    if result["measured"]:
        memory += f" (run adds {max(result['extra'], 0) / gib:.2f} GiB)"
    report(case, rows, cols, result["ours"], result["estimate"],
           f"reference: Python path timed on the root of a tree at full size (2 candidates a column), scaled by "
           f"the run's candidate rows; {result['trees']} trees, {result['issues']} issues; {os.cpu_count()} "
           f"threads, load {result['load']:.1f}; {memory}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--reference-rows", type=int, default=5_000)
    parser.add_argument("--features", type=int, default=N_CONTINUOUS + N_CATEGORICAL,
                        help="how many features are searched (all 20 by default)")
    parser.add_argument("--pipeline", choices=PIPELINES, action="append",
                        help="the pipelines to run (all three by default)")
    parser.add_argument("--also-rows", type=int, default=0,
                        help="also time the native pipeline at this size (1,000,000 for the scaling row)")
    parser.add_argument("--case", choices=PIPELINES, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        print(json.dumps(run_case(args.case, args.rows, args.reference_rows, args.features)))
        return
    for pipeline in args.pipeline or PIPELINES:
        common = ["--reference-rows", str(args.reference_rows), "--features", str(args.features), "--case", pipeline]
        result = in_subprocess(["--rows", str(args.rows), *common])
        print_case(pipeline, args.rows, args.reference_rows, result)
        if args.also_rows:
            bigger = in_subprocess(["--rows", str(args.also_rows), *common])
            print_case(pipeline, args.also_rows, args.reference_rows, bigger)
            print(f"{pipeline + ' drift RCA':<32} {args.also_rows:,} rows take {bigger['ours'] / result['ours']:.2f}x "
                  f"the {args.rows:,}-row time", flush=True)


if __name__ == "__main__":
    main()
