"""Frame hash of 1,000,000 rows x 20 mixed columns: C++ kernel against the row-wise pandas reference.

    python -m benchmarks.row_hash [--rows N]
"""
import argparse

import numpy as np
import pandas as pd

from benchmarks._report import report, timed
from vemo_ostrel.core.datasets._row_hash import _hash_pandas_df_reference, hash_pandas_df


def mixed_frame(rows: int, seed: int = 7) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "beta", "gamma", "delta", "epsilon"], dtype=object)
    columns = {}
    for j in range(6):
        columns[f"int_{j}"] = rng.integers(-1_000_000, 1_000_000, rows)
    for j in range(8):
        columns[f"float_{j}"] = rng.normal(size=rows) * 10.0 ** (j - 3)
    for j in range(3):
        columns[f"text_{j}"] = words[rng.integers(0, len(words), rows)]
    columns["flag"] = rng.random(rows) < 0.5
    columns["when"] = pd.to_datetime("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s")
    columns["text_3"] = words[rng.integers(0, len(words), rows)]
    return pd.DataFrame(columns)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    df = mixed_frame(args.rows)
    numeric = df.select_dtypes("number")
    for case, frame in (("hash_pandas_df mixed (object)", df), ("hash_pandas_df numeric", numeric)):
        ours, value = timed(hash_pandas_df, frame, repeat=3)
        reference, expected = timed(_hash_pandas_df_reference, frame)
        assert value == expected, "kernel and reference disagree"
        report(case, len(frame), frame.shape[1], ours, reference)


if __name__ == "__main__":
    main()
