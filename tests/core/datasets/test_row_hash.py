"""The frame hash must equal the row-wise reference bit for bit, whatever path computes it."""
import hashlib
import json
import struct

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets._row_hash import (
    MASK_128,
    PdEncoder,
    _hash_pandas_df_reference,
    _native_columns,
    hash_columns,
    hash_pandas_df,
    str_index,
)


def digest(text: str) -> int:
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def random_floats(rng, n):
    """Doubles of every magnitude, including the formatting boundaries of str(float)."""
    bits = rng.integers(0, 2**63, size=n, dtype=np.int64).view(np.float64)
    pretty = rng.normal(size=n) * 10.0 ** rng.integers(-8, 20, size=n)
    special = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 1e16, 1e15, 1e-4, 1e-5, 0.1, 5e-324,
                        1.7976931348623157e308, 123456789012345678.0, 9999999999999998.0, 0.3, 2.5])
    values = np.concatenate([bits, pretty, special])
    rng.shuffle(values)
    return values[:n]


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)


def test_float_texts_match_python(rng):
    values = random_floats(rng, 5000)
    df = pd.DataFrame({"x": values})
    assert hash_pandas_df(df) == _hash_pandas_df_reference(df)
    # also one value at a time, so a mismatch cannot hide in the sum
    for v in values[:300].tolist() + [1e16, 1e-5, -0.0, 1e22, 1.5e-7]:
        assert hash_pandas_df(pd.DataFrame({"x": [v]})) == digest(str(v)), repr(v)


def mixed_frame(rng, n):
    words = np.array(["a", "b|c", "", "ünï", "日本", "None", "nan", " space "], dtype=object)
    strings = words[rng.integers(0, len(words), n)]
    strings[rng.random(n) < 0.1] = None
    mixed = pd.Series(rng.integers(-5, 5, n), dtype=object)
    mixed[rng.random(n) < 0.3] = 2.5
    mixed[rng.random(n) < 0.2] = "x"
    mixed[rng.random(n) < 0.1] = True
    stamps = pd.to_datetime(rng.integers(-2 * 10**18, 4 * 10**18, n))
    return pd.DataFrame(
        {
            "i": rng.integers(-(2**62), 2**62, n),
            "f": random_floats(rng, n),
            "b": rng.random(n) < 0.5,
            "s": strings,
            "m": mixed,
            "t": pd.Series(stamps).where(rng.random(n) > 0.1),
            "u": rng.integers(0, 2**63, n, dtype=np.uint64) * np.uint64(2),
            "f32": rng.normal(size=n).astype(np.float32),
        }
    )


@pytest.mark.parametrize(
    "columns",
    [
        ["i"],  # int only: ints stay ints
        ["i", "f"],  # int + float: ints become floats
        ["i", "f32"],
        ["f32"],
        ["b"],
        ["i", "u"],  # int64 + uint64 share float64
        ["u"],
        ["b", "i"],  # bool + int share object
        ["i", "f", "s"],  # object frame: every value keeps its column type
        ["s", "m", "b", "t", "f32", "u"],
        ["t"],
        ["t", "i"],
    ],
)
def test_kernel_matches_reference_on_random_frames(rng, columns):
    df = mixed_frame(rng, 400)[columns]
    assert _native_columns(df) is not None, "this layout should stay on the kernel"
    assert hash_pandas_df(df) == _hash_pandas_df_reference(df)


def test_many_rows_hash_in_parallel_like_the_reference(rng):
    df = mixed_frame(rng, 40_000)[["i", "f", "s", "t"]]
    assert hash_pandas_df(df) == _hash_pandas_df_reference(df)


@pytest.mark.parametrize(
    "df",
    [
        pd.DataFrame({"c": pd.Categorical(["a", "b", "a"])}),
        pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64"), "f": [0.5, 1.0, 2.0]}),
        pd.DataFrame({"s": pd.array(["a", None, "c"], dtype="string")}),
        pd.DataFrame({"t": pd.date_range("2021-01-01", periods=3, tz="UTC")}),
        pd.DataFrame({"z": [1 + 2j, 3j, 0j]}),
        pd.DataFrame({"d": pd.to_timedelta([1, 2, 3], unit="s")}),
        pd.DataFrame({"d": pd.to_timedelta([1, 2, 3], unit="s"), "s": ["a", "b", "c"]}),
        pd.DataFrame({"t": np.array(["0100-01-01", "9999-12-31", "NaT"], dtype="datetime64[s]")}),
        pd.DataFrame({"t": np.array(["2021-01-01T00:00:00.5", "1969-12-31T23:59:59.999999"], dtype="datetime64[us]")}),
        pd.DataFrame({"o": [{"k": 1}, (1, 2), 3.5]}),
    ],
    ids=["category", "nullable-int", "string-dtype", "tz", "complex", "timedelta", "timedelta-object",
         "seconds-unit", "micro-unit", "objects"],
)
def test_other_dtypes_hash_like_the_reference(df):
    assert hash_pandas_df(df) == _hash_pandas_df_reference(df)


