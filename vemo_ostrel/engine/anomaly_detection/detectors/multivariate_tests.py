"""Tests over several columns at once: correlated pairs, robust-distance and isolation-forest outliers."""

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_float_dtype, is_integer_dtype
from scipy import stats
from sklearn.covariance import MinCovDet
from sklearn.ensemble import IsolationForest

from vemo_ostrel import _native
from vemo_ostrel.engine.anomaly_detection.core.base_test import BaseTest
from vemo_ostrel.engine.anomaly_detection.detectors.complete_rows import complete_rows
from vemo_ostrel.engine.anomaly_detection.detectors.univariate_tests import _as_float, _numeric_columns

_METHODS = ("pearson", "spearman")
_EXACT_FLOAT_INT = 2**53


def _scipy_pair_coefficients(data, columns, method):
    """One SciPy call per pair: the path for columns the kernel does not take."""
    correlate = stats.pearsonr if method == "pearson" else stats.spearmanr
    return [
        correlate(data[columns[i]], data[columns[j]])[0]
        for i in range(len(columns))
        for j in range(i + 1, len(columns))
    ]


def _kernel_takes(data, columns):
    if len(data) < 2:
        return False  # SciPy's own error (Pearson) or NaN (Spearman) stands
    for column in columns:
        series = data[column]
        if not (is_bool_dtype(series) or is_integer_dtype(series) or is_float_dtype(series)):
            return False  # complex numbers
        if is_integer_dtype(series) and (np.abs(_as_float(series)) > _EXACT_FLOAT_INT).any():
            return False  # float64 would merge distinct integers
    return True


def pair_coefficients(data, columns, method):
    """Coefficient of every pair of ``columns`` in pair order, as scipy.stats.pearsonr / spearmanr give it;
    NaN for a pair with a missing value (Pearson included, where pearsonr would refuse the input)."""
    if len(columns) < 2:
        return []
    if not _kernel_takes(data, columns):
        return _scipy_pair_coefficients(data, columns, method)
    values = np.asfortranarray(_as_float(data[columns])).ravel(order="F")
    found = _native.correlation_pairs(values, len(data), len(columns), method == "spearman")
    return list(found)


class CorrelationTest(BaseTest):
    def __init__(self, corr_threshold=0.9, method="spearman"):
        # carries no test type: nothing reads one from this test
        self.corr_threshold = corr_threshold
        self.method = method

    def get_relevant_columns(self, data):
        return _numeric_columns(data)

    def run_test(self, data):
        columns = self.get_relevant_columns(data)
        results = {"test": "Correlation", "method": self.method, "correlations": []}
        if self.method not in _METHODS:
            raise ValueError("Invalid method. Choose either 'pearson' or 'spearman'.")
        coefficients = iter(pair_coefficients(data, columns, self.method))
        for i in range(len(columns)):
            for j in range(i + 1, len(columns)):
                value = next(coefficients)
                results["correlations"].append(
                    {
                        "columns": (columns[i], columns[j]),
                        "correlation_value": value,
                        "warning": bool(abs(value) > self.corr_threshold),
                    }
                )
        return results


class MahalanobisTest:
    def __init__(self, data, features=None, random_state=42):
        self.data = data
        self.features = list(features) if features else list(data.columns)
        # seeded, so a run repeats
        self.random_state = random_state

    def run_test(self):
        values = self.data[self.features]
        keep = complete_rows(values, type(self).__name__)
        matrix = values[keep].to_numpy()
        distances = MinCovDet(random_state=self.random_state).fit(matrix).mahalanobis(matrix)
        cut = np.percentile(distances, 97.5)
        # positions in the frame given, the left-out rows counted
        positions = np.flatnonzero(keep)[distances > cut].tolist()
        return {
            "mahalanobis": {
                "outlier_count": len(positions),
                "outlier_indices": positions,
                "outlier_values": values.iloc[positions].to_numpy().tolist(),
            }
        }


class IsolationForestTest(BaseTest):
    def __init__(self, contamination="auto", n_estimators=100, random_state=42):
        self.contamination = contamination
        self.n_estimators = n_estimators
        # seeded, so a run repeats
        self.random_state = random_state

    def get_relevant_columns(self, data):
        return _numeric_columns(data)

    def run_test(self, data):
        values = data[self.get_relevant_columns(data)]
        keep = complete_rows(values, type(self).__name__)
        matrix = values[keep].to_numpy()
        forest = IsolationForest(
            n_estimators=self.n_estimators, contamination=self.contamination, random_state=self.random_state
        )
        labels = forest.fit(matrix).predict(matrix)
        outliers = data.index[keep][labels == -1].tolist()
        # one score per row of the frame given; a left-out row has none
        scores = np.full(len(data), np.nan)
        scores[keep] = forest.decision_function(matrix)
        return {
            "test": "Isolation Forest",
            "contamination": self.contamination,
            "n_estimators": self.n_estimators,
            "outliers": outliers,
            "outlier_count": len(outliers),
            "anomaly_scores": scores.tolist(),
        }
