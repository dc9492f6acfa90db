"""A data-science script scanned by the C trace function and by the Python reference tracer.

    python -m benchmarks.tracer [--rows N]

The script reads a CSV of 200,000 rows (written into a temporary folder at run time), engineers
features in pandas with loops and helper functions that run per step, not per row, and fits and
scores scikit-learn models. Each case runs in this process, once to warm up and then the best of
three runs: untraced, under a no-op C hook (the interpreter's tracing mode alone), under the Python
reference tracer and under the C trace function with full capture; each row gives its time against
the untraced run. Each traced run checks which trace function the interpreter called during the
script. Scanner construction is timed separately, first and again (the installation's file list is
kept per process).
"""
import argparse
import sys
import tempfile
import time
import types
from pathlib import Path

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
from vemo_ostrel.engine.implementations.scanner.helpers import tracer_switch

SCRIPT = '''
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split


def add_ratio(frame, numerator, denominator):
    out = frame.copy()
    out[numerator + "_per_" + denominator] = out[numerator] / (out[denominator] + 1)
    return out


def bucketise(frame, column, bins):
    labels = [f"{column}_{k}" for k in range(bins)]
    bucketed = pd.cut(frame[column], bins=bins, labels=labels)
    return pd.get_dummies(bucketed, prefix=column, dtype=float)


def standardise(frame, columns):
    scaled = frame.copy()
    for column in columns:
        mean = scaled[column].mean()
        std = scaled[column].std() or 1.0
        scaled[column] = (scaled[column] - mean) / std
    return scaled


credit = pd.read_csv(DATA)
credit = credit.dropna()
features = credit.drop(columns=["target"])
for numerator, denominator in [("amount", "income"), ("debt", "income"), ("amount", "age")]:
    features = add_ratio(features, numerator, denominator)
parts = [features]
for column in ["age", "income"]:
    parts.append(bucketise(features, column, 5))
features = pd.concat(parts, axis=1)
numeric = [c for c in features.columns if features[c].dtype.kind == "f"]
features = standardise(features, numeric)
summary = features.groupby(credit["region"]).mean(numeric_only=True)
X = features.drop(columns=["region"])
y = credit["target"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
scores = {}
for name, model in [("logistic", LogisticRegression(max_iter=200)), ("forest", RandomForestClassifier(n_estimators=10, max_depth=6, random_state=0))]:
    model.fit(X_train, y_train)
    predictions = model.predict(X_test)
    scores[name] = accuracy_score(y_test, predictions)
'''


def write_data(folder: Path, rows: int) -> Path:
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({
        "age": rng.integers(18, 80, rows).astype(float),
        "income": rng.gamma(2.0, 20_000.0, rows),
        "amount": rng.gamma(1.5, 5_000.0, rows),
        "debt": rng.gamma(1.2, 3_000.0, rows),
        "region": rng.choice(["north", "south", "east", "west"], rows),
    })
    frame.loc[rng.random(rows) < 0.01, "debt"] = np.nan
    frame["target"] = ((frame["amount"] / frame["income"] + rng.normal(0, 0.1, rows)) > 0.2).astype(int)
    path = folder / "credit.csv"
    frame.to_csv(path, index=False)
    return path


def run_plain(source: str, data: Path) -> None:
    exec(compile(source, "<string>", "exec"), {"__name__": "__main__", "DATA": str(data)})


def run_noop_hook(source: str, data: Path) -> None:
    saved = sys.gettrace()
    _native.install_noop_trace()
    try:
        run_plain(source, data)
    finally:
        sys.settrace(saved)


def is_python_reference_trace(trace) -> bool:
    return isinstance(trace, types.FunctionType) and trace.__qualname__.endswith("_trace_function.<locals>.trace")


def scan_on(native: bool):
    """A scan on one path: the switch holds around the scanner's construction and the scan itself, and the
    script's last line reports the trace function it runs under."""
    def run(source: str, data: Path) -> None:
        seen = []
        with tracer_switch.forced(native):
            scanner = DebuggerCodeScanner()
            result = scanner.scan_code(source + "\n_report_trace()\n", {
                "__file__": "credit_script.py", "DATA": str(data), "_report_trace": lambda: seen.append(sys.gettrace()),
            })
        if result.scan_errors:
            raise RuntimeError(result.scan_errors["message"])
        ran = seen[0] if len(seen) == 1 else None
        took = isinstance(ran, _native.TraceFunction) if native else is_python_reference_trace(ran)
        if not took:
            raise RuntimeError(f"the {'C++' if native else 'Python reference'} path ran under {ran!r}")
    return run


def timed(fn, *args, repeat: int = 1, warm_up: bool = True) -> float:
    """A warm-up run, then the best of `repeat` runs: the machine's other load only ever adds time."""
    if warm_up:
        fn(*args)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
    return best


def line(case: str, rows: int, cols: int, ours: float, untraced: float) -> None:
    print(f"{case:<28} {rows:>9,} x {cols:<3} ours {ours:8.3f}s  untraced {untraced:8.3f}s  ratio {ours / untraced:6.2f}x",
          flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    args = parser.parse_args()
    # first in the process, before any scanner has listed the installation's files
    first = timed(DebuggerCodeScanner, warm_up=False)
    again = timed(DebuggerCodeScanner, warm_up=False)
    with tempfile.TemporaryDirectory() as folder:
        data = write_data(Path(folder), args.rows)
        cols = len(pd.read_csv(data, nrows=1).columns)
        untraced = timed(run_plain, SCRIPT, data, repeat=3)  # the warm-up pays imports and first uses
        line("untraced", args.rows, cols, untraced, untraced)
        line("no-op C hook", args.rows, cols, timed(run_noop_hook, SCRIPT, data, repeat=3), untraced)
        line("python reference tracer", args.rows, cols, timed(scan_on(False), SCRIPT, data, repeat=3), untraced)
        line("C++ trace function", args.rows, cols, timed(scan_on(True), SCRIPT, data, repeat=3), untraced)
    print(f"{'scanner construction':<28} first {first:8.3f}s  again {again:8.3f}s", flush=True)


if __name__ == "__main__":
    main()
