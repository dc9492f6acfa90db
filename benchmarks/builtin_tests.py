"""The two built-in tests on a captured frame of 1,000,000 rows x 20 columns, each against the plain
pandas computation of the same result.

    python -m benchmarks.builtin_tests [--rows N] [--cols N]

The z-score reference runs mean, std, the z arithmetic and the threshold mask per column on the
frame itself; ours also pays for the data state's copy of the frame, as every run through the
runner does. The pandas logic test is timed on a rule that a few hundred rows break, and on one that
every row breaks (its issues stop at the issue limit).
"""
import argparse

import numpy as np
import pandas as pd

from benchmarks._report import report, timed
from vemo_ostrel.engine.entities.scanner import DataStateFactory
from vemo_ostrel.engine.implementations.vemo_tests.python.data_patterns_logic import PandasLogicTest
from vemo_ostrel.engine.implementations.vemo_tests.python.univariate import ZScore


def frame(rows: int, cols: int, seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    data = {f"c{j:02d}": rng.standard_t(4, rows) for j in range(cols - 2)}
    data["count"] = rng.integers(0, 1000, rows)
    data["kind"] = np.array(["a", "b", "c", "d"], dtype=object)[rng.integers(0, 4, rows)]
    out = pd.DataFrame(data)
    out.loc[rng.random(rows) < 0.01, "c00"] = np.nan
    return out


def z_reference(data: pd.DataFrame, threshold: float = 3.0):
    found = {}
    for label in data.columns:
        column = data[label]
        if pd.api.types.is_numeric_dtype(column):
            z = (column - column.mean()) / column.std()
            found[label] = column[np.abs(z) > threshold].tolist()
    return found


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    args = parser.parse_args()
    data = frame(args.rows, args.cols)
    state = DataStateFactory.create_datastate(line_no=1, value=data)

    ours, (_, issues, _) = timed(ZScore(), state, repeat=3)
    reference, expected = timed(z_reference, data, repeat=3)
    assert {r["feature"]: r["value"] for r in issues.to_dict("records")} == {k: v for k, v in expected.items() if v}
    report("z_score", args.rows, args.cols, ours, reference)

    test = PandasLogicTest()
    for case, rule in (("pandas_logic_test few", "c01 < 12 and kind != 'e'"), ("pandas_logic_test all", "count < 0")):
        ours, (_, _, summary) = timed(lambda: test(dataset=state, rule_logic=rule), repeat=3)
        reference, failing = timed(lambda: data.query("not (" + rule + ")"), repeat=3)
        assert summary["issues_found"][0] == len(failing)
        report(case, args.rows, args.cols, ours, reference, f"{len(failing):,} failing rows")


if __name__ == "__main__":
    main()
