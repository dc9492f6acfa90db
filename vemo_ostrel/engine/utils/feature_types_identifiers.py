"""Whether a column's values are identifiers (integer ids, UUIDs, SHA digests) or dates.

Each test takes one sized collection (list, tuple, pandas Series, 1-D NumPy array) and answers
true or false. Element checks run as C-level maps of builtins and compiled patterns, never as
a Python loop over the values.
"""
from __future__ import annotations

import re
from collections.abc import Callable
from datetime import date
from itertools import compress, repeat
from typing import Any
from uuid import UUID

import numpy as np
import pandas as pd
from dateutil.parser import ParserError
from dateutil.parser import parse as datetime_parse

INTEGER_DTYPES = ("int16", "int32", "int64")
SHA_512_PATTERN = "[0-9a-f]{128}"
SHA_256_PATTERN = "[0-9a-f]{64}"
# the usual written forms of a UUID, all of which the standard UUID type reads
_UUID_FORM = re.compile(
    r"(?:urn:)?(?:uuid:)?\{?[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?"
    r"[0-9a-fA-F]{12}\}?"
)

Test = Callable[[Any], bool]


def _distinct_count(iterable: Any) -> int:
    """The size of ``set(iterable)``, hashed in bulk for plain numeric NumPy data."""
    values = iterable
    if isinstance(iterable, pd.Series) and isinstance(iterable.dtype, np.dtype):
        values = iterable.to_numpy()
    if isinstance(values, np.ndarray) and values.ndim == 1:
        if values.dtype.kind in "iub":
            return len(pd.unique(values))
        if values.dtype.kind == "f":
            # each NaN is its own element of a set, being unequal to every other value
            missing = np.isnan(values)
            return len(pd.unique(values[~missing])) + int(missing.sum())
    return len(set(iterable))


def check_all_elements_unique(func: Test) -> Test:
    def wrapper(iterable):
        if _distinct_count(iterable) != len(iterable):
            return False
        return func(iterable)

    return wrapper


def check_collection_not_null(func: Test) -> Test:
    def wrapper(iterable):
        if len(iterable) == 0:
            return False
        return func(iterable)

    return wrapper


@check_collection_not_null
@check_all_elements_unique
def is_integer_id(iterable) -> bool:
    if isinstance(iterable, (pd.Series, np.ndarray)) and iterable.dtype in INTEGER_DTYPES:
        return True
    return all(map(isinstance, iterable, repeat(int)))


def _parses_as_uuid(text: str) -> bool:
    try:
        UUID(text)
    except Exception:
        return False
    return True


@check_collection_not_null
@check_all_elements_unique
def is_uuid(iterable) -> bool:
    values = list(iterable)
    is_text = np.fromiter(map(isinstance, values, repeat(str)), dtype=bool, count=len(values))
    if not all(map(isinstance, compress(values, ~is_text), repeat(UUID))):
        return False
    texts = list(compress(values, is_text))
    plain = np.fromiter(map(bool, map(_UUID_FORM.fullmatch, texts)), dtype=bool, count=len(texts))
    # the UUID type reads more than the usual forms (signs, underscores, a 0x prefix): what the
    # pattern misses is asked of the type itself
    return all(map(_parses_as_uuid, compress(texts, ~plain)))


def _pattern_match(iterable, re_pattern: re.Pattern) -> bool:
    return all(map(re_pattern.match, iterable))


@check_collection_not_null
@check_all_elements_unique
def is_sha_512(iterable) -> bool:
    return _pattern_match(iterable, re.compile(SHA_512_PATTERN))


@check_collection_not_null
@check_all_elements_unique
def is_sha_256(iterable) -> bool:
    return _pattern_match(iterable, re.compile(SHA_256_PATTERN))


def is_id(iterable) -> bool:
    return (
        is_integer_id(iterable) or is_uuid(iterable) or is_sha_512(iterable) or is_sha_256(iterable)
    )


def _is_date_dtype(dtype: np.dtype) -> bool:
    # NumPy reads an unknown class such as ``date`` as its generic object type
    return bool(np.issubdtype(dtype, np.datetime64) or np.issubdtype(dtype, np.object_))


@check_collection_not_null
def is_datetime(iterable) -> bool:
    if isinstance(iterable, np.ndarray):
        return _is_date_dtype(iterable.dtype)
    if isinstance(iterable, pd.Series):
        return _is_date_dtype(iterable.to_numpy().dtype)
    values = list(iterable)
    is_text = list(map(isinstance, values, repeat(str)))
    first_other = is_text.index(False) if False in is_text else len(values)
    # a repeated text parses as it did the first time
    for text in dict.fromkeys(values[:first_other]):
        try:
            datetime_parse(text)
        except (ParserError, OverflowError):
            return False
    return first_other == len(values)
