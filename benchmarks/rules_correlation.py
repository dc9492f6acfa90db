"""The correlation test over every pair of 60 numeric columns of 100,000 rows, Pearson and Spearman,
against the same test with one SciPy call per pair (pearsonr / spearmanr), in the same run; both
must give the same coefficients (within 1e-12).

    python -m benchmarks.rules_correlation [--rows N] [--cols N]
"""
import argparse
import sys
import warnings

import numpy as np
import pandas as pd

from benchmarks._report import report, timed


def frame(rows: int, cols: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    base = rng.normal(size=rows)
    columns = {}
    for j in range(cols):
        if j % 4 == 0:
            columns[f"c{j:02d}"] = base * (j + 1) + rng.normal(size=rows)
        elif j % 4 == 1:
            columns[f"c{j:02d}"] = rng.integers(0, 20, rows)  # ties
        else:
            columns[f"c{j:02d}"] = rng.exponential(size=rows)
    return pd.DataFrame(columns)


def main(argv=()):
    from vemo_ostrel.engine.anomaly_detection.detectors.multivariate_tests import (
        CorrelationTest,
        _scipy_pair_coefficients,
    )

    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--cols", type=int, default=60)
    args = parser.parse_args(argv)
    data = frame(args.rows, args.cols)
    columns = list(data.columns)
    for method in ("pearson", "spearman"):
        test = CorrelationTest(method=method)
        ours, result = timed(test.run_test, data)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            reference, expected = timed(_scipy_pair_coefficients, data, columns, method)
        got = np.array([entry["correlation_value"] for entry in result["correlations"]])
        np.testing.assert_allclose(got, np.array(expected), rtol=1e-12, atol=1e-12)
        report(f"correlation test ({method})", args.rows, args.cols, ours, reference)


if __name__ == "__main__":
    main(sys.argv[1:])
