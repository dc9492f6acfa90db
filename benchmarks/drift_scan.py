"""Feature drift and concept drift scans through a snapshot, 1,000,000 rows x 50 columns (40 numeric,
10 categorical text columns, 10 of them drifted), against a plain pandas/SciPy computation of the
same measures; each case runs in its own process, which reports its peak memory (VmHWM) against the
deep size of the frames handed in.

An extra row times a third-party drift report (its data-drift preset) on the same data, in the
separate environment that `make bench` creates (.venv-drift-report); it prints "not installed"
when that environment is missing.

    python -m benchmarks.drift_scan [--rows N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from benchmarks._report import memory_kib, report, reset_peak

N_NUMERIC, N_CATEGORICAL = 40, 10
DRIFTED_NUMERIC, DRIFTED_CATEGORICAL = 8, 2
CATEGORIES = np.array(["north", "south", "east", "west", "centre", "coast", "hills", "plains"], dtype=object)
REPORT_VENV = Path(__file__).resolve().parents[1] / ".venv-drift-report"
CASES = ("feature drift scan", "concept drift scan")


def frames(rows: int, drifted: bool, seed: int):
    """Features and a binary target; the drifted frame moves 10 features and the target's relation
    to two of them."""
    rng = np.random.default_rng(seed)
    columns = {}
    for j in range(N_NUMERIC):
        shift = 0.3 if drifted and j < DRIFTED_NUMERIC else 0.0
        columns[f"num_{j:02d}"] = rng.normal(shift, 1.0, rows)
    base_p = np.array([0.3, 0.2, 0.15, 0.1, 0.1, 0.07, 0.05, 0.03])
    for j in range(N_CATEGORICAL):
        p = base_p[::-1] if drifted and j < DRIFTED_CATEGORICAL else base_p
        columns[f"cat_{j}"] = CATEGORIES[rng.choice(len(CATEGORIES), rows, p=p)]
    features = pd.DataFrame(columns)
    weight = -1.0 if drifted else 1.0  # the concept drift: num_10 now pushes the other way
    score = weight * features["num_10"] + 0.5 * features["num_11"] + (features["cat_5"] == "north")
    target = pd.Series((rng.random(rows) < 1 / (1 + np.exp(-score))).astype(np.int64), name="target")
    return features, target


def categorical_names():
    return [f"cat_{j}" for j in range(N_CATEGORICAL)]


def snapshot_of(base, comparison):
    from vemo_ostrel.core.datasets.pandas import SimplePandasDataset
    from vemo_ostrel.core.projects import Project

    def dataset(features, target, name):
        names = list(features.columns)
        categorical = categorical_names()
        return SimplePandasDataset(
            x_train=features, y_train=target, feature_names=names, categorical_features=categorical,
            continuous_features=[n for n in names if n not in categorical], target_name="target", name=name,
        )

    return Project("drift benchmark").snapshots.create(
        name="benchmark", dataset=dataset(*base, "base"), comparison_dataset=dataset(*comparison, "comparison"),
        model=None,
    )


# ------------------------------------------------------------------------------------ references


def shares(a: pd.Series, b: pd.Series, categorical: bool):
    if categorical:
        counts_a, counts_b = a.value_counts(), b.value_counts()
        index = counts_a.index.union(counts_b.index)
        return (counts_a.reindex(index, fill_value=0).to_numpy() / len(a),
                counts_b.reindex(index, fill_value=0).to_numpy() / len(b))
    combined = pd.concat([a, b])
    lo, hi = combined.min(), combined.max()
    width = 3.49 * combined.std(ddof=0) / len(combined) ** (1 / 3)
    k = (hi - lo) / width
    edges = np.arange(0, k + 1) / k * (hi - lo) + lo
    return np.histogram(a, edges)[0] / len(a), np.histogram(b, edges)[0] / len(b)


def reference_feature_drift(base: pd.DataFrame, comparison: pd.DataFrame) -> dict:
    from scipy.spatial.distance import jensenshannon
    from scipy.stats import ks_2samp

    values = {}
    categorical = set(categorical_names())
    for name in sorted(base.columns):
        a, b = base[name], comparison[name]
        pa, pb = shares(a, b, name in categorical)
        qa, qb = np.where(pa == 0, 0.0001, pa), np.where(pb == 0, 0.0001, pb)
        values[name] = {
            "psi": np.sum((qa - qb) * np.log(qa / qb)),
            "jensen_shannon": jensenshannon(pa, pb),
            "kolmogorov_smirnov": ks_2samp(a, b).pvalue,
        }
    return values


def reference_concept_drift(base, comparison, bins: int = 10) -> dict:
    from scipy.spatial.distance import jensenshannon
    from scipy.stats import entropy, wasserstein_distance

    (base_x, base_y), (comparison_x, comparison_y) = base, comparison
    targets = np.union1d(base_y.unique(), comparison_y.unique())
    categorical = set(categorical_names())
    values = {}
    for name in base_x.columns:
        a, b = base_x[name], comparison_x[name]
        if name in categorical:
            classes = np.union1d(a.unique(), b.unique())
            ca, cb = a, b
        else:
            edges = np.quantile(pd.concat([a, b]).to_numpy(), np.arange(bins) / bins)
            classes = np.arange(bins)
            ca, cb = np.digitize(a, edges) - 1, np.digitize(b, edges) - 1
        tables = [
            pd.crosstab(pd.Series(y.to_numpy()), pd.Series(np.asarray(c)), normalize="columns")
            .reindex(index=targets, columns=classes, fill_value=0.0).to_numpy()
            for y, c in ((base_y, ca), (comparison_y, cb))
        ]
        per_measure = {}
        for measure_name, measure in (("earth_mover_distance", wasserstein_distance),
                                      ("jensen_shannon_distance", jensenshannon), ("kl_divergence", entropy)):
            distances = [measure(tables[0][:, c], tables[1][:, c]) for c in range(len(classes))]
            per_measure[measure_name] = max(0.0 if np.isnan(d) else d for d in distances)
        values[name] = per_measure
    return values


def agree(ours: dict, reference: dict, case: str) -> None:
    for feature, measures in reference.items():
        for measure, want in measures.items():
            got = ours[feature][measure]
            if not np.isclose(got, want, rtol=1e-9, atol=1e-12, equal_nan=True):
                raise AssertionError(f"{case}: {feature} {measure} is {got}, the reference {want}")


# ---------------------------------------------------------------------------------- one case


def issue_values(issues: pd.DataFrame) -> dict:
    values = {}
    for row in issues.itertuples():
        values.setdefault(row.feature, {})[row.measure.__name__] = row.measure_value
    return values


def run_case(case: str, rows: int) -> dict:
    from vemo_ostrel.core.measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES

    base, comparison = frames(rows, False, 1), frames(rows, True, 2)
    input_bytes = sum(int(np.sum(part.memory_usage(deep=True))) for part in (*base, *comparison))
    snapshot = snapshot_of(base, comparison)
    scan_reset = reset_peak()
    start_rss = memory_kib("VmRSS") * 1024
    # thresholds that no value meets, so every value comes back as an issue and can be checked
    start = time.perf_counter()
    if case == "feature drift scan":
        thresholds = {m.__name__: (-1.0, -1.0) for m in DRIFT_MEASURES}
        _, issues, _ = snapshot.scan_drift_metrics(thresholds=thresholds)
    else:
        thresholds = {m.__name__: (-1.0, -1.0) for m in CONCEPT_DRIFT_MEASURES}
        _, issues, _ = snapshot.scan_concept_drift_metrics(thresholds=thresholds)
    ours = time.perf_counter() - start
    peak = memory_kib("VmHWM") * 1024
    start = time.perf_counter()
    if case == "feature drift scan":
        expected = reference_feature_drift(base[0], comparison[0])
    else:
        expected = reference_concept_drift(base, comparison)
    reference = time.perf_counter() - start
    agree(issue_values(issues), expected, case)
    return {"ours": ours, "reference": reference, "peak": peak, "start_rss": start_rss, "input": input_bytes,
            "scan_peak_measured": scan_reset, "cols": base[0].shape[1] + 1}


def save_frame(frame: pd.DataFrame, path: str) -> None:
    """Columns as plain arrays (text as fixed-width unicode): readable by any NumPy and pandas."""
    np.savez(path, **{name: frame[name].to_numpy(dtype=str if frame[name].dtype == object else None)
                      for name in frame.columns})


def load_frame(path: str) -> pd.DataFrame:
    with np.load(path) as data:
        return pd.DataFrame({name: data[name].astype(object) if data[name].dtype.kind == "U" else data[name]
                             for name in data.files})


def report_tool(path: str) -> dict:
    """Runs in the third-party environment: its data-drift preset on the two saved frames."""
    reference, current = (load_frame(os.path.join(path, name)) for name in ("base.npz", "comparison.npz"))
    try:
        from evidently import Report
        from evidently.presets import DataDriftPreset

        start = time.perf_counter()
        Report([DataDriftPreset()]).run(current, reference)
    except ImportError:
        from evidently.metric_preset import DataDriftPreset
        from evidently.report import Report

        start = time.perf_counter()
        Report(metrics=[DataDriftPreset()]).run(reference_data=reference, current_data=current)
    return {"seconds": time.perf_counter() - start, "peak": memory_kib("VmHWM") * 1024}


# ------------------------------------------------------------------------------------- driver


def in_subprocess(python: str, args: list, env: dict = None) -> dict:
    done = subprocess.run([python, "-m", "benchmarks.drift_scan", *args], capture_output=True, text=True,
                          cwd=Path(__file__).resolve().parents[1], env=env)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "case failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


def memory_note(result: dict) -> str:
    gib = 2**30
    note = f"peak {result['peak'] / gib:.2f} GiB = {result['peak'] / result['input']:.2f}x input"
    if result["scan_peak_measured"]:
        extra = max(result["peak"] - result["start_rss"], 0)
        note += f" (scan adds {extra / gib:.2f} GiB = {extra / result['input']:.2f}x)"
    return note + f"; input {result['input'] / gib:.2f} GiB"


def tool_row(rows: int, feature_drift: dict, env: dict) -> None:
    python = REPORT_VENV / "bin" / "python"
    case = "third-party drift report preset"
    if not python.exists():
        print(f"{case:<32} not installed (make bench creates {REPORT_VENV.name})", flush=True)
        return
    with tempfile.TemporaryDirectory() as folder:
        base, comparison = frames(rows, False, 1), frames(rows, True, 2)
        for frame, name in ((base, "base"), (comparison, "comparison")):
            save_frame(pd.concat(frame, axis=1), os.path.join(folder, name + ".npz"))
        del base, comparison
        try:
            tool = in_subprocess(str(python), ["--report-tool", folder], env)
        except (RuntimeError, ValueError) as error:
            print(f"{case:<32} failed: {error}", flush=True)
            return
    report(case, rows, N_NUMERIC + N_CATEGORICAL + 1, feature_drift["ours"], tool["seconds"],
           extra=f"its peak {tool['peak'] / 2**30:.2f} GiB")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--case", choices=CASES, help=argparse.SUPPRESS)
    parser.add_argument("--report-tool", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.report_tool:
        print(json.dumps(report_tool(args.report_tool)))
        return
    if args.case:
        print(json.dumps(run_case(args.case, args.rows)))
        return
    with tempfile.TemporaryDirectory() as home:
        # the benchmark's project and scans go to a store of their own
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "cfg"))
        results = {}
        for case in CASES:
            results[case] = result = in_subprocess(sys.executable, ["--case", case, "--rows", str(args.rows)], env)
            report(case, args.rows, result["cols"], result["ours"], result["reference"], extra=memory_note(result))
        tool_row(args.rows, results["feature drift scan"], env)


if __name__ == "__main__":
    main()
