from collections import namedtuple
from typing import Any, Callable, List, Tuple

import numpy as np
import pandas as pd
import scipy.stats as stats

from vemo_ostrel import _native
from vemo_ostrel.core import _registries
from vemo_ostrel.core._factorize import factorize
from vemo_ostrel.core.calculation_handlers import time_as_numbers
from vemo_ostrel.core.measures._segments import EMPTY, Masks, segment_rows

Measure = namedtuple("Measure", ["name", "value"])

MeasureCallback = Callable[[List[Any], List[Any]], Measure]

CORRELATION_MEASURES: List[MeasureCallback] = []


def association(contingency_table: pd.DataFrame):
    """Cramér's V of a contingency table of counts (no continuity or bias correction)."""
    c = np.asarray(contingency_table)
    col_sum = c.sum(axis=0)
    row_sum = c.sum(axis=1)
    r = len(row_sum)
    k = len(col_sum)
    n = col_sum.sum()
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.outer(row_sum, col_sum) / n
        chi2 = ((c - expected) ** 2 / expected).sum()
        phi = chi2 / n
        v = phi / min(r - 1, k - 1)
        return np.sqrt(v)


def correlation_measure(custom_measure_callable: Callable[[List[Any], List[Any]], float]) -> MeasureCallback:
    """Creates and registers a custom correlation measure.

    Args:
        custom_measure_callable: function of two samples returning a number

    Returns:
        A function which returns a Measure named tuple with name set to the function name and value set to the
        return value.
    """

    def register_measure(f: Callable) -> Callable:
        """Adds the function to the list of correlation measures and returns it unchanged."""
        return _registries.register_once(CORRELATION_MEASURES, f)

    return register_measure(_registries.record_wrapper(Measure, custom_measure_callable))


def _sorted_codes(values) -> Tuple[np.ndarray, int]:
    """Category codes (-1 for missing) in the sorted order a cross-tabulation uses where it can sort."""
    try:
        codes, uniques = factorize(values, sort=True)
    except TypeError:
        codes, uniques = factorize(values)
    return np.ascontiguousarray(codes, dtype=np.int64), len(uniques)


