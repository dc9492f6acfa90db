"""Data profile grouped by a 50-value column, 1,000,000 rows x 20 columns: the one-pass group
kernels against the plain per-group pandas path (each group's values handed to
get_feature_profile as lists).

    python -m benchmarks.data_profile [--rows N]
"""
import argparse

import numpy as np
import pandas as pd

from benchmarks._report import report, timed
from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
from vemo_ostrel.core.datasets.pandas import SimplePandasDataset


class PerGroupReference(SimplePandasDataset):
    """Overriding get_feature_profile sends the profile down the per-group list path."""

    def get_feature_profile(self, afeature, feature_vals, atype, condition=None):
        return super().get_feature_profile(afeature, feature_vals, atype, condition=condition)


def frame(rows: int, seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = {"group": rng.integers(0, 50, rows)}
    for j in range(9):
        values = rng.normal(size=rows)
        values[rng.random(rows) < 0.05] = np.nan
        columns[f"num_{j}"] = values
    for j in range(9):
        columns[f"cat_{j}"] = rng.integers(0, 20 + j, rows)
    columns["target"] = rng.integers(0, 2, rows)
    return pd.DataFrame(columns)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    df = frame(args.rows)
    categorical = ["group"] + [f"cat_{j}" for j in range(9)] + ["target"]
    dataset = SimpleDatasetBuilder.dataset(df, label="target", cat_col=categorical)
    reference = dataset.__class__.__new__(PerGroupReference)
    reference.__dict__.update(dataset.__dict__)

    ours, profile = timed(dataset.generate_data_profile, "group", repeat=3)
    ref_time, expected = timed(reference.generate_data_profile, "group")
    assert len(profile.feature_profiles) == len(expected.feature_profiles)
    for got, want in zip(profile.feature_profiles, expected.feature_profiles):
        assert (got.feature, got.condition, got.distinct_values, got.missing_values) == (
            want.feature, want.condition, want.distinct_values, want.missing_values)
    report("data profile group_by (50 groups)", len(df), df.shape[1], ours, ref_time)


if __name__ == "__main__":
    main()
