"""The leakage and profiler steps over many segments of a wide split: the steps against the
per-segment NumPy path (one corrcoef, mean and entropy call per segment and feature).

    python -m benchmarks.steps [--rows N] [--features F] [--segments K]
"""
import argparse
import warnings

import numpy as np
import pandas as pd
from scipy.stats import entropy

from benchmarks._report import report, timed
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.steps import DemographicLeakageStep, ProfilerStep, TargetLeakageStep


class Host(Pipeline):
    TYPE = "benchmark"


def build(rows: int, features: int, segments: int, rng):
    names = [f"f{i}" for i in range(features)]
    target = rng.integers(0, 2, rows)
    protected = rng.integers(0, 2, rows)
    x = rng.normal(0, 1, (rows, features))
    x[:, 0] += target  # one feature that leaks a little
    frame = pd.DataFrame(x, columns=names)
    dataset = BiasPandasDataset(
        x_train=frame, y_train=pd.Series(target, name="target"), protected_train=pd.Series(protected, name="gender"),
        col={"features_col": names, "cat_col": [], "cont_col": names}, protected_name="gender", is_algorithmic=True,
    )
    labels = rng.integers(0, segments, rows)
    masks = {s: labels == s for s in range(segments)}
    return dataset, masks


def host(dataset, masks):
    pipeline = Host(record_to_db=False)
    pipeline.store.dataset = dataset
    pipeline.store.segment_masks = masks
    pipeline.store.segment_bias_metrics = {s: 0.1 for s in masks}
    return pipeline


def reference_leakage(x, reference, masks):
    with np.errstate(all="ignore"):
        return [np.corrcoef(x[mask, i], reference[mask])[0, 1] for mask in masks.values() for i in range(x.shape[1])]


def reference_profile(x, masks):
    statistics = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for mask in masks.values():
            segment = x[mask]
            for i in range(x.shape[1]):
                entropy(segment[:, i]) / entropy(x[:, i])
                statistics.append((np.mean(segment[:, i]), np.mean(x[:, i])))
    return statistics


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=30)
    parser.add_argument("--segments", type=int, default=50)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    dataset, masks = build(args.rows, args.features, args.segments, rng)
    x = dataset.features_training.to_numpy()
    shape = (args.rows, args.features)

    pipeline = host(dataset, masks)
    for step, reference_column, entry in ((TargetLeakageStep(), dataset.target_training, "target_leakage"),
                                          (DemographicLeakageStep(), dataset.protected_training,
                                           "demographic_leakage")):
        ours, _ = timed(step.execute, pipeline.log, pipeline)
        reference, scores = timed(reference_leakage, x, reference_column.to_numpy(), masks)
        got = [row[2] for row in getattr(pipeline.store, entry + "_data")]
        if not np.allclose(got, scores, rtol=1e-12, atol=1e-15, equal_nan=True):
            raise AssertionError(f"{entry}: step and per-segment scores disagree")
        report(f"{entry.replace('_', ' ')}, {args.segments} segments", *shape, ours, reference)

    ours, _ = timed(ProfilerStep(group_threshold=0).execute, pipeline.log, pipeline)
    reference, statistics = timed(reference_profile, x, masks)
    table = pipeline.store.profiler_dataframe_clean.sort_values(["segment", "feature_name"], key=_natural)
    expected = np.array(statistics).reshape(args.segments, args.features, 2)
    if not np.array_equal(table["feature_segment_statistic"].to_numpy(), expected[:, :, 0].ravel()):
        raise AssertionError("profiler: step and per-segment means differ")
    report(f"profiler, {args.segments} segments", *shape, ours, reference)


def _natural(column: pd.Series) -> pd.Series:
    # f2 before f10, as the features were made
    return column.map(lambda v: int(v[1:])) if column.name == "feature_name" else column


if __name__ == "__main__":
    main()
