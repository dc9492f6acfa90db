"""Single-column anomaly and regularity tests over a pandas DataFrame, reported per column."""

import warnings

import numpy as np
import pandas as pd
from pandas.api.types import CategoricalDtype, infer_dtype, is_datetime64_any_dtype, is_numeric_dtype
from scipy import stats

from vemo_ostrel.engine.anomaly_detection.core.base_test import BaseTest


def _numeric_columns(data):
    return [column for column in data.columns if is_numeric_dtype(data[column])]


# shared by the tests as their own methods
def _run_per_column(self, data):
    """The result of every relevant column of ``data``, keyed by its label, in frame order."""
    return {column: self._column_result(data, column) for column in self.get_relevant_columns(data)}


def _numeric_columns_of(self, data):
    return _numeric_columns(data)


def _as_float(series):
    # nullable columns too: a missing value becomes NaN
    return series.to_numpy(dtype="float64", na_value=np.nan)


def _flagged(data, column, mask):
    """Labels of the flagged rows, the column's values at those labels, and their count."""
    labels = data.index[mask].tolist()
    values = data.loc[labels, column].tolist()
    return {"outlier_indices": labels, "outlier_values": values, "outlier_count": len(labels)}


def _outside(values, lower, upper):
    with np.errstate(invalid="ignore"):
        return (values < lower) | (values > upper)


def _shifted(timestamp, days):
    """``timestamp`` moved by ``days`` days, held to the range a timestamp can represent."""
    if pd.isna(timestamp):
        return pd.NaT
    nanos = int(timestamp.value) + int(days) * 86_400 * 10**9
    nanos = min(max(nanos, pd.Timestamp.min.value), pd.Timestamp.max.value)
    return pd.Timestamp(nanos, tz=timestamp.tz)


class DateRangeTest(BaseTest):
    def __init__(self, test_type="anomaly", date_range_threshold_years=30):
        super().__init__(test_type)
        # a year is 365 days: leap days are not counted
        self.date_range_threshold_days = date_range_threshold_years * 365
        self._test_name = "Date Range"

    def get_relevant_columns(self, data):
        return [column for column in data.columns if is_datetime64_any_dtype(data[column])]

    run_test = _run_per_column

    def _column_result(self, data, column):
        dates = data[column]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a column of missing dates only
            median_date = dates.median()
        centre = pd.to_datetime(median_date)
        lower = _shifted(centre, -self.date_range_threshold_days)
        upper = _shifted(centre, self.date_range_threshold_days)
        mask = ((dates < lower) | (dates > upper)).to_numpy(dtype=bool)
        outside = data[mask]
        indices = outside.index.tolist()
        return {
            "test": self._test_name,
            "median_date": median_date,
            "lower_bound": lower,
            "upper_bound": upper,
            "outlier_indices": indices,
            "outlier_values": outside[column].tolist(),
            "outlier_count": len(indices),
        }


class DominantTypeTest(BaseTest):
    def __init__(self, mostly_threshold=0.8):
        super().__init__("regularity")
        self._test_name = "Dominant Type Test"
        self.mostly_threshold = mostly_threshold

    def get_relevant_columns(self, data):
        return list(data.columns)

    run_test = _run_per_column

    def _column_result(self, data, column):
        non_null = data[column].dropna()
        total = len(non_null)
        if total == 0:
            # nothing to count: no dominant type, no pattern
            dominant_name, count, percentage = "NoneType", 0, 0.0
        else:
            counts = non_null.apply(type).value_counts()
            dominant_name, count = counts.idxmax().__name__, counts.max()
            percentage = (count / total) * 100
        return {
            "test": self._test_name,
            "test_type": "regularity",
            "dominant_type": dominant_name,
            "dominant_type_count": count,
            "dominant_type_percentage": percentage,
            "total_values": total,
            "pattern_detected": percentage >= self.mostly_threshold * 100,
            "occurence": percentage,
        }


class TypeCheckTest(BaseTest):
    def __init__(self):
        super().__init__("anomaly")
        self._test_name = "Type Check Mixed"

    def get_relevant_columns(self, data):
        return [
            column
            for column in data.columns
            if data[column].dtype == "object" or isinstance(data[column].dtype, CategoricalDtype)
        ]

    run_test = _run_per_column

    def _column_result(self, data, column):
        values = data[column]
        non_null = values.dropna()
        if len(non_null) > 0:
            try:
                with warnings.catch_warnings():
                    # tied classes cannot be sorted: the data library says so and keeps them unsorted
                    warnings.simplefilter("ignore", UserWarning)
                    primary_type = non_null.map(type).mode()[0].__name__
            except TypeError:
                primary_type = str(type(non_null.iloc[0]))
            classes = non_null.apply(type)
            unique_types = [
                cls.__name__ if isinstance(cls, type) else str(cls) for cls in classes.unique()
            ]
            is_mixed = len(unique_types) > 1
            first_class = type(non_null.iloc[0])
            mixed_percentage = int((classes != first_class).sum()) / len(non_null)
        else:
            primary_type, unique_types, is_mixed, mixed_percentage = "NoneType", ["NoneType"], False, 0
        inferred = infer_dtype(values, skipna=True)
        if inferred in ("mixed", "mixed-integer"):
            is_mixed = True
        return {
            "primary_type": primary_type,
            "is_mixed_type": is_mixed,
            "unique_types": unique_types,
            "mixed_percentage": mixed_percentage,
            "inferred_type": inferred,
        }


