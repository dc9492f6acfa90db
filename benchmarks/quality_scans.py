"""The data-quality scans on 1,000,000 rows x 50 columns with 5% duplicate rows, each against the
pandas primitive it stands on, and the peak memory of each call against the input frame (deep
memory_usage). Every case runs in its own process, which reads its peak from VmHWM.

    python -m benchmarks.quality_scans [--rows N] [--cols N] [--case NAME ...]

A case is a function registered with @case(name): given rows and columns it builds its input and
returns a Setup of the input frames, our call and the reference call (and optionally a check that
the two agree).
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable, Dict, List, Optional

from benchmarks._report import memory_kib, report, reset_peak

ROOT = Path(__file__).resolve().parents[1]


@dataclass
class Setup:
    frames: List[Any]  # the input, as deep memory_usage measures it
    ours: Callable[[], Any]
    reference: Callable[[], Any]
    check: Optional[Callable[[Any, Any], None]] = None  # raises when the results disagree


CASES: Dict[str, Callable[[int, int], Setup]] = {}


def case(name: str):
    def register(build: Callable[[int, int], Setup]) -> Callable[[int, int], Setup]:
        CASES[name] = build
        return build

    return register


# Inputs


def quality_frame(rows: int, cols: int, gaps: bool = True, seed: int = 11):
    """Rounded normals (some zeros, optionally 2% missing), four integer columns and a 0/1 target; 5% of
    the rows repeat another row."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    n_float = cols - 5
    data = {f"x{j}": rng.normal(size=rows).round(2) for j in range(n_float)}
    if gaps:
        for j in range(0, n_float, 3):
            data[f"x{j}"][rng.random(rows) < 0.02] = np.nan
    data.update({f"k{j}": rng.integers(0, 50, rows) for j in range(4)})
    data["target"] = rng.integers(0, 2, rows)
    frame = pd.DataFrame(data)
    copies = rng.choice(rows, rows // 20, replace=False)
    frame.iloc[copies] = frame.iloc[rng.integers(0, rows, rows // 20)].to_numpy()
    return frame


def quality_dataset(frame):
    from vemo_ostrel.core.datasets import SimpleDatasetBuilder

    return SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["target"], register_creation=False)


def bench_snapshot(dataset):
    # execute needs the dataset and a name; the store takes no part in the timing
    return SimpleNamespace(name="bench", dataset=dataset)


def feature_and_target(dataset):
    import pandas as pd

    return pd.concat([dataset.all_features, dataset.target], axis=1)


def same(ours, reference, what):
    if ours != reference:
        raise AssertionError(f"{what}: ours {ours!r}, reference {reference!r}")


N_CATEGORICAL = 10
CATEGORIES = ["north", "south", "east", "west", "centre", "coast", "hills", "plains"]


def leakage_frame(rows: int, cols: int, seed: int, comparison: bool = False):
    """Normals and eight-category text columns (ten of them), a 0/1 target, a male/female protected
    attribute and one numeric column planted near the target; the comparison frame lacks one
    category of cat_0 and brings an unknown one into cat_1."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    categories = np.array(CATEGORIES, dtype=object)
    columns = {f"num_{j:02d}": rng.normal(0.0, 1.0, rows) for j in range(cols - N_CATEGORICAL)}
    for j in range(N_CATEGORICAL):
        columns[f"cat_{j}"] = categories[rng.integers(0, len(categories), rows)]
    data = pd.DataFrame(columns)
    data["target"] = rng.integers(0, 2, rows)
    data["sex"] = np.array(["female", "male"], dtype=object)[rng.integers(0, 2, rows)]
    data["num_00"] = data["target"] + rng.normal(0.0, 0.05, rows)
    if comparison:
        data.loc[data["cat_0"] == "plains", "cat_0"] = "hills"
        data.loc[data.index[:10], "cat_1"] = "island"
    return data


def leakage_dataset(data, name: str):
    from vemo_ostrel.core.datasets.pandas import BiasPandasDataset

    names = [c for c in data.columns if c not in ("target", "sex")]
    categorical = [f"cat_{j}" for j in range(N_CATEGORICAL)]
    return BiasPandasDataset(
        x_train=data[names], y_train=data["target"], protected_train=data["sex"], target_name="target",
        protected_name="sex", target_categorical=True, name=name,
        col={"features_col": names, "cat_col": categorical, "cont_col": [n for n in names if n not in categorical]},
    )  # fmt: skip


def reference_leakage(data, against: str) -> dict:
    """Per-feature SciPy calls: Cramer's V for the text columns, point-biserial for the numbers."""
    import pandas as pd
    from scipy.stats import pointbiserialr
    from scipy.stats.contingency import association

    other = data[against]
    numbers = other if against == "target" else (other == "male").astype(float)
    values = {}
    for name in data.columns:
        if name in ("target", "sex"):
            continue
        if name.startswith("cat_"):
            values[name] = association(pd.crosstab(data[name], other).to_numpy(), method="cramer")
        else:
            values[name] = pointbiserialr(numbers, data[name]).statistic
    return values


def same_leakage(ours, reference) -> None:
    import numpy as np

    got = {issue.feature: issue.measure_value for issue in ours.issues}
    for name, want in reference.items():
        # which category codes as 1 decides the sign of a binary's correlation: compare magnitudes
        if not np.isclose(abs(got[name]), abs(want), rtol=1e-9, atol=1e-12):
            raise AssertionError(f"{name}: ours {got[name]}, reference {want}")


def reference_categories(base, comparison) -> dict:
    import pandas as pd

    found = {}
    for name in [f"cat_{j}" for j in range(N_CATEGORICAL)] + ["target"]:
        ours, theirs = set(pd.unique(base[name])), set(pd.unique(comparison[name]))
        found[name] = (ours - theirs, theirs - ours)
    return found


# Cases


@case("duplicate rows")
def _duplicate_rows(rows, cols):
    from vemo_ostrel.core.snapshots.snapshot_scans import DatasetDuplicateRowScan

    dataset = quality_dataset(quality_frame(rows, cols, gaps=False))
    table = feature_and_target(dataset)
    return Setup(
        [table], lambda: DatasetDuplicateRowScan.execute(snapshot=bench_snapshot(dataset)),
        lambda: table.duplicated(keep=False),
        lambda ours, ref: same(sum(i.value for i in ours.issues), int(ref.sum()), "duplicate rows"),
    )  # fmt: skip


@case("missing data")
def _missing_data(rows, cols):
    from vemo_ostrel.core.snapshots.snapshot_scans import MissingDataScan

    dataset = quality_dataset(quality_frame(rows, cols))
    table = feature_and_target(dataset)
    return Setup(
        [table], lambda: MissingDataScan.calculate_missing_data_statistics(bench_snapshot(dataset)),
        lambda: ((table == 0) | table.isna()).sum(),
        lambda ours, ref: same(list(ours.values()), (ref / len(table)).tolist(), "fractions"),
    )  # fmt: skip


@case("sparsity")
def _sparsity(rows, cols):
    from vemo_ostrel.core.snapshots.snapshot_scans import SparsityScan

    dataset = quality_dataset(quality_frame(rows, cols))
    table = feature_and_target(dataset)
    return Setup(
        [table], lambda: SparsityScan.calculate_sparsity_density(bench_snapshot(dataset)),
        lambda: float(((table == 0) | table.isna()).to_numpy().mean()),
        lambda ours, ref: same(round(ours, 12), round(ref, 12), "density"),
    )  # fmt: skip


@case("outliers (z-score)")
def _outliers(rows, cols):
    from vemo_ostrel.core.snapshots.snapshot_scans.outlier_scans import calculate_outliers_per_feature

    dataset = quality_dataset(quality_frame(rows, cols))
    table = dataset.all_features[list(dataset.continuous_features)]

    def reference():
        return ((table - table.mean()) / table.std(ddof=0)).abs().gt(3.0).sum()

    return Setup(
        [table], lambda: calculate_outliers_per_feature(dataset, 3.0), reference,
        lambda ours, ref: same(list(ours.values()), ref.tolist(), "outlier counts"),
    )  # fmt: skip


def leakage_case(scan_name: str, against: str):
    def build(rows, cols):
        from vemo_ostrel.core.snapshots import snapshot_scans

        scan = getattr(snapshot_scans, scan_name)
        data = leakage_frame(rows, cols, seed=1)
        dataset = leakage_dataset(data, "base")
        # a threshold below every value brings every measured value back as an issue
        return Setup(
            [data], lambda: scan.execute(snapshot=bench_snapshot(dataset), leakage_threshold=-1.0),
            lambda: reference_leakage(data, against), same_leakage,
        )  # fmt: skip

    return build


case("target leakage")(leakage_case("TargetLeakageScan", "target"))
case("demographic leakage")(leakage_case("DemographicLeakageScan", "sex"))


@case("missing/unknown categories")
def _categories(rows, cols):
    from vemo_ostrel.core.snapshots.snapshot_scans import MissingUnknownFeatureCategoryScan

    base, comparison = leakage_frame(rows, cols, seed=1), leakage_frame(rows, cols, seed=2, comparison=True)
    snapshot = SimpleNamespace(name="bench", dataset=leakage_dataset(base, "base"),
                               comparison_dataset=leakage_dataset(comparison, "comparison"))  # fmt: skip

    def check(ours, reference):
        got = {(issue.name, issue.feature, issue.value) for issue in ours.issues}
        want = {("Missing Category", n, v) for n, (m, _) in reference.items() for v in m}
        want |= {("Unknown Category", n, v) for n, (_, u) in reference.items() for v in u}
        same(got, want, "categories")

    return Setup(
        [base, comparison], lambda: MissingUnknownFeatureCategoryScan.execute(snapshot=snapshot),
        lambda: reference_categories(base, comparison), check,
    )  # fmt: skip


# Runner


def _measured(call):
    gc.collect()
    reset_peak()
    before = memory_kib("VmRSS")
    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    return elapsed, (memory_kib("VmHWM") - before) * 1024, result


def _worker(name, rows, cols):
    setup = CASES[name](rows, cols)
    input_bytes = int(sum(frame.memory_usage(index=False, deep=True).sum() for frame in setup.frames))
    ours, ours_peak, got = _measured(setup.ours)
    reference, reference_peak, want = _measured(setup.reference)
    if setup.check is not None:
        setup.check(got, want)
    print(json.dumps({"ours": ours, "reference": reference, "ours_peak": ours_peak,
                      "reference_peak": reference_peak, "input": input_bytes, "cols": len(setup.frames[0].columns)}))


def _run(name, rows, cols):
    # large blocks straight from and back to the system, so the peak counts what the call holds
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    done = subprocess.run(
        [sys.executable, "-m", "benchmarks.quality_scans", "--worker", name, "--rows", str(rows), "--cols", str(cols)],
        capture_output=True, text=True, env=env, cwd=ROOT,
    )  # fmt: skip
    if done.returncode != 0:
        raise SystemExit(f"case {name!r} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv=None) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--case", nargs="*", default=None)
    parser.add_argument("--worker")
    args = parser.parse_args(argv)
    if args.worker:
        _worker(args.worker, args.rows, args.cols)
        return
    print("data-quality scans; reference: the pandas primitive each stands on; peak memory of each call against "
          "the input frame")  # fmt: skip
    for name in CASES:
        if args.case and name not in args.case:
            continue
        got = _run(name, args.rows, args.cols)
        report(name, args.rows, got["cols"], got["ours"], got["reference"],
               f"peak ours {got['ours_peak'] / got['input']:.2f}x input, "
               f"reference {got['reference_peak'] / got['input']:.2f}x input")  # fmt: skip


if __name__ == "__main__":
    main()
