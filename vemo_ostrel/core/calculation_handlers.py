"""Abstract away calculation details"""
import math
from typing import Any, Callable, Dict, List, Optional, Tuple, Type

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core import _registries
from vemo_ostrel.core._factorize import factorize, factorize_objects

HISTOGRAM_CALCULATION_HANDLERS: Dict[Any, Callable] = {}
GENERIC_CALCULATION_HANDLERS: Dict[str, Dict[Any, Callable]] = {}

# value kinds the counting kernels read as float64 without changing any comparison
_NUMERIC_KINDS = "biuf"


def register_histogram_handler(atype: Any, handler: Callable) -> None:
    HISTOGRAM_CALCULATION_HANDLERS[atype] = handler


def proxy_calculation_for_type(calculation_name: str, atype: Type[Any]):
    return _registries.handler_registration(GENERIC_CALCULATION_HANDLERS, calculation_name, atype)


def get_histogram_calculator(atype: Any) -> Callable:
    return HISTOGRAM_CALCULATION_HANDLERS.get(atype, default_histogram_handler)


def get_calculation_handler(calculation_name: str, atype: Any) -> Optional[Callable]:
    return _registries.stored_handler(GENERIC_CALCULATION_HANDLERS, calculation_name, atype)


def scale_range(input, min, max):
    input += -np.min(input)
    input *= (max - min) / np.max(input)
    input += min
    return input


def sturges_bins(n: int) -> int:
    """Sturges' rule with 3.322 for 1 / log10(2), never below 10 bins."""
    return max(10, round(1 + 3.322 * math.log10(n)))


def histogram_edges(combined: np.ndarray, number_of_bins: Optional[int], bucket_type: str, breakpoints,
                    rescale: Callable = None):
    """Bin edges over the combined sample; equal-width edges always reach its maximum."""
    if breakpoints is not None:
        return breakpoints
    if number_of_bins < 1:
        raise ValueError(f"number_of_bins must be at least 1, got {number_of_bins}")
    grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
    if bucket_type == "bins":
        highest = np.max(combined)
        edges = (rescale or scale_range)(grid, np.min(combined), highest)
        # the arithmetic can leave the last edge a rounding error short of the maximum
        if edges[-1] < highest:
            edges[-1] = highest
        return edges
    if bucket_type == "quantiles":
        return np.percentile(combined, grid)
    return grid


def numeric_edges(edges) -> Optional[np.ndarray]:
    """Edges as contiguous float64 when they are numeric, at least two, NaN-free and ascending, else None."""
    edges = np.asarray(edges)
    if edges.ndim != 1 or len(edges) < 2 or edges.dtype.kind not in _NUMERIC_KINDS:
        return None
    edges = np.ascontiguousarray(edges, dtype=np.float64)
    if np.isnan(edges).any() or (edges[:-1] > edges[1:]).any():
        return None  # numpy.histogram decides what these mean (or refuses them)
    return edges


def _kernel_ready(values: np.ndarray, edges) -> Optional[np.ndarray]:
    """Edges as float64 when the kernel counts exactly as numpy.histogram would, else None."""
    if values.dtype.kind not in _NUMERIC_KINDS:
        return None
    return numeric_edges(edges)


def histogram_shares(sample, edges) -> np.ndarray:
    """Shares of numpy.histogram(sample, edges) over the length of the sample."""
    values = np.asarray(sample)
    if values.ndim == 1:
        kernel_edges = _kernel_ready(values, edges)
        if kernel_edges is not None:
            counts = _native.histogram_counts(np.ascontiguousarray(values, dtype=np.float64), kernel_edges)
            return counts / len(values)
    return np.histogram(sample, edges)[0] / len(sample)


def category_codes(values: np.ndarray) -> Tuple[np.ndarray, int]:
    """Codes of the distinct values in order of first appearance; all NaNs form one category."""
    kind = values.dtype.kind
    if kind == "f":
        return _native.category_codes_f64(np.ascontiguousarray(values, dtype=np.float64))
    if kind in "bi" or (kind == "u" and values.dtype.itemsize < 8):
        return _native.category_codes_i64(np.ascontiguousarray(values, dtype=np.int64))
    if kind == "u":
        return _native.category_codes_i64(np.ascontiguousarray(values).view(np.int64))
    if kind != "O":
        codes, uniques = factorize(values, use_na_sentinel=False)
        return np.ascontiguousarray(codes, dtype=np.int64), len(uniques)
    codes, uniques = factorize_objects(values)
    missing = codes < 0
    if missing.any():
        # factorize would merge None, NaN, pd.NA and NaT into one value; they are distinct values, so only
        # the NaNs (never equal to themselves) are put together
        type_codes, types = pd.factorize(pd.Series(values[missing], dtype=object).map(type))
        kinds = np.empty(len(types), dtype=object)
        kinds[:] = [float if issubclass(t, (float, np.floating)) else t for t in types]
        kind_codes, _ = pd.factorize(kinds)
        codes = codes.copy()
        codes[missing] = len(uniques) + kind_codes[type_codes]
        codes, uniques = pd.factorize(codes)  # back to the order of first appearance
    return np.ascontiguousarray(codes, dtype=np.int64), len(uniques)


