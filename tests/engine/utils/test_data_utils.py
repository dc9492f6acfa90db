import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.utils.data_utils import guess_num_cat_col, unique_cols_for_dataframe


def _frame(labels):
    return pd.DataFrame([range(len(labels))], columns=pd.Index(labels, dtype=object))


@pytest.mark.parametrize(
    "labels, expected",
    [
        (["a", "b", "a", "a"], ["a_0", "b", "a_1", "a_2"]),
        (["x", "x"], ["x_0", "x_1"]),
        (["x"] * 12, [f"x_{i}" for i in range(12)]),
        (["p", "q"], ["p", "q"]),
        ([0, 1, 2], ["0", "1", "2"]),
        (["a", "a", "a_1"], ["a_0", "a_1", "a_1"]),
        ([1, "1"], ["1", "1"]),
        ([("a", 1), ("a", 1), ("b", 2)], ["('a', 1)_0", "('a', 1)_1", "('b', 2)"]),
        ([], []),
    ],
    ids=["repeats", "pair", "twelve", "plain", "integers", "suffix collision", "int and text",
         "tuples", "none"],
)
def test_unique_cols_for_dataframe(labels, expected):
    frame = _frame(labels) if labels else pd.DataFrame()
    before = frame.columns.to_list()
    assert unique_cols_for_dataframe(frame) == expected
    assert frame.columns.to_list() == before


def test_unique_cols_of_a_multi_level_index():
    frame = pd.DataFrame([[1, 2, 3]], columns=pd.MultiIndex.from_tuples([("a", 1), ("a", 2), ("a", 1)]))
    assert unique_cols_for_dataframe(frame) == ["('a', 1)_0", "('a', 2)", "('a', 1)_1"]


def _sorted(pair):
    return sorted(pair[0], key=str), sorted(pair[1], key=str)


def test_guess_on_a_frame():
    rows = 2000
    frame = pd.DataFrame({
        "const": np.zeros(rows, dtype="int64"),
        "many": np.arange(rows, dtype="int64") % 1000,
        "small_int": (np.arange(rows) % 1000).astype("int8"),
        "text": [f"t{i % 1000}" for i in range(rows)],
        "ratio": np.linspace(0, 1, rows, dtype="float32"),
        "flag": np.zeros(rows, dtype=bool),
    })
    assert _sorted(guess_num_cat_col(frame)) == (["const", "flag"], ["many", "ratio"])


def test_guess_share_is_strict_at_a_thousand_rows():
    frame = pd.DataFrame({"one": np.ones(1000), "nan": np.full(1000, np.nan)})
    assert _sorted(guess_num_cat_col(frame)) == ([], ["nan", "one"])
    frame = pd.DataFrame({"one": np.ones(1001)})
    assert _sorted(guess_num_cat_col(frame)) == (["one"], [])


def test_guess_on_an_array():
    rows = 3000
    data = np.column_stack([np.full(rows, 2.5), np.arange(rows, dtype="float64")])
    assert _sorted(guess_num_cat_col(data, ["p", "q"])) == (["p"], ["q"])
    text = np.array([["a", str(i)] for i in range(rows)], dtype=object)
    assert _sorted(guess_num_cat_col(text, ["p", "q"])) == (["p"], [])


def test_guess_with_repeated_frame_labels_reads_each_column():
    frame = pd.DataFrame(np.column_stack([np.zeros(2000), np.arange(2000.0)]), columns=["a", "a"])
    assert _sorted(guess_num_cat_col(frame)) == (["a"], [])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: guess_num_cat_col(np.zeros((5, 2))), ValueError, "No name columns specified."),
        (lambda: guess_num_cat_col(pd.DataFrame({"a": []})), ZeroDivisionError, None),
        (lambda: guess_num_cat_col(np.zeros((0, 2)), ["a", "b"]), ZeroDivisionError, None),
        (lambda: guess_num_cat_col(np.zeros((2000, 2)), ["a"]), IndexError, None),
    ],
    ids=["array without names", "frame without rows", "array without rows", "too few names"],
)
def test_guess_failures(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message:
        assert str(raised.value) == message


@pytest.mark.parametrize("data", [None, [[1, 2]], "text"])
def test_guess_on_other_data_finds_nothing(data):
    assert guess_num_cat_col(data) == ([], [])
    assert guess_num_cat_col() == ([], [])


def test_guess_numeric_array_with_short_names_lists_the_names():
    assert _sorted(guess_num_cat_col(np.arange(20.0).reshape(10, 2), ["a"])) == ([], ["a"])
