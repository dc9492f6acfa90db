"""Row hashing behind every dataset checksum, index labels of histogram bins, and a JSON encoder.

The frame hash is the sum modulo 2**128 of the MD5 of each row's text (``str()`` of each value,
joined by "|"). The C++ kernel renders the values itself where it can do so exactly and hashes
rows in parallel; anything else goes through the row-wise pandas reference, which defines the value.
"""
from __future__ import annotations

import hashlib
from json import JSONEncoder
from typing import Any

import numpy as np
import pandas as pd
from pandas import DataFrame, Series
from pandas.api.types import is_extension_array_dtype
from pandas.core.dtypes.cast import find_common_type

from vemo_ostrel import _native

MASK_128 = (1 << 128) - 1

_INT64, _UINT64, _FLOAT64, _BOOL, _TIMESTAMP, _TEXT = range(6)
_TICKS_PER_SECOND = {"s": 1, "ms": 1_000, "us": 1_000_000, "ns": 1_000_000_000}
# str(Timestamp) pads the year to four digits; outside these years the kernel's text would differ
_MIN_YEAR, _MAX_YEAR = 1, 9999


def hash_columns(row: Series) -> int:
    """MD5 of the row text, read as one big-endian 128-bit number."""
    text = "|".join(str(value) for value in row.to_list())
    # surrogatepass: a lone surrogate (text decoded with surrogateescape) still has bytes to hash
    return int(hashlib.md5(text.encode("utf-8", "surrogatepass")).hexdigest(), 16)


def _hash_pandas_df_reference(df: DataFrame) -> int:
    if len(df) == 0:
        return 0
    return int(df.apply(hash_columns, axis=1).sum()) & MASK_128


def _timestamp_spec(values: np.ndarray):
    unit, step = np.datetime_data(values.dtype)
    if unit not in _TICKS_PER_SECOND or step != 1:
        return None
    ticks = values.view(np.int64)
    present = ticks[ticks != np.iinfo(np.int64).min]
    if len(present) and unit != "ns":
        years = values[values == values].astype("datetime64[Y]").astype(np.int64) + 1970
        if years.min() < _MIN_YEAR or years.max() > _MAX_YEAR:
            return None
    return (_TIMESTAMP, np.ascontiguousarray(ticks), _TICKS_PER_SECOND[unit])


def _column_spec(values: np.ndarray, as_object: bool):
    """The kernel's view of one column, or None where only the reference renders it exactly."""
    kind = values.dtype.kind
    if kind == "b":
        return (_BOOL, np.ascontiguousarray(values), 0)
    if kind == "i":
        return (_INT64, np.ascontiguousarray(values, dtype=np.int64), 0)
    if kind == "u":
        return (_UINT64, np.ascontiguousarray(values, dtype=np.uint64), 0)
    if kind == "f":
        return (_FLOAT64, np.ascontiguousarray(values, dtype=np.float64), 0)
    if kind == "M":
        return _timestamp_spec(values)
    if kind == "O":
        return (_TEXT, values.tolist(), 0)
    if kind == "m" and as_object:
        # an object frame holds Timedelta boxes; their str() is used as is
        return (_TEXT, list(pd.array(values).astype(object)), 0)
    return None


def _native_columns(df: DataFrame, positions=None, numpy_scalars: bool = False):
    """Kernel specs of the columns at ``positions`` (all by default), each converted as a
    row-wise apply converts it, or None where only pandas renders the values exactly.

    ``numpy_scalars``: the values are read as NumPy scalars (``row[name]``), whose text
    differs from Python's for narrow floats.
    """
    dtypes = list(df.dtypes)
    if any(is_extension_array_dtype(dt) for dt in dtypes):
        return None
    # a row-wise apply sees each row converted to the frame's common type
    common = find_common_type(dtypes) if dtypes else np.dtype(object)
    if is_extension_array_dtype(common):
        return None
    common = np.dtype(common)
    if numpy_scalars and common.kind == "f" and common.itemsize < 8:
        return None
    as_object = common.kind == "O"
    specs = []
    for position in range(df.shape[1]) if positions is None else positions:
        values = df.iloc[:, position].to_numpy()
        if not as_object:
            converted = values.astype(common, copy=False)
            if common.kind == "M" and not np.array_equal(converted.astype(values.dtype), values, equal_nan=True):
                return None  # instants the common unit cannot hold: pandas refuses them, NumPy wraps around
            values = converted
        spec = _column_spec(values, as_object)
        if spec is None:
            return None
        specs.append(spec)
    return specs


def record_id_texts(table: DataFrame, id_names) -> "list[str] | None":
    """"name=value|name=value" per row, values as a row-wise apply hands them over; None
    where the kernel cannot render them exactly (the caller falls back to pandas)."""
    positions = []
    for name in id_names:
        position = table.columns.get_loc(name)
        if not isinstance(position, int):
            return None  # a repeated column label
        positions.append(position)
    specs = _native_columns(table, positions, numpy_scalars=True)
    if specs is None:
        return None
    names = ["{}".format(name) for name in id_names]
    return _native.format_record_ids(specs, names, len(table), np.arange(len(table), dtype=np.int64))


def hash_pandas_df(df: DataFrame) -> int:
    """Order-free 128-bit hash of a frame's rows; 0 for a frame without rows."""
    if len(df) == 0:
        return 0
    specs = _native_columns(df)
    if specs is None:
        return _hash_pandas_df_reference(df)
    high, low = _native.hash_frame_rows(specs, len(df))
    return (high << 64) | low


def str_index(index: Any, use_int_bins: bool) -> str:
    """Label text of a histogram bin: an interval's centre or left bound, else str()."""
    if isinstance(index, pd.Interval):
        if use_int_bins:
            return str(round(index.left + (index.right - index.left) / 2))
        return str(round(index.left, 2))
    return str(index)


class PdEncoder(JSONEncoder):
    """JSON encoder that writes pandas timestamps, and NaT, as text."""

    def default(self, o):
        if isinstance(o, (pd.Timestamp, type(pd.NaT))):
            return str(o)
        return super().default(o)
