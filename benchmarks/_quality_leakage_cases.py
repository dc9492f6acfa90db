"""The leakage and category cases of the quality-scan benchmark: 1,000,000 rows x 50 columns (40 numeric,
10 categorical text columns, one numeric planted near the target), a binary target and a binary text
protected attribute, through the snapshot's scan methods; the references are per-feature SciPy calls
(leakage) and `pd.unique` per column (categories). Each case runs in its own process, which reports
its peak memory (VmHWM) against the deep size of the frames handed in.

    python -m benchmarks._quality_leakage_cases [--rows N] [--case NAME]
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
from benchmarks.drift_scan import memory_note

N_NUMERIC, N_CATEGORICAL = 40, 10
CATEGORIES = np.array(["north", "south", "east", "west", "centre", "coast", "hills", "plains"], dtype=object)
CASES = ("target leakage scan", "demographic leakage scan", "missing/unknown category scan")


def frame(rows: int, seed: int, comparison: bool = False) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = {f"num_{j:02d}": rng.normal(0.0, 1.0, rows) for j in range(N_NUMERIC)}
    for j in range(N_CATEGORICAL):
        columns[f"cat_{j}"] = CATEGORIES[rng.integers(0, len(CATEGORIES), rows)]
    data = pd.DataFrame(columns)
    data["target"] = rng.integers(0, 2, rows)
    data["sex"] = np.array(["female", "male"], dtype=object)[rng.integers(0, 2, rows)]
    data["num_00"] = data["target"] + rng.normal(0.0, 0.05, rows)  # the planted leak
    if comparison:
        data.loc[data["cat_0"] == "plains", "cat_0"] = "hills"  # a missing category
        data.loc[data.index[:10], "cat_1"] = "island"  # an unknown one
    return data


def categorical_names():
    return [f"cat_{j}" for j in range(N_CATEGORICAL)]


def dataset(data: pd.DataFrame, name: str):
    from vemo_ostrel.core.datasets.pandas import BiasPandasDataset

    names = [c for c in data.columns if c not in ("target", "sex")]
    categorical = categorical_names()
    return BiasPandasDataset(
        x_train=data[names], y_train=data["target"], protected_train=data["sex"], target_name="target",
        protected_name="sex", target_categorical=True, name=name,
        col={"features_col": names, "cat_col": categorical, "cont_col": [n for n in names if n not in categorical]},
    )  # fmt: skip


# ------------------------------------------------------------------------------------ references


def cramers_v(x: pd.Series, y: pd.Series) -> float:
    from scipy.stats.contingency import association

    return association(pd.crosstab(x, y).to_numpy(), method="cramer")


def reference_leakage(data: pd.DataFrame, against: str) -> dict:
    from scipy.stats import pointbiserialr

    other = data[against]
    numbers = other if against == "target" else (other == "male").astype(np.float64)
    values = {}
    for name in data.columns:
        if name in ("target", "sex"):
            continue
        if name.startswith("cat_"):
            values[name] = cramers_v(data[name], other)
        else:
            values[name] = pointbiserialr(numbers, data[name]).statistic
    return values


def reference_categories(base: pd.DataFrame, comparison: pd.DataFrame) -> dict:
    found = {}
    for name in categorical_names() + ["target"]:
        ours, theirs = set(pd.unique(base[name])), set(pd.unique(comparison[name]))
        found[name] = (ours - theirs, theirs - ours)
    return found


# ---------------------------------------------------------------------------------- one case


def run_case(case: str, rows: int) -> dict:
    from vemo_ostrel.core.projects import Project

    base, comparison = frame(rows, 1), frame(rows, 2, comparison=True)
    frames = (base,) if "leakage" in case else (base, comparison)
    input_bytes = sum(int(np.sum(f.memory_usage(deep=True))) for f in frames)
    snapshot = Project("quality benchmark").snapshots.create(
        name="benchmark", dataset=dataset(base, "base"), comparison_dataset=dataset(comparison, "comparison"),
        model=None,
    )  # fmt: skip
    measured = reset_peak()
    start_rss = memory_kib("VmRSS") * 1024
    start = time.perf_counter()
    if case == "target leakage scan":
        _, issues, _ = snapshot.scan_target_leakage(leakage_threshold=-1.0)  # every value comes back
    elif case == "demographic leakage scan":
        _, issues, _ = snapshot.scan_demographic_leakage(leakage_threshold=-1.0)
    else:
        _, issues, _ = snapshot.unknown_missing_categories_scan()
    ours = time.perf_counter() - start
    peak = memory_kib("VmHWM") * 1024
    start = time.perf_counter()
    if "leakage" in case:
        expected = reference_leakage(base, "target" if case.startswith("target") else "sex")
    else:
        expected = reference_categories(base, comparison)
    reference = time.perf_counter() - start
    if "leakage" in case:
        got = dict(zip(issues["feature"], issues["measure_value"]))
        for name, want in expected.items():
            # the sign of a coded binary depends on which category is 1: magnitudes are compared
            if not np.isclose(abs(got[name]), abs(want), rtol=1e-9, atol=1e-12):
                raise AssertionError(f"{case}: {name} is {got[name]}, the reference {want}")
    else:
        got = {(kind, name, value) for kind, name, value in zip(issues["name"], issues["feature"], issues["value"])}
        want = {("Missing Category", n, v) for n, (m, _) in expected.items() for v in m}
        want |= {("Unknown Category", n, v) for n, (_, u) in expected.items() for v in u}
        if got != want:
            raise AssertionError(f"{case}: found {sorted(got)}, the reference {sorted(want)}")
    return {"ours": ours, "reference": reference, "peak": peak, "start_rss": start_rss, "input": input_bytes,
            "scan_peak_measured": measured, "cols": base.shape[1] - 2}


def in_subprocess(case: str, rows: int) -> dict:
    done = subprocess.run([sys.executable, "-m", "benchmarks._quality_leakage_cases", "--case", case,
                           "--rows", str(rows)], capture_output=True, text=True,
                          cwd=Path(__file__).resolve().parents[1])  # fmt: skip
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "case failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


def report_cases(rows: int) -> None:
    for case in CASES:
        result = in_subprocess(case, rows)
        report(case, rows, result["cols"], result["ours"], result["reference"], memory_note(result))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--case", choices=CASES)
    args = parser.parse_args()
    if args.case:
        print(json.dumps(run_case(args.case, args.rows)))
    else:
        report_cases(args.rows)


if __name__ == "__main__":
    main()
