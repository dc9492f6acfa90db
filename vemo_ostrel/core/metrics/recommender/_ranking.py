"""Frame plumbing of the recommender metrics: joins, per-user top-k lists, grouped sums.

The row-level work runs in the native kernels; this module turns frames into the codes and
arrays they take and keeps the pandas semantics the metrics are defined by (left joins that
repeat rows, missing keys matching each other, stable descending sorts with NaN last).
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype, is_bool_dtype, is_numeric_dtype

from vemo_ostrel import _native
from vemo_ostrel.core._factorize import factorize

_NUMERIC_INFERRED = {"floating", "integer", "mixed-integer-float", "decimal", "boolean", "empty"}


_K_LIMIT = 2**63  # list lengths are 64-bit signed integers in the ranking kernels


def check_k(k) -> int:
    """The list length as an int; a negative or fractional k has no meaning as a list length."""
    if isinstance(k, numbers.Integral):
        value = int(k)
    elif isinstance(k, numbers.Real) and float(k).is_integer():
        value = int(k)
    else:
        raise ValueError(f"k must be a non-negative integer, got {k!r}.")
    if value < 0:
        raise ValueError(f"k must be a non-negative integer, got {k!r}.")
    if value >= _K_LIMIT:
        # k also sets the positions k + 1 - rank, so a smaller stand-in would change the result
        raise ValueError(f"k must be a non-negative integer below 2**63, got {k!r}.")
    return value


def float_scores(df: pd.DataFrame, column) -> np.ndarray:
    """Scores of a column as float64, missing values as NaN."""
    series = df[column]
    if is_bool_dtype(series.dtype) or is_numeric_dtype(series.dtype):
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    if infer_dtype(series, skipna=True) not in _NUMERIC_INFERRED:
        raise TypeError(f"Scores in column {column!r} must be numbers.")
    return np.asarray(series.to_numpy(), dtype=np.float64)


def numeric_features(item_metadata: pd.DataFrame, features: list) -> np.ndarray:
    """Feature columns as a float64 matrix; text features cannot be weighted by scores."""
    frame = item_metadata[features]
    for column, dtype in frame.dtypes.items():
        numeric = is_bool_dtype(dtype) or is_numeric_dtype(dtype)
        if not numeric and infer_dtype(frame[column], skipna=True) not in _NUMERIC_INFERRED:
            raise TypeError(f"Item metadata column {column!r} must be numeric to weight it by the scores.")
    return frame.to_numpy(dtype=np.float64, na_value=np.nan)


def group_codes(values: pd.Series) -> Tuple[np.ndarray, pd.Index]:
    """Codes of the users (first appearance order) and the users; -1 for a missing id."""
    codes, uniques = factorize(values)
    return codes.astype(np.int64, copy=False), pd.Index(uniques)


def _joint_codes(left: pd.Series, right: pd.Series) -> Tuple[np.ndarray, np.ndarray, int]:
    """Shared codes of two key columns, -1 for a missing key."""
    if len(left) == len(right) and left.index.equals(right.index) and left.equals(right):
        # Two selections of one table (the usual pair of score frames): one factorisation.
        codes, uniques = factorize(left)
        codes = codes.astype(np.int64)
        return codes, codes.copy(), len(uniques)
    both = pd.concat([left, right], ignore_index=True)
    codes, uniques = factorize(both)
    return codes[: len(left)].astype(np.int64), codes[len(left):].astype(np.int64), len(uniques)


@dataclass
class Join:
    """Row pairs of a left join; right is -1 where a left row has no match. first_codes: codes of
    the left frame's first key column (-1 for a missing key) when the join made them."""

    left: np.ndarray
    right: np.ndarray
    first_codes: Optional[np.ndarray] = None
    n_first: int = 0


def left_join_rows(left: Sequence[pd.Series], right: Sequence[pd.Series]) -> Join:
    """Row pairs of a left join on the key columns, as pandas' left merge orders them.

    Keys of equal dtypes are joined on shared codes in the kernel; any other pairing goes
    through pandas' merge, which owns the rules (and errors) for combining unlike key types.
    """
    if not all(a.dtype == b.dtype for a, b in zip(left, right)):
        return Join(*_merge_rows(left, right))
    coded = []
    for a, b in zip(left, right):
        lc, rc, n_codes = _joint_codes(a, b)
        coded.append((lc, rc, n_codes))
    first_codes, _, n_first = coded[0]
    # A merge matches missing keys with one another: they share one extra code.
    shared = []
    for lc, rc, n_codes in coded:
        lc = np.where(lc < 0, n_codes, lc) if len(lc) and lc.min() < 0 else lc
        rc = np.where(rc < 0, n_codes, rc) if len(rc) and rc.min() < 0 else rc
        shared.append((lc, rc, n_codes + 1))
    lkey = np.zeros(len(left[0]), dtype=np.int64)
    rkey = np.zeros(len(right[0]), dtype=np.int64)
    span = 1
    for lc, rc, n_codes in shared[1:]:
        if span * n_codes >= 2**62:
            return Join(*_merge_rows(left, right))
        lkey = lkey * n_codes + lc
        rkey = rkey * n_codes + rc
        span *= n_codes
    group_left, group_right, n_groups = shared[0]
    left_rows, right_rows = _native.rec_left_join(group_left, lkey, group_right, rkey, n_groups)
    return Join(left_rows, right_rows, first_codes, n_first)


