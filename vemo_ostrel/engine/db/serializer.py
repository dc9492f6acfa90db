"""JSON text of the values the engine store writes into its JSON columns.

The library store's writer (NumPy scalars, dataclasses, non-finite floats as "nan"/"inf"/"-inf"),
with sets and frozensets written as sorted lists: built-in test results carry tags, features and
segments as sets.
"""

import json
from typing import Any

from vemo_ostrel.core.db.serializer import NumpyJsonEncoder
from vemo_ostrel.core.db.serializer import substitute_named_floats as _substitute_in_copy

__all__ = ["NumpyJsonEncoder", "json_serializer", "substitute_named_floats"]


def _set_order(item: Any):
    # Mixed element types have no common order: group them by type name, then by value or text.
    return (type(item).__name__, item if isinstance(item, (int, float, str, bytes)) else repr(item))


def _sets_as_lists(obj: Any) -> Any:
    if isinstance(obj, (set, frozenset)):
        try:
            items = sorted(obj)
        except TypeError:
            items = sorted(obj, key=_set_order)
        return [_sets_as_lists(item) for item in items]
    if isinstance(obj, (list, tuple)):
        return [_sets_as_lists(item) for item in obj]
    if isinstance(obj, dict):
        return {key: _sets_as_lists(value) for key, value in obj.items()}
    return obj


def substitute_named_floats(obj: Any) -> Any:
    """A deep copy of `obj` with nan/inf as text and every set as a sorted list."""
    return _substitute_in_copy(_sets_as_lists(obj))


def json_serializer(obj: Any) -> str:
    return json.dumps(substitute_named_floats(obj), cls=NumpyJsonEncoder, allow_nan=False)