class MedianMADTest(BaseTest):
    def __init__(self):
        super().__init__("regularity")
        self._test_name = "Median MAD"

    get_relevant_columns = _numeric_columns_of
    run_test = _run_per_column

    def _column_result(self, data, column):
        median = data[column].median()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            # missing values are skipped, so one gap does not wipe out the band
            mad = stats.median_abs_deviation(_as_float(data[column]), scale="normal", nan_policy="omit")
        return {
            "test": self._test_name,
            "test_type": self.test_type,
            "median": median,
            "mad": mad,
            "pattern_detected": True,
            "lower_bound": median - mad,
            "upper_bound": median + mad,
            "occurence": 1.0,
        }


class ZScoreTest(BaseTest):
    def __init__(self, test_type="anomaly", threshold=3.0):
        super().__init__(test_type)
        self._test_name = "Z-Score"
        self.threshold = threshold

    get_relevant_columns = _numeric_columns_of
    run_test = _run_per_column

    def _column_result(self, data, column):
        series = data[column]
        mean, std = series.mean(), series.std()
        with np.errstate(divide="ignore", invalid="ignore"):
            z = (_as_float(series) - mean) / std
            abs_z = np.abs(z)
            # from the distribution function, so p reaches exactly 0 for large |z|
            p = 2 * (1 - stats.norm.cdf(abs_z))
            mask = abs_z > self.threshold
        return {
            "test": self._test_name,
            "mean": mean,
            "std": std,
            "threshold": self.threshold,
            "lower_bound": mean - self.threshold * std,
            "upper_bound": mean + self.threshold * std,
            **_flagged(data, column, mask),
            "z_scores": z.tolist(),
            "p_values": p.tolist(),
        }


class PositiveValueTest(BaseTest):
    def __init__(self, pattern_threshold=0.95):
        super().__init__("regularity")
        self._test_name = "Positive Value"
        if not 0 <= pattern_threshold <= 1:
            raise ValueError("pattern_threshold must be between 0 and 1")
        self.pattern_threshold = pattern_threshold

    get_relevant_columns = _numeric_columns_of
    run_test = _run_per_column

    def _column_result(self, data, column):
        series = data[column]
        num_positive = (series > 0).sum()
        with np.errstate(divide="ignore", invalid="ignore"):
            share = np.float64(num_positive) / len(series)
        detected = share >= self.pattern_threshold
        return {
            "test": self._test_name,
            "test_type": self.test_type,
            "percentage_positive": share,
            "pattern_detected": detected,
            "lower_bound": 0 if detected else None,
            "upper_bound": None,
            "occurence": share,
        }


class IQRTest(BaseTest):
    def __init__(self, test_type="anomaly"):
        super().__init__(test_type)
        self._test_name = "IQR Test"

    get_relevant_columns = _numeric_columns_of
    run_test = _run_per_column

    def _column_result(self, data, column):
        # booleans take part as 0 and 1, as in the other tests
        series = pd.Series(_as_float(data[column]))
        q1, q3 = series.quantile(0.25), series.quantile(0.75)
        iqr = q3 - q1
        lower, upper = q1 - 1.5 * iqr, q3 + 1.5 * iqr
        return {
            "test": self._test_name,
            "q1": q1,
            "q3": q3,
            "iqr": iqr,
            "lower_bound": lower,
            "upper_bound": upper,
            **_flagged(data, column, _outside(_as_float(series), lower, upper)),
        }


class MADTest(BaseTest):
    def __init__(self, test_type="anomaly", threshold=3.0):
        super().__init__(test_type)
        self._test_name = "MAD Test"
        self.threshold = threshold

    get_relevant_columns = _numeric_columns_of
    run_test = _run_per_column

    def _column_result(self, data, column):
        series = data[column]
        values = _as_float(series)
        median = series.median()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            # missing values are skipped, so one gap does not stop the column from flagging
            mad = np.nanmedian(np.abs(values - median)) if len(values) else np.float64(np.nan)
        lower, upper = median - self.threshold * mad, median + self.threshold * mad
        return {
            "test": self._test_name,
            "median": median,
            "mad": mad,
            "lower_bound": lower,
            "upper_bound": upper,
            **_flagged(data, column, _outside(values, lower, upper)),
        }


class MissingValuesTest(BaseTest):
    def __init__(self):
        super().__init__("regularity")
        self._test_name = "Missing Values Test"

    def get_relevant_columns(self, data):
        return list(data.columns)

    run_test = _run_per_column

    def _column_result(self, data, column):
        missing = data[column].isnull().sum()
        complete = missing == 0
        return {
            "test": self._test_name,
            "test_type": self.test_type,
            "missing_count": missing,
            "total_count": len(data[column]),
            "no_missing_values": complete,
            "pattern_detected": complete,
            "occurence": 1.0 if complete else 0.0,
        }
