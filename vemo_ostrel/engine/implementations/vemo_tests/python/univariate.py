"""Outliers of every numeric column by their z-score."""

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype

from vemo_ostrel.engine.interfaces.vemo_tests.base_test import VemoV2Test


class ZScore(VemoV2Test):
    name = "z_score"

    @staticmethod
    def _get_relevant_columns(data: pd.DataFrame) -> list:
        return [label for label in data.columns if is_numeric_dtype(data[label])]

    def __call__(self, dataset, threshold=3.0):
        data = dataset.dataframe
        columns = self._get_relevant_columns(data)
        n = len(data)
        issue_rows = []
        summary_rows = []
        for c in columns:
            column = data[c]
            z = (column - column.mean()) / column.std()
            # nullable columns give a missing comparison for a missing z: never an outlier
            labels = column.index[(np.abs(z) > threshold).to_numpy(dtype=bool, na_value=False)]
            count = len(labels)
            if count > 0:
                issue_rows.append({"name": "z score outlier", "feature": c, "value": column.loc[labels].tolist()})
            summary_rows.append(
                {
                    "name": self.name, "metric": None, "measure": None, "features": {c}, "segments": set(),
                    "total_issues_tested": n, "issues_found": count, "threshold": threshold,
                }  # fmt: skip
            )
        issues = pd.DataFrame(issue_rows) if issue_rows else pd.DataFrame()
        return None, issues, pd.DataFrame(summary_rows)
