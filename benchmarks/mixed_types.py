"""The nine mixed-datatype checks on text columns of 1,000,000 entries: the native text kernels
against the vectorised pandas path they replaced (benchmarks/_reference_mixed_types.py).

    python -m benchmarks.mixed_types [--rows N] [--case NAME ...]

One line per check and column, then one line for all checks on the column. On columns of
1,000,000 distinct texts that are no ISO dates, proportion_of_invalid_dates is left out: both
paths hand every such text to pandas' date parser, which reads them one by one (minutes).
"""
import argparse
import uuid

import numpy as np
import pandas as pd

from benchmarks._reference_mixed_types import CHECKS as REFERENCE
from benchmarks._report import report, timed
from vemo_ostrel.core.metrics.mixed_datatypes import MIXED_DATATYPES_METRICS_REGISTRY

PARSED_ONE_BY_ONE = "proportion_of_invalid_dates"


def columns(rows: int, seed: int = 7) -> dict:
    rng = np.random.default_rng(seed)
    days = pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 9000, rows), unit="D")
    formats = np.array(["%Y-%m-%d", "%d/%m/%Y", "%B %d, %Y", "%d %b %Y"])[rng.integers(0, 4, rows)]
    mixed = np.empty(rows, dtype=object)
    for date_format in np.unique(formats):
        chosen = formats == date_format
        mixed[chosen] = days[chosen].strftime(str(date_format))
    mixed[rng.random(rows) < 0.02] = None
    words = np.array(["alpha beta", "Gamma-delta", "x_y", "foo@bar.com", "12.5", "ÉTÉ", None], dtype=object)
    ids = rng.integers(0, 2**63, rows, dtype=np.uint64)
    return {
        "iso dates": (pd.Series(days.strftime("%Y-%m-%d"), dtype=object), True),
        "mixed date formats": (pd.Series(mixed, dtype=object), True),
        "words, missing": (pd.Series(words[rng.integers(0, len(words), rows)], dtype=object), True),
        "uuids": (pd.Series([str(uuid.UUID(int=int(i))) for i in ids], dtype=object), False),
        "integer texts": (pd.Series(np.arange(rows).astype(str), dtype=object), False),
        "emails": (pd.Series([f"user.{i}@example-{i % 97}.com" for i in range(rows)], dtype=object), False),
    }


def same(got, want) -> bool:
    if type(got) is not type(want):
        return False
    return got == want or (isinstance(got, float) and np.isnan(got) and np.isnan(want))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--case", nargs="*", default=None)
    args = parser.parse_args()
    print("nine mixed-datatype checks on text columns; reference: the vectorised pandas path they replaced")
    for case, (series, dates_too) in columns(args.rows).items():
        if args.case and case not in args.case:
            continue
        ours_total = reference_total = 0.0
        for check in MIXED_DATATYPES_METRICS_REGISTRY:
            name = check.__name__
            if name == PARSED_ONE_BY_ONE and not dates_too:
                continue
            ours, got = timed(lambda: check(series).value, repeat=3)
            reference, want = timed(REFERENCE[name], series)
            if not same(got, want):
                raise AssertionError(f"{case}, {name}: {got!r} against the reference's {want!r}")
            ours_total += ours
            reference_total += reference
            report(f"{case}: {name}", len(series), 1, ours, reference)
        label = "all nine checks" if dates_too else "all but dates parsed"
        report(f"{case}: {label}", len(series), 1, ours_total, reference_total)


if __name__ == "__main__":
    main()
