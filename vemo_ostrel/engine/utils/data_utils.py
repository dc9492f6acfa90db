"""Column utilities for pandas DataFrames and 2-D NumPy arrays."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

numerics = ["int16", "int32", "int64", "float16", "float32", "float64"]
# a column is categorical when its distinct values are fewer than this share of the rows
CATEGORICAL_SHARE = 0.001


def unique_cols_for_dataframe(df: pd.DataFrame) -> list[str]:
    """The frame's column names as text; a label that repeats gets _0, _1, ... in order."""
    labels = df.columns.to_list()
    names = [str(label) for label in labels]
    dups: dict[Any, list[int]] = {}
    for position, label in enumerate(labels):
        if label not in dups:
            dups[label] = [position, 0]
            continue
        record = dups[label]
        if record[1] == 0:
            names[record[0]] += "_0"
        record[1] += 1
        names[position] += f"_{record[1]}"
    return names


def guess_num_cat_col(
    data: Any | None = None, names_col: Sequence[str] | None = None
) -> tuple[list, list]:
    """(categorical column names, numeric column names) of a DataFrame or a 2-D array.

    A column with few distinct values is categorical, one of a numeric dtype numeric; a column
    that is both is reported as categorical only.
    """
    categorical: list = []
    numeric: list = []
    if isinstance(data, pd.DataFrame):
        rows = len(data)
        for position, label in enumerate(data.columns.values):
            column = data.iloc[:, position]
            if len(column.unique()) / rows < CATEGORICAL_SHARE:
                categorical.append(label)
            if column.dtype in numerics:
                numeric.append(label)
    if isinstance(data, np.ndarray):
        if names_col is None:
            raise ValueError("No name columns specified.")
        rows = data.shape[0]
        for position in range(data.shape[1]):
            if len(np.unique(data[:, position])) / rows < CATEGORICAL_SHARE:
                categorical.append(names_col[position])
        if data.dtype in numerics:
            numeric = list(names_col)
    categorical_set = set(categorical)
    return list(categorical_set), list(set(numeric) - categorical_set)