def _grouping(x, y) -> Tuple[np.ndarray, int, np.ndarray]:
    """Codes of the categorical sample (missing values form no category) and the numbers as float64."""
    if not isinstance(x, (np.ndarray, pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        x = pd.Series(x, dtype=None if len(x) else object)
    codes, uniques = factorize(x)
    numbers = np.ascontiguousarray(np.asarray(time_as_numbers(y), dtype=np.float64))
    if numbers.ndim != 1 or len(numbers) != len(codes):
        raise IndexError(f"y has {len(numbers)} values for {len(codes)} categories of x")
    return np.ascontiguousarray(codes, dtype=np.int64), len(uniques), numbers


def _grouped(kernel: Callable, x, y) -> float:
    """The batch kernel's value for the one segment of all rows: y grouped by the categories of x."""
    if len(x) < 2:
        return np.nan
    codes, n_codes, numbers = _grouping(x, y)
    return kernel(codes, n_codes, numbers, EMPTY, EMPTY)[0]


def _constant(sample) -> bool:
    values = np.asarray(sample)
    return values.ndim == 1 and values.dtype.kind in "biuf" and bool(values.min() == values.max())


def _floats(values):
    """Dates and durations as their numbers; numbers or booleans held as objects (a boolean column with a
    missing value) as floats, NaN where one is missing; anything else as it is."""
    values = time_as_numbers(values)
    array = np.asarray(values)
    if array.dtype.kind == "O":
        try:
            return array.astype(np.float64)
        except (TypeError, ValueError):
            pass
    return values


def _pearson(x, y) -> float:
    if len(x) < 2 or len(y) < 2:
        return np.nan
    x, y = _floats(x), _floats(y)
    with np.errstate(divide="ignore", invalid="ignore"):
        value = np.corrcoef(x, y)[0, 1]
    # a constant sample has no coefficient; its mean's rounding can leave a tiny one instead of NaN
    if _constant(x) or _constant(y):
        return np.float64(np.nan)
    return value


@correlation_measure
def pearsons(x: List[float], y: List[float]) -> float:
    """Pearson's product-moment correlation coefficient.

    Args:
        x: continuous sample
        y: continuous sample of the same rows

    Returns:
        The coefficient, from -1 to 1; NaN below two values or for a sample without variance
    """
    return _pearson(x, y)


@correlation_measure
def spearmans(x: List[float], y: List[float]) -> float:
    """Spearman's rank-order correlation coefficient.

    Args:
        x: continuous sample
        y: continuous sample of the same rows

    Returns:
        The coefficient, from -1 to 1
    """
    return stats.spearmanr(time_as_numbers(x), time_as_numbers(y))[0]


@correlation_measure
def cramersv(x: List[Any], y: List[Any]) -> float:
    """Cramér's V of the cross-tabulation of two categorical samples.

    Args:
        x: categorical sample
        y: categorical sample of the same rows

    Returns:
        V, from 0 to 1; NaN below two values or with fewer than two categories on a side
    """
    if len(x) < 2:
        return np.nan
    frame = pd.DataFrame({"x": x, "y": y})
    codes_x, n_x = _sorted_codes(frame["x"])
    codes_y, n_y = _sorted_codes(frame["y"])
    return _native.cramersv_batch(codes_x, n_x, codes_y, n_y, EMPTY, EMPTY)[0]


@correlation_measure
def pointbiserial(x: List[float], y: List[float]) -> float:
    """Point-biserial correlation: Pearson's coefficient of a binary sample coded as numbers.

    Args:
        x: binary sample, coded as numbers
        y: continuous sample of the same rows

    Returns:
        The coefficient, from -1 to 1; NaN below two values or for a sample without variance
    """
    return _pearson(x, y)


@correlation_measure
def rankbiserial(x: List[Any], y: List[float]) -> float:
    """Rank-biserial correlation of the pair of categories whose correlation is largest in magnitude.

    Args:
        x: categorical sample
        y: continuous sample of the same rows

    Returns:
        The signed correlation, from -1 to 1: positive when the earlier-seen category of the pair has
        the larger values; NaN below two values or with a single category
    """
    return _grouped(_native.rankbiserial_batch, x, y)


@correlation_measure
def epsilonSquare(x: List[Any], y: List[float]) -> float:
    """Epsilon squared of the Kruskal-Wallis test of a continuous sample grouped by categories.

    Args:
        x: categorical sample
        y: continuous sample of the same rows

    Returns:
        The effect size, from 0 to 1; NaN below two values, with a single category, or when every
        value of y is the same
    """
    return _grouped(_native.epsilon_square_batch, x, y)


def _codes(codes, name: str) -> Tuple[np.ndarray, int]:
    codes = np.asarray(codes)
    if codes.ndim != 1 or (codes.dtype.kind not in "iu" and len(codes)):
        raise TypeError(f"{name} must be one-dimensional integer category codes")
    codes = np.ascontiguousarray(codes, dtype=np.int64)
    return codes, int(codes.max()) + 1 if len(codes) else 0


def _numbers(values) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(time_as_numbers(values), dtype=np.float64))


def _grouped_batch(kernel: Callable, codes_x, y, masks: Masks) -> np.ndarray:
    """The batch kernel of y grouped by the category codes of x, one value per mask."""
    codes_x, n_x = _codes(codes_x, "codes_x")
    y = _numbers(y)
    indptr, rows = segment_rows(masks, len(codes_x))
    if len(indptr) == 1:
        return np.zeros(0)
    return kernel(codes_x, n_x, y, indptr, rows)


def pearsons_batch(x, y, masks: Masks) -> np.ndarray:
    """`pearsons` of x[mask] against y[mask] for every mask, in one call.

    Args:
        x: numbers
        y: numbers of the same rows
        masks: a 2-D boolean array with one row per segment, or a sequence of boolean masks or
            arrays of row positions

    Returns:
        One coefficient per mask, NaN where `pearsons` gives NaN
    """
    x, y = _numbers(x), _numbers(y)
    indptr, rows = segment_rows(masks, len(x))
    if len(indptr) == 1:
        return np.zeros(0)
    values, overflow = _native.pearson_batch(x, y, indptr, rows)
    for s in np.flatnonzero(overflow):
        # values near the largest double: numpy's own arithmetic decides what is left of the coefficient
        segment = rows[indptr[s] : indptr[s + 1]]
        values[s] = _pearson(x[segment], y[segment])
    return values


def pointbiserial_batch(x, y, masks: Masks) -> np.ndarray:
    """`pointbiserial` of x[mask] against y[mask] for every mask; x holds the binary codes."""
    return pearsons_batch(x, y, masks)


def cramersv_batch(codes_x, codes_y, masks: Masks) -> np.ndarray:
    """`cramersv` of x[mask] against y[mask] for every mask, in one call.

    Args:
        codes_x: integer category codes of x, -1 for a missing value (as `pandas.factorize` gives)
        codes_y: integer category codes of y, likewise
        masks: a 2-D boolean array with one row per segment, or a sequence of boolean masks or
            arrays of row positions

    Returns:
        One V per mask, NaN where `cramersv` gives NaN
    """
    codes_x, n_x = _codes(codes_x, "codes_x")
    codes_y, n_y = _codes(codes_y, "codes_y")
    indptr, rows = segment_rows(masks, len(codes_x))
    if len(indptr) == 1:
        return np.zeros(0)
    return _native.cramersv_batch(codes_x, n_x, codes_y, n_y, indptr, rows)


def rankbiserial_batch(codes_x, y, masks: Masks) -> np.ndarray:
    """`rankbiserial` of x[mask] against y[mask] for every mask, in one call.

    Args:
        codes_x: integer category codes of x, -1 for a missing value (as `pandas.factorize` gives);
            the categories of a segment are ordered by their first row in it
        y: numbers of the same rows
        masks: a 2-D boolean array with one row per segment, or a sequence of boolean masks or
            arrays of row positions (rows keep the order given)

    Returns:
        One correlation per mask, NaN where `rankbiserial` gives NaN
    """
    return _grouped_batch(_native.rankbiserial_batch, codes_x, y, masks)


def epsilonSquare_batch(codes_x, y, masks: Masks) -> np.ndarray:
    """`epsilonSquare` of x[mask] against y[mask] for every mask, in one call.

    Args:
        codes_x: integer category codes of x, -1 for a missing value (as `pandas.factorize` gives)
        y: numbers of the same rows
        masks: a 2-D boolean array with one row per segment, or a sequence of boolean masks or
            arrays of row positions

    Returns:
        One effect size per mask, NaN where `epsilonSquare` gives NaN
    """
    return _grouped_batch(_native.epsilon_square_batch, codes_x, y, masks)
