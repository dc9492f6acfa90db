"""Helper code to serialise our data to JSON in the database.

numpy.float -> float
numpy.int -> int
nan -> 'nan'
-inf -> '-inf'
inf -> 'inf'
"""

import copy
import dataclasses
import json
import math
from typing import Any

import numpy as np


class NumpyJsonEncoder(json.JSONEncoder):
    """Extend default JSON behaviour to support numpy values"""

    def default(self, o):
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if dataclasses.is_dataclass(o):
            return o.__dict__
        return super().default(o)


def _walk_object_for_floats(obj):
    """Helper to recursively look through an item for nan, +/-inf"""
    if isinstance(obj, (list, tuple)):
        return [_walk_object_for_floats(item) for item in obj]
    if isinstance(obj, dict):
        return {key: _walk_object_for_floats(value) for key, value in obj.items()}
    if isinstance(obj, float):
        if math.isnan(obj):
            return "nan"
        if math.isinf(obj):
            return "inf" if obj > 0 else "-inf"
    return obj


def substitute_named_floats(obj: Any) -> Any:
    """Strip nan, inf and -inf from the given nested object.

    :return: A copy of the object. Special float values are replaced with their string counterparts.
    """
    return _walk_object_for_floats(copy.deepcopy(obj))


def json_serializer(obj: Any) -> str:
    """Custom serialiser"""
    # PostgreSQL refuses the non-standard NaN/Infinity tokens, so they must never be written.
    return json.dumps(substitute_named_floats(obj), cls=NumpyJsonEncoder, allow_nan=False)
