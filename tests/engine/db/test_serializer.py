import dataclasses
import json
import math

import numpy as np
import pytest

from vemo_ostrel.engine.db.serializer import json_serializer, substitute_named_floats

nan, inf = float("nan"), float("inf")


@dataclasses.dataclass
class Pair:
    a: object
    b: object


@pytest.mark.parametrize(
    "value, text",
    [
        (12, "12"),
        (nan, '"nan"'),
        ([1, 2, 3, nan, -inf, inf], '[1, 2, 3, "nan", "-inf", "inf"]'),
        ([1, 2, 3, [nan, nan, 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
        ({1: "a", 2: nan, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
        ((1, 2, 3, nan), '[1, 2, 3, "nan"]'),
        ([np.float64("nan"), np.int64(7), np.float32(1.5)], '["nan", 7, 1.5]'),
        (Pair(a=1, b="x"), '{"a": 1, "b": "x"}'),
        (Pair(a=np.int32(3), b=[np.float16(0.5)]), '{"a": 3, "b": [0.5]}'),
        ("é", '"\\u00e9"'),
        # sets are written sorted, with the floats inside them walked
        ({"segment", "feature", "age"}, '["age", "feature", "segment"]'),
        (frozenset({3, 1, 2}), "[1, 2, 3]"),
        ({"tags": {"b", "a"}, "nested": [frozenset({(2, nan), (1, 0.5)})]},
         '{"tags": ["a", "b"], "nested": [[[1, 0.5], [2, "nan"]]]}'),
        ({1, "a", None}, '[null, 1, "a"]'),
    ],
)
def test_written_forms(value, text):
    assert json_serializer(value) == text
    json.loads(json_serializer(value))  # strict JSON: no NaN/Infinity tokens


@pytest.mark.parametrize(
    "value, error",
    [
        (np.float32("nan"), ValueError),  # escapes the walk, reaches the writer
        (Pair(a=nan, b=1), ValueError),
        (np.bool_(True), TypeError),
        ({(1, 2): "tuple key"}, TypeError),
        (object(), TypeError),
    ],
)
def test_refused_values(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_caller_value_is_left_unchanged():
    value = {"a": [1, nan, {"b": (inf,)}], "s": {2, 1}}
    walked = substitute_named_floats(value)
    assert walked == {"a": [1, "nan", {"b": ["inf"]}], "s": [1, 2]}
    assert math.isnan(value["a"][1]) and value["a"][2]["b"] == (inf,) and value["s"] == {1, 2}
