import datetime
import hashlib
import re
import uuid

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vemo_ostrel.engine.utils import feature_types_identifiers as fti
from vemo_ostrel.engine.utils.feature_types_identifiers import (
    _pattern_match,
    is_datetime,
    is_id,
    is_integer_id,
    is_sha_256,
    is_sha_512,
    is_uuid,
)

SHA512 = [hashlib.sha512(str(i).encode()).hexdigest() for i in range(3)]
SHA256 = [hashlib.sha256(str(i).encode()).hexdigest() for i in range(3)]
UUIDS = [str(uuid.UUID(int=i * 7919 + 1)) for i in range(3)]
GUARDED = [is_integer_id, is_uuid, is_sha_512, is_sha_256, is_id, is_datetime]


@pytest.mark.parametrize("test", GUARDED, ids=lambda t: t.__qualname__)
@pytest.mark.parametrize("empty", [[], (), pd.Series([], dtype=object), np.array([])], ids=type)
def test_empty_collections_answer_false(test, empty):
    assert test(empty) is False


def test_pattern_match_alone_accepts_empty():
    assert _pattern_match([], re.compile("x")) is True


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1, 2, 3], True),
        ([1, 2, 2], False),
        ([True, False], True),
        ([1, True], False),
        ([1.0, 2.0], False),
        (["1", "2"], False),
        (pd.Series([5, 9, 1], dtype="int64"), True),
        (pd.Series([5, 9, 5], dtype="int64"), False),
        (pd.Series([5.0, 9.0], dtype="float64"), False),
        (np.array([3, 4], dtype="int16"), True),
        (np.array([3, 4], dtype="int8"), False),
        (np.array([3, 4], dtype="uint32"), False),
        (np.array([3, 4], dtype=object), True),
        (np.array([1.0, np.nan, np.nan]), False),
    ],
)
def test_is_integer_id(values, expected):
    assert is_integer_id(values) is expected


@pytest.mark.parametrize(
    "values, expected",
    [
        (UUIDS, True),
        ([u.upper() for u in UUIDS], True),
        ([hashlib.md5(str(i).encode()).hexdigest() for i in range(3)], True),
        (["{" + u + "}" for u in UUIDS], True),
        (["urn:uuid:" + u for u in UUIDS], True),
        ([uuid.UUID(u) for u in UUIDS], True),
        ([uuid.UUID(UUIDS[0]), UUIDS[1]], True),
        (["0x" + "a" * 30, "b" * 32], True),  # the hexadecimal reading accepts a 0x prefix
        (["a_" + "b" * 30, "c" * 32], True),  # and underscores between digits
        ([UUIDS[0], "zz" + UUIDS[1][2:]], False),
        ([UUIDS[0], 5], False),
        ([UUIDS[0], UUIDS[0]], False),
        ([UUIDS[0], UUIDS[1][:-1]], False),
        (pd.Series(UUIDS), True),
        (np.array(UUIDS), True),
        (["free text", "more text"], False),
    ],
)
def test_is_uuid(values, expected):
    assert is_uuid(values) is expected


def _uuid_reference(values):
    def one(value):
        if isinstance(value, uuid.UUID):
            return True
        if not isinstance(value, str):
            return False
        try:
            uuid.UUID(value)
        except Exception:
            return False
        return True

    return all(one(value) for value in values)


@given(st.lists(st.one_of(
    st.text(alphabet="0123456789abcdefABCDEF-{}_x+ urn:id", min_size=28, max_size=44),
    st.uuids(), st.uuids().map(str), st.integers(),
), unique_by=lambda v: (type(v), v), min_size=1, max_size=6))
def test_is_uuid_agrees_with_the_standard_uuid_type(values):
    if len(set(values)) == len(values):
        assert is_uuid(values) is _uuid_reference(values)


@pytest.mark.parametrize(
    "values, sha512, sha256",
    [
        (SHA512, True, True),
        (SHA256, False, True),
        ([h + "-tail" for h in SHA256], False, True),
        ([h.upper() for h in SHA256], False, False),
        ([h[:63] for h in SHA256], False, False),
        ([SHA256[0], SHA256[0]], False, False),
        (pd.Series(SHA512), True, True),
    ],
)
def test_sha_patterns(values, sha512, sha256):
    assert is_sha_512(values) is sha512
    assert is_sha_256(values) is sha256


def test_pattern_match_stops_at_the_first_miss_and_refuses_non_text():
    pattern = re.compile("[0-9a-f]{64}")
    assert _pattern_match(["nope", 3], pattern) is False
    with pytest.raises(TypeError):
        _pattern_match([SHA256[0], 3], pattern)
    with pytest.raises(TypeError):
        _pattern_match([SHA256[0], b"ab"], pattern)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([4, 8, 15], True),
        (UUIDS, True),
        (SHA512, True),
        (SHA256, True),
        ([4, 8, 8], False),
        (["red", "green"], False),
        (["2021-01-05", "2021-02-07"], False),
    ],
)
def test_is_id(values, expected):
    assert is_id(values) is expected


@pytest.mark.parametrize("values", [[1.5, 2.5], [datetime.date(2021, 1, 1), datetime.date(2021, 1, 2)]])
def test_is_id_reaches_the_pattern_test_on_non_text(values):
    with pytest.raises(TypeError):
        is_id(values)


@pytest.mark.parametrize(
    "values, expected",
    [
        (np.array(["2021-01-05", "2021-02-07"], dtype="datetime64[ns]"), True),
        (pd.Series(pd.to_datetime(["2021-01-05", "2021-01-05"])), True),
        (np.array(["not a date", 3], dtype=object), True),
        (pd.Series(["not a date"]), True),
        (pd.Series([1, 2]), False),
        (np.array([1.0, 2.0]), False),
        (["2021-01-05", "2021-02-07"], True),
        (("2021-01-05", "2021-01-05"), True),
        (["2021-01-05", "not a date"], False),
        (["2021-01-05", "99999999999999999999"], False),
        ([datetime.date(2021, 1, 5)], False),
        (["2021-01-05", datetime.date(2021, 1, 5)], False),
    ],
)
def test_is_datetime(values, expected):
    assert is_datetime(values) is expected


def test_unsized_or_unhashable_collections_fail_in_the_guards():
    with pytest.raises(TypeError):
        is_integer_id(x for x in [1, 2])
    with pytest.raises(TypeError):
        is_uuid([[1], [2]])


@given(
    hnp.arrays(
        st.sampled_from([np.int64, np.int8, np.uint16, np.bool_, np.float64, np.float32]),
        st.integers(0, 30),
    ),
    st.booleans(),
)
def test_distinct_count_agrees_with_a_set(values, as_series):
    data = pd.Series(values) if as_series else values
    assert fti._distinct_count(data) == len(set(data))


@pytest.mark.parametrize(
    "data",
    [
        np.array([np.nan, np.nan, 1.0, -0.0, 0.0, np.inf, np.inf]),
        pd.Series([np.nan, np.nan, 2.0]),
        np.array([], dtype=float),
        np.array([7]),
        np.array([True, False, True]),
    ],
    ids=["nan and zeros", "series nan", "empty", "one", "bool"],
)
def test_distinct_count_edge_values(data):
    assert fti._distinct_count(data) == len(set(data))


@given(st.from_regex(fti._UUID_FORM, fullmatch=True))
def test_every_usual_uuid_form_is_read_by_the_uuid_type(text):
    uuid.UUID(text)
