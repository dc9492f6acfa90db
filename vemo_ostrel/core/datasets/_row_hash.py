"""Row hashing behind every dataset checksum, index labels of histogram bins, and a JSON encoder.

The frame hash is the sum modulo 2**128 of the MD5 of each row's text (``str()`` of each value,
joined by "|"). The C++ kernel renders the values itself where it can do so exactly and hashes
rows in parallel; anything else goes through the row-wise pandas reference, which defines the value.
"""
from __future__ import annotations

import hashlib
import os
from concurrent.futures import ThreadPoolExecutor
from json import JSONEncoder
from typing import Any

import numpy as np
import pandas as pd
from pandas import DataFrame, Series
from pandas.api.types import is_extension_array_dtype
from pandas.core.dtypes.cast import find_common_type

from vemo_ostrel import _native
from vemo_ostrel.core.utils import column_blocks

MASK_128 = (1 << 128) - 1

_HASH_THREADS = os.cpu_count() or 1
# Rows per thread below which the kernel keeps a run to one thread, and the cells of a
# piece of a wide run worth a thread of its own.
_KERNEL_CHUNK_ROWS = 8192
_PIECE_CELLS = 1 << 18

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


def _timestamp_spec(values):
    values = np.asarray(values)  # a date block of a frame is a pandas array, whose years cannot be taken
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


def _block_rows(df: DataFrame) -> dict:
    """Column position -> (its block's 2-D values, its row in them): columns read without a
    frame lookup each, which wide frames cannot afford."""
    rows = {}
    for positions, values in column_blocks(df):
        for row, position in enumerate(positions):
            rows[position] = (values, row)
    return rows


def _instants_fit(df: DataFrame, common: np.dtype, positions) -> bool:
    """Whether the date columns at ``positions`` (all by default) keep their instants in ``common``."""
    for position in range(df.shape[1]) if positions is None else positions:
        values = df.iloc[:, position].to_numpy()
        if values.dtype != common and not np.array_equal(values.astype(common).astype(values.dtype), values,
                                                         equal_nan=True):
            return False
    return True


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
    if common.kind == "M" and not _instants_fit(df, common, positions):
        return None  # instants the common unit cannot hold: pandas refuses them, NumPy wraps them around
    rows = _block_rows(df)
    converted = {}
    specs = []
    for position in range(df.shape[1]) if positions is None else positions:
        block, row = rows[position]
        if positions is None:
            # Whole blocks at once: one conversion, and rows laid out contiguously.
            whole = converted.get(id(block))
            if whole is None:
                whole = converted[id(block)] = _kernel_block(block, common, as_object)
            values = whole[row]
        else:
            values = block[row] if as_object else block[row].astype(common, copy=False)
        spec = _column_spec(values, as_object)
        if spec is None:
            return None
        specs.append(spec)
    return specs


def _kernel_block(block: np.ndarray, common: np.dtype, as_object: bool) -> np.ndarray:
    values = block if as_object else block.astype(common, copy=False)
    return values if values.dtype.kind == "O" else np.ascontiguousarray(values)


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
    return hash_row_runs(df, [len(df)])[0]


def hash_row_runs(df: DataFrame, lengths) -> "list[int]":
    """``hash_pandas_df`` of each run of consecutive rows of ``df``, the runs' lengths given
    in row order: the columns are prepared once and every row is hashed once."""
    specs = _native_columns(df) if len(df) else None
    hashes, start = [], 0
    for length in lengths:
        if length == 0:
            hashes.append(0)
        elif specs is None:
            hashes.append(_hash_pandas_df_reference(df.iloc[start : start + length]))
        else:
            hashes.append(_hash_rows(specs, start, length))
        start += length
    return hashes


def _hash_rows(specs, start: int, length: int) -> int:
    """Kernel hash of ``length`` rows from ``start``. The kernel spreads only long runs
    over its threads; a run of few rows but many cells (wide data) is cut into pieces
    hashed side by side (the kernel lets the GIL go) and added up, a sum over rows."""
    pieces = min(_HASH_THREADS, -(-length * max(len(specs), 1) // _PIECE_CELLS))
    if pieces < 2 or length >= _KERNEL_CHUNK_ROWS * _HASH_THREADS:
        return _hash_piece(specs, start, length, 0)
    bounds = np.linspace(start, start + length, pieces + 1).astype(np.int64).tolist()
    with ThreadPoolExecutor(pieces) as pool:
        parts = pool.map(lambda lo, hi: _hash_piece(specs, lo, hi - lo, 1), bounds[:-1], bounds[1:])
        return sum(parts) & MASK_128


def _hash_piece(specs, start: int, length: int, n_threads: int) -> int:
    piece = [(kind, values[start : start + length], ticks) for kind, values, ticks in specs]
    high, low = _native.hash_frame_rows(piece, length, n_threads)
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