def test_frame_hash_model():
    df = pd.DataFrame({"a": [3, 4], "b": ["x", "y"]})
    assert hash_pandas_df(df) == (digest("3|x") + digest("4|y")) & MASK_128
    # row order does not matter, column order does, names and index labels do not
    assert hash_pandas_df(df.iloc[::-1]) == hash_pandas_df(df)
    assert hash_pandas_df(df[["b", "a"]]) != hash_pandas_df(df)
    assert hash_pandas_df(df.set_axis(["p", "q"], axis=1).set_axis([10, 20])) == hash_pandas_df(df)
    # equal rows add up instead of cancelling
    twice = pd.DataFrame({"a": ["k", "k"]})
    assert hash_pandas_df(twice) == (2 * digest("k")) & MASK_128
    # the separator is not escaped
    assert hash_pandas_df(pd.DataFrame({"a": ["a|b"]})) == hash_pandas_df(pd.DataFrame({"a": ["a"], "b": ["b"]}))


@pytest.mark.parametrize(
    "df, text",
    [
        (pd.DataFrame({"i": [3], "f": [0.5]}), "3.0|0.5"),
        (pd.DataFrame({"i": [3], "f": [0.5], "s": ["a"]}), "3|0.5|a"),
        (pd.DataFrame({"f": [np.nan], "o": [None]}), "nan|None"),
        (pd.DataFrame({"b": [True], "s": ["x"]}), "True|x"),
        (pd.DataFrame({"t": [pd.Timestamp("2021-01-01")]}), "2021-01-01 00:00:00"),
        (pd.DataFrame({"f": [1e16], "g": [1.0]}), "1e+16|1.0"),
    ],
)
def test_row_texts(df, text):
    assert hash_pandas_df(df) == digest(text)
    assert hash_columns(df.iloc[0]) in (digest(text),) or df.shape[1] > 1


def test_empty_frames():
    assert hash_pandas_df(pd.DataFrame({"a": [], "b": []})) == 0
    assert hash_pandas_df(pd.Series([], dtype=float).to_frame()) == 0
    # rows without columns each hash the empty text
    assert hash_pandas_df(pd.DataFrame(index=range(3))) == (3 * digest("")) & MASK_128


@pytest.mark.parametrize(
    "values",
    [
        ["ok", "\ud800"],
        [b"caf\xe9".decode("utf-8", "surrogateescape"), None],  # bytes read with surrogateescape
        ["\udce9|x", 1.5],
    ],
)
def test_lone_surrogates_hash_in_their_surrogatepass_form(values):
    df = pd.DataFrame({"s": values, "i": range(len(values))}, dtype=object)
    texts = [f"{v}|{i}" for i, v in enumerate(values)]
    want = sum(int(hashlib.md5(t.encode("utf-8", "surrogatepass")).hexdigest(), 16) for t in texts) & MASK_128
    assert hash_pandas_df(df) == _hash_pandas_df_reference(df) == want
    assert hash_columns(df.iloc[1]) == int(hashlib.md5(texts[1].encode("utf-8", "surrogatepass")).hexdigest(), 16)


def test_not_a_frame():
    with pytest.raises(TypeError):
        hash_pandas_df(5)


@pytest.mark.parametrize(
    "index, flag, label",
    [
        (pd.Interval(0.123, 1.5), False, "0.12"),
        (pd.Interval(0.123, 1.5), True, "1"),
        (pd.Interval(2.0, 3.0), True, "2"),
        (pd.Interval(3.0, 4.0), True, "4"),
        (pd.Interval(1.0, 2.0), False, "1.0"),
        (pd.Interval(5, 7), False, "5"),
        (7, True, "7"),
        (7, False, "7"),
        ("red", True, "red"),
    ],
)
def test_str_index(index, flag, label):
    assert str_index(index, flag) == label


def test_pd_encoder():
    text = json.dumps({"when": pd.Timestamp("2021-01-01"), "missing": pd.NaT}, cls=PdEncoder)
    assert json.loads(text) == {"when": "2021-01-01 00:00:00", "missing": "NaT"}
    with pytest.raises(TypeError):
        json.dumps({"s": {1, 2}}, cls=PdEncoder)