def _merge_rows(left: Sequence[pd.Series], right: Sequence[pd.Series]) -> Tuple[np.ndarray, np.ndarray]:
    names = [s.name for s in left]
    lpos, rpos = "__left_row__", "__right_row__"
    while lpos in names or rpos in names:
        lpos, rpos = lpos + "_", rpos + "_"
    lframe = pd.DataFrame({name: s.reset_index(drop=True) for name, s in zip(names, left)})
    rframe = pd.DataFrame({name: s.reset_index(drop=True) for name, s in zip(names, right)})
    lframe[lpos] = np.arange(len(lframe), dtype=np.int64)
    rframe[rpos] = np.arange(len(rframe), dtype=np.int64)
    merged = lframe.merge(rframe, on=names, how="left")
    left_rows = merged[lpos].to_numpy(dtype=np.int64)
    right_rows = merged[rpos].to_numpy(dtype=np.float64, na_value=np.nan)
    right_rows = np.where(np.isnan(right_rows), -1, right_rows).astype(np.int64)
    return left_rows, right_rows


def take_or_nan(values: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """values[rows] with NaN where rows is -1 (a left-join row without a match)."""
    missing = rows < 0
    if values.ndim == 1:
        out = np.full(len(rows), np.nan)
    else:
        dtype = values.dtype if values.dtype.kind in "fO" else np.float64
        out = np.full((len(rows),) + values.shape[1:], np.nan, dtype=dtype)
    if len(values):
        out[~missing] = values[rows[~missing]]
    return out


@dataclass
class TopK:
    """Each user's first k rows: positions into the scored rows, grouped user after user."""

    rows: np.ndarray
    offsets: np.ndarray
    position: np.ndarray  # k + 1 - ascending first-occurrence rank; NaN for a missing score
    n_groups: int

    @property
    def sizes(self) -> np.ndarray:
        return np.diff(self.offsets)

    @property
    def group(self) -> np.ndarray:
        return np.repeat(np.arange(self.n_groups, dtype=np.int64), self.sizes)


def top_k(codes: np.ndarray, n_groups: int, scores: np.ndarray, k: int) -> TopK:
    rows, offsets, position = _native.rec_group_top_k(
        np.ascontiguousarray(codes, dtype=np.int64), n_groups, np.ascontiguousarray(scores, dtype=np.float64), k
    )
    return TopK(rows, offsets, position, n_groups)


def group_sum(values: np.ndarray, group: np.ndarray, n_groups: int) -> np.ndarray:
    """Per-group sums skipping NaN (a group without numbers sums to 0)."""
    return np.bincount(group, weights=np.where(np.isnan(values), 0.0, values), minlength=n_groups)


def group_mean(values: np.ndarray, group: np.ndarray, n_groups: int) -> Tuple[np.ndarray, np.ndarray]:
    """Per-group means skipping NaN, and the number of values each mean has (0: NaN mean)."""
    present = ~np.isnan(values)
    counts = np.bincount(group[present], minlength=n_groups)
    sums = np.bincount(group[present], weights=values[present], minlength=n_groups)
    with np.errstate(divide="ignore", invalid="ignore"):
        return sums / counts, counts


def nan_mean(values: np.ndarray) -> float:
    """Mean skipping NaN; NaN when nothing is left."""
    values = values[~np.isnan(values)]
    return float(values.mean()) if len(values) else float("nan")


def group_row_sums(matrix: np.ndarray, group: np.ndarray, n_groups: int) -> np.ndarray:
    """Per-group column sums of a matrix whose rows are grouped (group non-decreasing), skipping NaN."""
    out = np.zeros((n_groups, matrix.shape[1]))
    offsets = contiguous_offsets(group, n_groups)
    filled = np.diff(offsets) > 0
    if filled.any() and matrix.shape[1]:
        clean = np.where(np.isnan(matrix), 0.0, matrix)
        out[filled] = np.add.reduceat(clean, offsets[:-1][filled], axis=0)
    return out


def contiguous_offsets(group: np.ndarray, n_groups: int) -> np.ndarray:
    """CSR bounds of a non-decreasing group array."""
    offsets = np.zeros(n_groups + 1, dtype=np.int64)
    np.cumsum(np.bincount(group, minlength=n_groups), out=offsets[1:])
    return offsets


def key_columns(frames: List[pd.DataFrame], columns: Sequence) -> None:
    """The join keys must be columns of every frame (the frame library's missing-key error)."""
    for frame in frames:
        for column in columns:
            if column not in frame.columns:
                raise KeyError(column)
