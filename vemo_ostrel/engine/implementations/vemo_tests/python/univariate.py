"""Outliers of every numeric column by their z-score."""

import numbers

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype

from vemo_ostrel import _native
from vemo_ostrel.engine.interfaces.vemo_tests.base_test import VemoV2Test


def _kernel_ready(column: pd.Series) -> bool:
    # NumPy float64, integer and boolean columns: pandas reduces these in float64 exactly as the kernel
    # does. Narrower floats, complex numbers and nullable arrays keep pandas' own arithmetic.
    dtype = column.dtype
    return isinstance(dtype, np.dtype) and (dtype == np.float64 or dtype.kind in "iub")


def _pandas_outliers(column: pd.Series, threshold) -> np.ndarray:
    z = (column - column.mean()) / column.std()
    # nullable columns give a missing comparison for a missing z: never an outlier
    return np.flatnonzero((np.abs(z) > threshold).to_numpy(dtype=bool, na_value=False))


class ZScore(VemoV2Test):
    name = "z_score"

    @staticmethod
    def _get_relevant_columns(data: pd.DataFrame) -> list:
        return [label for label in data.columns if is_numeric_dtype(data[label])]

    def __call__(self, dataset, threshold=3.0):
        data = dataset.dataframe
        columns = self._get_relevant_columns(data)
        n = len(data)
        series = [data[c] for c in columns]
        positions = {}
        if isinstance(threshold, numbers.Real):
            ready = [k for k, column in enumerate(series) if _kernel_ready(column)]
            arrays = [series[k].to_numpy(dtype=np.float64, copy=False) for k in ready]
            _, _, rows = _native.zscore_outliers(arrays, float(threshold))
            positions = dict(zip(ready, rows))
        issue_rows = []
        summary_rows = []
        for k, c in enumerate(columns):
            column = series[k]
            found = positions[k] if k in positions else _pandas_outliers(column, threshold)
            count = len(found)
            if count > 0:
                # by label, so a repeated label gives every row that carries it
                values = column.iloc[found] if column.index.is_unique else column.loc[column.index[found]]
                issue_rows.append({"name": "z score outlier", "feature": c, "value": values.tolist()})
            summary_rows.append(
                {
                    "name": self.name, "metric": None, "measure": None, "features": {c}, "segments": set(),
                    "total_issues_tested": n, "issues_found": count, "threshold": threshold,
                }  # fmt: skip
            )
        issues = pd.DataFrame(issue_rows) if issue_rows else pd.DataFrame()
        return None, issues, pd.DataFrame(summary_rows)
