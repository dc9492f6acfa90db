import copy
import json
import math
from collections import namedtuple
from dataclasses import dataclass

import numpy as np
import pytest

from vemo_ostrel.core.db.serializer import json_serializer, substitute_named_floats

Pair = namedtuple("Pair", "a b")


@dataclass
class Point:
    a: object
    b: object


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "value, text",
    [
        (12, "12"),
        (NAN, '"nan"'),
        (None, "null"),
        ([1, 2, 3, NAN, -INF, INF], '[1, 2, 3, "nan", "-inf", "inf"]'),
        ([1, 2, 3, [NAN, NAN, 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
        ({1: "a", 2: NAN, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
        ({"results": [1, NAN, NAN, 9]}, '{"results": [1, "nan", "nan", 9]}'),
        ((1, 2, 3, NAN), '[1, 2, 3, "nan"]'),
        (Pair(1, NAN), '[1, "nan"]'),
        (np.int64(5), "5"),
        (np.float64(NAN), '"nan"'),
        (np.float32(1.5), "1.5"),
        (Point(a=np.int32(1), b="x"), '{"a": 1, "b": "x"}'),
        (1.0, "1.0"),
        (1, "1"),
        (1e-5, "1e-05"),
        ("é", '"\\u00e9"'),
        ("nan", '"nan"'),
        ({"x": {"y": (np.float64(INF),)}}, '{"x": {"y": ["inf"]}}'),
    ],
)
def test_writes_standard_json(value, text):
    assert json_serializer(value) == text
    json.loads(text)  # strict JSON: no NaN/Infinity tokens


@pytest.mark.parametrize(
    "value, error",
    [
        (np.float32("nan"), ValueError),  # non-finite that escaped the walk
        (Point(a=NAN, b=1), ValueError),  # dataclass fields are not walked
        (np.array([1, 2]), TypeError),
        (np.bool_(True), TypeError),
        ({1, 2}, TypeError),
        ({(1, 2): 3}, TypeError),
    ],
)
def test_refuses_what_json_cannot_hold(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_leaves_the_callers_value_unchanged():
    value = {"a": [1.0, NAN, {"b": INF}], "c": (NAN,)}
    before = copy.deepcopy(value)
    assert substitute_named_floats(value) == {"a": [1.0, "nan", {"b": "inf"}], "c": ["nan"]}
    json_serializer(value)
    assert math.isnan(value["a"][1]) and value["a"][2]["b"] == INF and isinstance(value["c"], tuple)
    assert value.keys() == before.keys()
