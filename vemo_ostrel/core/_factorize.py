"""pandas.factorize for the category codes the C++ kernels read, safe for any text, and a faster
road for object columns that repeat the same objects.

pandas factorizes an all-text column through a table keyed by each value's UTF-8 as a C string.
Text decoded with surrogateescape (a file in another encoding read as UTF-8) has no UTF-8: every
such value falls on one key, or on a stale one. A NUL character ends the C string: "a" and "a\x00b"
fall on one key. Either way distinct values share a code. Such columns are factorized by their
"surrogatepass" UTF-8 bytes instead, which keep every value apart and order as the text does.
"""
from numbers import Real
from typing import Any, Iterable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel import _native

_CHUNK = 1 << 16


def _needs_bytes(values: np.ndarray) -> bool:
    """Whether the values are all text, some of it with a lone surrogate or a NUL."""
    found = False
    for start in range(0, len(values), _CHUNK):  # chunks bound the joined copy
        try:
            text = "".join(values[start : start + _CHUNK])
        except TypeError:  # not all text: pandas compares the values as objects
            return False
        if not found and not text.isascii():
            try:
                text.encode("utf-8")
            except UnicodeEncodeError:
                found = True
        found = found or "\x00" in text
    return found


def factorize(values, **kwargs) -> Tuple[np.ndarray, Any]:
    """``pandas.factorize(values, **kwargs)``, with distinct texts kept apart whatever they hold."""
    dtype = getattr(values, "dtype", np.dtype(object))  # a list is read as objects
    if not (isinstance(dtype, np.dtype) and dtype.kind in "OU"):
        return pd.factorize(values, **kwargs)
    objects = np.asarray(values, dtype=object)
    if not _needs_bytes(objects):
        return pd.factorize(values, **kwargs)
    text = pd.Series(objects)
    codes, keys = pd.factorize(text.str.encode("utf-8", "surrogatepass").to_numpy(dtype=object), **kwargs)
    uniques = pd.Series(keys, dtype=object).str.decode("utf-8", "surrogatepass").to_numpy(dtype=object)
    if isinstance(values, (pd.Series, pd.Index)):
        uniques = pd.Index(uniques, dtype=object)
    return codes, uniques


class _Addresses:
    """The element pointers of a contiguous object array, seen as 64-bit integers; the objects
    themselves are not read."""

    def __init__(self, values: np.ndarray):
        self.values = values  # kept alive as long as the view of its pointers
        self.__array_interface__ = {
            "shape": values.shape, "typestr": "<i8", "data": (values.__array_interface__["data"][0], True), "version": 3,
        }


def _object_firsts(values: np.ndarray) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """The code of each element's object in a contiguous 1-D object array (its pointer, coded without
    the GIL) and the mask of each object's first occurrence; None when most objects are distinct
    (nothing to gain over reading every value)."""
    pointer_codes, n_objects = _native.category_codes_i64(np.asarray(_Addresses(values)))
    if n_objects * 2 > len(values):
        return None
    before = np.empty_like(pointer_codes)
    before[:1] = -1
    np.maximum.accumulate(pointer_codes[:-1], out=before[1:])
    return pointer_codes, pointer_codes > before


def unique_objects(values: np.ndarray) -> np.ndarray:
    """pd.unique(values) of a 1-D object array: the same values in the same (first-occurrence) order,
    with pandas hashing only the first of each object."""
    values = np.ascontiguousarray(values, dtype=object)
    firsts = _object_firsts(values)
    return pd.unique(values if firsts is None else values[firsts[1]])


def factorize_objects(values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """pd.factorize(values) of a 1-D object array. Columns usually repeat the same few objects
    (parsers and categories share them), so the pointers are coded first, without the GIL, and only
    the first of each object is hashed by pandas."""
    values = np.ascontiguousarray(values)
    firsts = _object_firsts(values)
    if firsts is None:
        return factorize(values)
    pointer_codes, first = firsts
    codes, uniques = factorize(values[first])  # each object where it first occurs
    return codes[pointer_codes], uniques


def _mixed_order(value: Any) -> Tuple[Any, ...]:
    if isinstance(value, Real):
        return (0, "", value)
    return (1, type(value).__name__, value)


def sorted_values(values: Iterable) -> List[Any]:
    """The values ascending. Values without a common order (text beside numbers) are ordered numbers
    first, then by their type's name, then by value (by repr where a type's values do not order)."""
    values = list(values)
    try:
        return sorted(values)
    except TypeError:
        try:
            return sorted(values, key=_mixed_order)
        except TypeError:
            return sorted(values, key=lambda value: _mixed_order(value)[:2] + (repr(value),))
