"""Quality report: nested loops over columns and thresholds, generators, pattern matching."""
import math
from collections import defaultdict

import numpy as np
import pandas as pd

frame = pd.DataFrame({"x": np.arange(12, dtype=float), "y": np.linspace(0.0, 1.0, 12)})
frame.loc[3, "x"] = np.nan
thresholds = [0.1, 0.5]


def describe(col, values):
    match values.dtype.kind:
        case "f":
            kind = "float"
        case "i" | "u":
            kind = "int"
        case _:
            kind = "other"
    return {"col": col, "kind": kind, "nulls": int(values.isna().sum())}


findings = defaultdict(list)
for col in frame.columns:
    info = describe(col, frame[col])
    for t in thresholds:
        share = frame[col].isna().mean()
        if share > t:
            findings[col].append(("nulls", t))
        k = 0
        while k < 2:
            k += 1
            findings[col].append(("pass", k))
    else:
        pass
else:
    done = True

rows = (r for r in frame.itertuples() if not math.isnan(r.x))
firsts = [r.Index for r in rows][:3]
pairs = {(a, b) for a in range(2) for b in range(2) if a != b}
report = pd.DataFrame([
    {"col": col, "n": len(items)}
    for col, items in findings.items()
])
if report.empty:
    raise SystemExit("no findings")
elif len(report) > 10:
    report = report.head(10)
total = report["n"].sum()
(lo, hi), mid = (report["n"].min(), report["n"].max()), report["n"].median()
print(total, firsts, pairs, lo, hi, mid)
