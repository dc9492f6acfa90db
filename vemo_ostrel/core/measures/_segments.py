"""Segments (masks or row positions) in the compressed form the batch kernels read."""
from typing import Sequence, Tuple, Union

import numpy as np

Masks = Union[np.ndarray, Sequence]

EMPTY = np.zeros(0, dtype=np.int64)


def segment_rows(masks: Masks, n_rows: int) -> Tuple[np.ndarray, np.ndarray]:
    """(indptr, rows): the rows of segment s are rows[indptr[s]:indptr[s + 1]].

    `masks` is a 2-D boolean array with one row per segment, or a sequence whose items are
    boolean masks of length `n_rows` or arrays of row positions (kept in the order given).
    """
    if isinstance(masks, np.ndarray) and masks.ndim == 2:
        if masks.dtype != np.bool_:
            raise TypeError("a 2-D masks array must be boolean")
        if masks.shape[1] != n_rows:
            raise ValueError(f"masks have {masks.shape[1]} columns for {n_rows} rows")
        counts = masks.sum(axis=1)
        rows = np.nonzero(masks)[1]
    else:
        parts = []
        for mask in masks:
            mask = np.asarray(mask)
            if mask.ndim != 1:
                raise ValueError("each mask must be one-dimensional")
            if mask.dtype == np.bool_:
                if len(mask) != n_rows:
                    raise ValueError(f"a mask of length {len(mask)} for {n_rows} rows")
                parts.append(np.flatnonzero(mask))
            elif mask.dtype.kind in "iu" or len(mask) == 0:
                parts.append(mask.astype(np.int64, copy=False))
            else:
                raise TypeError("masks must be boolean or integer row positions")
        counts = np.array([len(p) for p in parts], dtype=np.int64)
        rows = np.concatenate(parts) if parts else EMPTY
    indptr = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts, out=indptr[1:])
    return indptr, np.ascontiguousarray(rows, dtype=np.int64)
