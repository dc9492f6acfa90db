"""Building a dataset with SimpleDatasetBuilder.dataset: this project's path against the old one
(benchmarks/_reference_build.py), on long and on wide frames; and creating a snapshot with data
profiles (benchmarks/snapshot_profiles.py).

    python -m benchmarks.build [--case NAME]

Each case and path runs in a subprocess of its own, so that its peak memory (VmHWM of
/proc/self/status, reset before the build where the kernel allows) is its own. The line
of a case ends with the peak growth of each path as a multiple of the input (the deep
memory usage of the frame handed in); both paths must give the same checksums.

The long case also prints the build against pandas' own row hash (`hash_pandas_object`) of the same
frame, both in one process: ours builds from a fresh copy of the frame (the copy is not timed).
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

from benchmarks._report import memory_kib, report, reset_peak

# name: (rows, float columns, text columns)
CASES = {
    "long 40 float + 10 text": (1_000_000, 40, 10),
    "wide float": (1_000, 10_000, 0),
    "wide float, few rows": (200, 10_000, 0),
    "same cells, long": (10_000, 1_000, 0),
}
# the case also timed against pandas' own row hash of the frame
HASH_REFERENCE_CASE = "long 40 float + 10 text"
# creating a snapshot stores a data profile and histograms of every column
SNAPSHOT_CASE = "snapshot with data profiles"


def frame(rows: int, n_float: int, n_text: int, seed: int = 5) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(rows, n_float)), columns=[f"f{j}" for j in range(n_float)])
    for j in range(n_text):
        # vocabularies from 5 to 5,000 words, so some text columns are categorical by count too
        words = np.array([f"w{j}_{k}" for k in range(5 * 10 ** (j % 4))], dtype=object)
        data[f"t{j}"] = words[rng.integers(0, len(words), rows)]
    return data


def child(case: str, path: str) -> None:
    """Builds one case by one path; prints its figures as JSON."""
    import sklearn.model_selection  # noqa: F401  (loaded once per process, for either path)

    from benchmarks._reference_build import reference_dataset
    from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder

    build = SimpleDatasetBuilder.dataset if path == "ours" else reference_dataset
    data = frame(*CASES[case])
    input_bytes = int(data.memory_usage(deep=True).sum())
    peak_reset = reset_peak()
    before = memory_kib("VmRSS")
    start = time.perf_counter()
    dataset = build(data)
    seconds = time.perf_counter() - start
    growth = (memory_kib("VmHWM") - before) * 1024
    print(json.dumps({
        "seconds": seconds, "growth": growth, "input": input_bytes, "peak_reset": peak_reset,
        "checksum": dataset.overall_checksum, "shape": list(data.shape),
    }))


def against_pandas_hash(case: str) -> None:
    """Prints the build of a fresh copy of the case's frame against hash_pandas_object of the frame."""
    import sklearn.model_selection  # noqa: F401  (loaded before either timing)

    from benchmarks._report import timed
    from vemo_ostrel.core.datasets._row_hash import _HASH_THREADS
    from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder

    data = frame(*CASES[case])
    reference, _ = timed(pd.util.hash_pandas_object, data, repeat=3)
    ours = float("inf")
    for _ in range(2):
        copy = data.copy()
        start = time.perf_counter()
        SimpleDatasetBuilder.dataset(copy)
        ours = min(ours, time.perf_counter() - start)
        del copy
    rows, cols = data.shape
    print(f"build {case} / hash_pandas_object: ours {ours:.3f}s, pandas {reference:.3f}s, "
          f"ours/pandas {ours / reference:.2f}x; {_HASH_THREADS} threads, load {os.getloadavg()[0]:.1f} "
          f"({rows:,} x {cols})", flush=True)


def run(case: str, path: str) -> dict:
    root = Path(__file__).resolve().parents[1]
    done = subprocess.run(
        [sys.executable, "-m", "benchmarks.build", "--child", case, path],
        cwd=root, check=True, capture_output=True, text=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=sorted([*CASES, SNAPSHOT_CASE]), action="append")
    parser.add_argument("--child", nargs=2, metavar=("CASE", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        if args.child[1] == "hash_pandas_object":
            against_pandas_hash(args.child[0])
        else:
            child(*args.child)
        return
    for case in args.case or [*CASES, SNAPSHOT_CASE]:
        if case == SNAPSHOT_CASE:
            from benchmarks import snapshot_profiles

            snapshot_profiles.main([])  # 1,000,000 x 20 float columns
            continue
        ours, old = run(case, "ours"), run(case, "reference")
        assert ours["checksum"] == old["checksum"], f"{case}: checksums differ"
        rows, cols = ours["shape"]
        note = "" if ours["peak_reset"] else " (peak not reset: growth from the process start)"
        memory = f"peak growth ours {ours['growth'] / ours['input']:.2f}x, reference {old['growth'] / old['input']:.2f}x of input"
        report(f"build {case}", rows, cols, ours["seconds"], old["seconds"], extra=memory + note)
        if case == HASH_REFERENCE_CASE:
            root = Path(__file__).resolve().parents[1]
            subprocess.run([sys.executable, "-m", "benchmarks.build", "--child", case, "hash_pandas_object"],
                           cwd=root, check=True)


if __name__ == "__main__":
    main()
