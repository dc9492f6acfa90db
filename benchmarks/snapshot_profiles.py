"""Snapshot creation with data profiles, 1,000,000 rows x 20 float columns: histograms
counted column by column against the earlier path, which converted the whole frame with
convert_dtypes for every histogram. Each path runs in its own process; the peak memory of
the creation is given against the size of the input frame.

    python -m benchmarks.snapshot_profiles [--rows N] [--cols N]
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def reference_histogram(dataset, feature_name, bins=15):
    """The earlier histogram: the whole frame converted, then one column counted."""
    from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import _counted_histogram

    frame = dataset.to_dataframe()
    columns = list(frame.columns)
    if feature_name not in columns:
        raise ValueError(f"No feature, protected feature, prediction or target {feature_name} in dataset.")
    return _counted_histogram(frame.iloc[:, columns.index(feature_name)].dropna(), bins)


def _frame(rows, cols, seed=5):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    columns = {f"x{j}": rng.normal(size=rows) for j in range(cols)}
    columns["target"] = rng.integers(0, 2, rows)
    return pd.DataFrame(columns)


def _status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def _stored_digest(checksum):
    from vemo_ostrel.core.db.models import ChartSubmission, DataFeatureProfile, get_session

    session = get_session()
    summary = session.query(ChartSubmission).filter(ChartSubmission.hash == checksum).one().summary
    profiles = sorted(
        (p.feature, p.type, p.distinct_values, p.minimum_value, p.maximum_value, p.num_missing_values,
         p.percentage_missing_values)
        for p in session.query(DataFeatureProfile).filter(DataFeatureProfile.hash == checksum)
    )
    text = json.dumps([summary, profiles], sort_keys=True, default=str)
    return hashlib.sha256(text.encode()).hexdigest()


def _worker(path, rows, cols):
    # The store's per-user folder is fixed when it is first imported.
    root = tempfile.mkdtemp(prefix="vemo_ostrel_bench_")
    os.environ["XDG_DATA_HOME"] = os.path.join(root, "data")
    os.environ["XDG_CONFIG_HOME"] = os.path.join(root, "config")
    os.environ.pop("VEMO_OSTREL_DSN", None)
    import gc

    from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
    from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
    from vemo_ostrel.core.projects import Project

    frame = _frame(rows, cols)
    input_bytes = int(frame.memory_usage(index=False).sum())
    dataset = SimpleDatasetBuilder.dataset(frame, label="target", cat_col=[])
    if path == "reference":
        BasePandasDatasetMixin.histogram = reference_histogram
    project = Project("bench")
    gc.collect()
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restarts the peak (VmHWM) from the present size
    before = _status("VmRSS")
    start = time.perf_counter()
    project.snapshots.create(name="s", dataset=dataset, model=None, generate_data_profiles=True)
    elapsed = time.perf_counter() - start
    peak = _status("VmHWM") - before
    print(json.dumps({"time": elapsed, "peak": peak, "input": input_bytes,
                      "digest": _stored_digest(dataset.overall_checksum)}))


def _run(path, rows, cols):
    # Large blocks straight from and back to the system, so that the peak counts
    # what the creation holds rather than what the allocator kept from the set-up.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    done = subprocess.run(
        [sys.executable, "-m", "benchmarks.snapshot_profiles", "--worker", path, "--rows", str(rows), "--cols",
         str(cols)],
        capture_output=True, text=True, check=True, env=env, cwd=ROOT,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv=None) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--worker", choices=["ours", "reference"])
    args = parser.parse_args(argv)
    if args.worker:
        _worker(args.worker, args.rows, args.cols)
        return
    ours = _run("ours", args.rows, args.cols)
    reference = _run("reference", args.rows, args.cols)
    if ours["digest"] != reference["digest"]:
        raise SystemExit("stored histograms or profiles differ from the reference path")
    ratio = reference["time"] / ours["time"] if ours["time"] > 0 else float("inf")
    print(f"{'snapshot with data profiles':<32} {args.rows:>9,} x {args.cols:<3} ours {ours['time']:8.3f}s  "
          f"reference {reference['time']:8.3f}s  ratio {ratio:7.1f}x  peak memory ours "
          f"{ours['peak'] / ours['input']:.2f}x input, reference {reference['peak'] / reference['input']:.2f}x input",
          flush=True)


if __name__ == "__main__":
    main()
