"""Feature drift scan through a snapshot on Spark datasets against the same scan on pandas datasets,
1,000,000 rows x 9 columns (6 numeric, 2 categorical text, 3 of them drifted, and the target), on a
local Spark session started before the timing. Each side is timed from building its datasets afresh.
Prints the cores, the load, the Spark jobs the scan ran and the ratio (below 1: Spark slower).

    python -m benchmarks.spark [--rows N] [--master local[2]]
"""
import argparse
import os
import sys
import time

import numpy as np
import pandas as pd

from benchmarks._report import report

CATEGORIES = np.array(["north", "south", "east", "west", "centre"], dtype=object)
MEASURES = ["psi", "kolmogorov_smirnov"]


def frame(rows: int, drifted: bool, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = {f"num_{j}": rng.normal(0.3 if drifted and j < 2 else 0.0, 1.0, rows) for j in range(6)}
    p = np.array([0.4, 0.25, 0.15, 0.1, 0.1])
    columns["cat_0"] = CATEGORIES[rng.choice(len(CATEGORIES), rows, p=p[::-1] if drifted else p)]
    columns["cat_1"] = CATEGORIES[rng.choice(len(CATEGORIES), rows, p=p)]
    columns["target"] = rng.integers(0, 2, rows)
    return pd.DataFrame(columns)


def snapshot(builder, base, comparison):
    from vemo_ostrel.core.snapshots import Snapshot

    roles = dict(label="target", register_creation=False, cat_col=["cat_0", "cat_1", "target"])
    return Snapshot(id="b", name="b", dataset=builder.dataset(base, **roles), model=None, project=None,
                    comparison_dataset=builder.dataset(comparison, **roles))


def scan_seconds(builder, base, comparison):
    """Seconds from building the datasets to the scan's end, and the scan's issues."""
    features = [f"num_{j}" for j in range(6)] + ["cat_0", "cat_1"]
    start = time.perf_counter()
    _, issues, _ = snapshot(builder, base, comparison).scan_drift_metrics(features=features, drift_measures=MEASURES)
    return time.perf_counter() - start, issues


def issue_list(issues):
    return sorted(zip(issues["name"], issues["feature"])) if len(issues) else []


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--master", default="local[2]")
    arguments = parser.parse_args()
    rows = arguments.rows
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    import vemo_ostrel.spark  # noqa: F401
    from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
    from vemo_ostrel.spark.datasets import SimpleSparkDatasetBuilder

    spark = (SparkSession.builder.master(arguments.master).appName("vemo_ostrel-bench")
             .config("spark.ui.enabled", "false").config("spark.driver.memory", "4g")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.execution.arrow.pyspark.enabled", "true").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    base, comparison = frame(rows, False, 1), frame(rows, True, 2)
    remote_frames = spark.createDataFrame(base).cache(), spark.createDataFrame(comparison).cache()
    for remote_frame in remote_frames:
        remote_frame.count()  # the frames in Spark's memory before the timing, as a user's would be
    tracker = spark.sparkContext.statusTracker()
    jobs_before = len(tracker.getJobIdsForGroup())
    ours, remote_issues = scan_seconds(SimpleSparkDatasetBuilder, *remote_frames)
    jobs = len(tracker.getJobIdsForGroup()) - jobs_before
    reference, local_issues = scan_seconds(SimpleDatasetBuilder, base, comparison)
    cores = spark.sparkContext.defaultParallelism
    print(f"master {arguments.master}, {cores} Spark cores, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; "
          f"{jobs} Spark jobs; same issues: {issue_list(remote_issues) == issue_list(local_issues)}")
    report("drift scan, spark vs pandas", rows, base.shape[1], ours, reference,
           f"(Spark takes {ours / reference:.1f}x the pandas time)")
    spark.stop()


if __name__ == "__main__":
    main()
