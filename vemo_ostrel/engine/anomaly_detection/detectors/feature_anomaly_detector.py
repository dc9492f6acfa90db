"""Outlier rows found over all numeric columns together, reported column by column."""

import numpy as np
from scipy import stats
from sklearn.ensemble import IsolationForest

from vemo_ostrel.engine.anomaly_detection.detectors.complete_rows import complete_rows


def _per_feature(numeric, indices, mask):
    return {
        column: {
            "outlier_count": int(mask.sum()),
            "outlier_indices": list(indices),
            "outlier_values": numeric[column][mask].tolist(),
        }
        for column in numeric.columns
    }


class IsolationForestFeatureDetector:
    def __init__(self, isolation_forest_params=None, test_type="IQR", iqr_multiplier=1.5):
        self.isolation_forest_params = (
            {"contamination": 0.1} if isolation_forest_params is None else isolation_forest_params
        )
        self.test_type = test_type
        self.iqr_multiplier = iqr_multiplier

    def run_test(self, data):
        numeric = data.select_dtypes(include=[np.number])
        numeric = numeric[complete_rows(numeric, type(self).__name__)]
        if numeric.empty:
            return {}
        forest = IsolationForest(**self.isolation_forest_params)
        mask = forest.fit(numeric).predict(numeric) == -1
        return _per_feature(numeric, numeric.index[mask].tolist(), mask)


class MahalanobisFeatureDetector:
    """Rows far from the column means under the sample covariance.

    A ``threshold`` below 1 is a significance level: a row is an outlier when the chi-square
    survival function of its squared distance, with one degree of freedom per numeric column,
    is below it. A ``threshold`` of 1 or more is compared with the distance itself.
    """

    def __init__(self, threshold=0.05, test_type="MAD", mad_threshold=3.0):
        self.threshold = threshold
        self.test_type = test_type
        self.mad_threshold = mad_threshold

    def _validate_numeric_features(self, data):
        return data.select_dtypes(include=[np.number])

    def _compute_mahalanobis_distance(self, data, mean_vals, inv_cov_matrix):
        diff = data.to_numpy(dtype=np.float64) - mean_vals.to_numpy(dtype=np.float64)
        left = np.dot(diff, inv_cov_matrix)
        return np.sqrt(np.einsum("ij,ij->i", left, diff))

    def run_test(self, data):
        numeric = self._validate_numeric_features(data)
        keep = complete_rows(numeric, type(self).__name__)
        numeric = numeric[keep]
        if numeric.empty:
            return {}
        mean_vals = numeric.mean()
        covariance = np.cov(numeric.to_numpy(dtype=np.float64), rowvar=False)
        try:
            inverse = np.linalg.inv(covariance)
        except np.linalg.LinAlgError:
            return {}
        distances = self._compute_mahalanobis_distance(numeric, mean_vals, inverse)
        with np.errstate(invalid="ignore"):
            if self.threshold < 1:
                # the raw distance against 0.05 would flag nearly every row
                mask = stats.chi2.sf(distances**2, numeric.shape[1]) < self.threshold
            else:
                mask = distances > self.threshold
        # positions in the frame given, the left-out rows counted
        positions = np.flatnonzero(keep)[mask].tolist()
        return _per_feature(numeric, positions, mask)