def categorical_counts(combined: np.ndarray, n_expected: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Category codes of the pooled values (first `n_expected` expected, the rest new) and how
    often each category occurs on either side."""
    codes, n_codes = category_codes(combined)
    expected_counts, new_counts = _native.split_counts(codes, n_codes, n_expected)
    return codes, expected_counts, new_counts


def shares_of(counts: np.ndarray, n: int) -> List[float]:
    return (counts / n).tolist() if n else []


def categorical_shares(expected_dist, new_dist, combined: np.ndarray) -> Tuple[List[float], List[float]]:
    _, expected_counts, new_counts = categorical_counts(combined, len(expected_dist))
    return shares_of(expected_counts, len(expected_dist)), shares_of(new_counts, len(new_dist))


def time_as_numbers(values):
    """Dates and durations as the numbers they hold (nanoseconds, since the epoch for dates), NaN
    where one is missing; any other values unchanged. Measures take time on this numeric value."""
    values = values if isinstance(values, (np.ndarray, pd.Series)) else np.asarray(values)
    if values.dtype.kind not in "mM":
        if isinstance(values, pd.Series) and isinstance(values.dtype, pd.DatetimeTZDtype):
            values = values.dt.tz_convert(None)
        else:
            return values
    numbers = np.asarray(values).view(np.int64).astype(np.float64)
    numbers[np.asarray(pd.isnull(values), dtype=bool)] = np.nan
    return pd.Series(numbers, index=values.index, name=values.name) if isinstance(values, pd.Series) else numbers


def present_values(sample) -> np.ndarray:
    """The sample without its missing values (NaN, None, NaT, pd.NA); numbers held as objects become float64."""
    values = np.asarray(time_as_numbers(sample))
    if values.ndim != 1:
        return values
    if values.dtype.kind == "f":
        return values[~np.isnan(values)]
    if values.dtype.kind in "OmM":
        missing = np.asarray(pd.isnull(values), dtype=bool)
        if missing.any():
            values = values[~missing]
        if values.dtype.kind == "O" and len(values) and pd.api.types.infer_dtype(values, skipna=False) in (
                "integer", "floating", "mixed-integer-float", "decimal"):
            try:
                return values.astype(np.float64)
            except (TypeError, ValueError, OverflowError):
                return values
    return values


def binned_shares(expected_dist, new_dist, number_of_bins, bucket_type, is_categorical, breakpoints,
                  rescale: Callable = None):
    if not is_categorical:
        # numbers are binned without their missing values: their share is the missing-data scan's business
        expected_dist, new_dist = present_values(expected_dist), present_values(new_dist)
    combined = np.concatenate((expected_dist, new_dist))
    if len(combined) == 0:
        return [], []
    if number_of_bins is None and breakpoints is None:
        number_of_bins = sturges_bins(len(combined))
    if is_categorical:
        return categorical_shares(expected_dist, new_dist, combined)
    if combined.dtype.kind in "biu":
        # edges from the numbers as float64 holds them, as the counting reads them: bools have no
        # subtraction, and max - min of 64-bit integers can overflow
        combined = combined.astype(np.float64)
    edges = histogram_edges(combined, number_of_bins, bucket_type, breakpoints, rescale)
    expected_shares = histogram_shares(expected_dist, edges) if len(expected_dist) > 0 else []
    new_shares = histogram_shares(new_dist, edges) if len(new_dist) > 0 else []
    return expected_shares, new_shares


def default_histogram_handler(
    expected_dist: np.ndarray,
    new_dist: np.ndarray,
    number_of_bins: int = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: List[float] = None,
    **kwargs,
) -> Tuple[List[float], List[float]]:
    return binned_shares(expected_dist, new_dist, number_of_bins, bucket_type, is_categorical, breakpoints)
