"""Building a dataset with SimpleDatasetBuilder.dataset: this project's path against the old one
(benchmarks/_reference_build.py), on long and on wide frames.

    python -m benchmarks.build [--case NAME]

Each case and path runs in a subprocess of its own, so that its peak memory (VmHWM of
/proc/self/status, reset before the build where the kernel allows) is its own. The line
of a case ends with the peak growth of each path as a multiple of the input (the deep
memory usage of the frame handed in); both paths must give the same checksums.
"""
import argparse
import json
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


def run(case: str, path: str) -> dict:
    root = Path(__file__).resolve().parents[1]
    done = subprocess.run(
        [sys.executable, "-m", "benchmarks.build", "--child", case, path],
        cwd=root, check=True, capture_output=True, text=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    parser.add_argument("--child", nargs=2, metavar=("CASE", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    for case in args.case or list(CASES):
        ours, old = run(case, "ours"), run(case, "reference")
        assert ours["checksum"] == old["checksum"], f"{case}: checksums differ"
        rows, cols = ours["shape"]
        note = "" if ours["peak_reset"] else " (peak not reset: growth from the process start)"
        memory = f"peak growth ours {ours['growth'] / ours['input']:.2f}x, reference {old['growth'] / old['input']:.2f}x of input"
        report(f"build {case}", rows, cols, ours["seconds"], old["seconds"], extra=memory + note)


if __name__ == "__main__":
    main()
