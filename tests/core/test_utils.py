import os
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

import vemo_ostrel.core.utils as core_utils
from vemo_ostrel.core.utils import (
    _get_sample_data_path,
    abscorrcoef,
    flag_biased_groups,
    guess_cont_cat_col,
    load_obj,
    load_sample,
    safecorrcoef,
    save_obj,
    split_dataset,
)


def _sets(result):
    cat, cont = result
    assert isinstance(cat, np.ndarray) and isinstance(cont, np.ndarray)
    assert cat.dtype.kind == "U" and cont.dtype.kind == "U"
    return set(cat.tolist()), set(cont.tolist())


# ----------------------------------------------------------------------------- column guessing


@pytest.mark.parametrize("rows, expected_cat", [(2000, set()), (2001, {"flag"})])
def test_guess_few_values_ratio_is_strict(rows, expected_cat):
    frame = pd.DataFrame({"flag": np.arange(rows) % 2})
    assert _sets(guess_cont_cat_col(frame, ["flag"])) == (expected_cat, {"flag"} - expected_cat)


def test_guess_frame_by_element_type():
    frame = pd.DataFrame(
        {
            "i64": np.arange(10, dtype=np.int64),
            "f32": np.arange(10, dtype=np.float32),
            "flag": [True, False] * 5,
            "text": list("abcdefghij"),
            "i8": np.arange(10, dtype=np.int8),
        }
    )
    assert _sets(guess_cont_cat_col(frame, list(frame.columns))) == ({"flag", "text", "i8"}, {"i64", "f32"})


def test_guess_frame_continuous_side_comes_from_names():
    frame = pd.DataFrame({"x": np.linspace(0, 1, 20), "y": ["t"] * 20})
    assert _sets(guess_cont_cat_col(data=frame, names_col=["x", "z"])) == ({"y"}, {"x", "z"})
    numbered = pd.DataFrame({0: ["a", "b"], 1: [0.5, 1.5]})
    assert _sets(guess_cont_cat_col(numbered, [0, 1])) == ({"0"}, {"1"})


def test_guess_array():
    rng = np.random.default_rng(0)
    array = np.column_stack([rng.integers(0, 3, 5000).astype(float), rng.normal(size=5000)])
    assert _sets(guess_cont_cat_col(array, ["a", "b"])) == ({"a"}, {"b"})
    text = np.array([["a", "b"], ["c", "d"]])
    assert _sets(guess_cont_cat_col(text, ["a", "b"])) == ({"a", "b"}, set())


def test_guess_empty_results_are_arrays_and_other_data_is_continuous():
    cat, cont = guess_cont_cat_col([[1, 2]], ["a", "b"])
    assert cat.shape == (0,) and cat.dtype.kind == "U"
    assert set(cont.tolist()) == {"a", "b"}


def test_guess_failures():
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(pd.DataFrame({"a": []}), ["a"])
    with pytest.raises(TypeError):
        guess_cont_cat_col(pd.DataFrame({"a": [1.0]}))


def _rule(frame: pd.DataFrame, names) -> tuple:
    """The rule written out plainly: every distinct value counted, then the type."""
    numeric = ("int16", "int32", "int64", "float16", "float32", "float64")
    categorical = {
        label
        for position, label in enumerate(frame.columns)
        if len(frame.iloc[:, position].unique()) / len(frame) < 0.001
        or not any(frame.iloc[:, position].dtype == name for name in numeric)
    }
    return {str(label) for label in categorical}, {str(label) for label in set(names) - categorical}


def _varied_frame(rows: int, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    few = rng.integers(0, 3, rows)
    mostly_missing = rng.normal(size=rows)
    mostly_missing[rng.random(rows) < 0.97] = np.nan
    columns = {
        "f64": rng.normal(size=rows),
        "f64 few": np.where(few == 0, -0.0, few).astype(np.float64),
        "f64 nan-heavy": mostly_missing,
        "f32 inf": np.where(few == 1, np.inf, rng.normal(size=rows)).astype(np.float32),
        "f16": rng.normal(size=rows).astype(np.float16),
        "i16 few": few.astype(np.int16),
        "i32": rng.integers(0, 10**6, rows).astype(np.int32),
        "i64 ties": rng.integers(0, max(rows // 600, 1), rows),
        "i8": rng.integers(0, 100, rows).astype(np.int8),
        "u32": rng.integers(0, 10**6, rows).astype(np.uint32),
        "flag": few == 1,
        "text": np.array(["a", "b", None], dtype=object)[few],
        "when": pd.to_datetime("2021-01-01") + pd.to_timedelta(rng.integers(0, 10**6, rows), unit="s"),
        "kind": pd.Categorical(np.array(["x", "y", "z"])[few]),
        "nullable": pd.array(rng.integers(0, 10**6, rows), dtype="Int64"),
    }
    frame = pd.DataFrame(columns)
    # A second block of floats: the kernel is handed each block at once.
    frame["f64 late"] = rng.integers(0, 3, rows).astype(np.float64)
    return frame


@pytest.mark.parametrize("rows", [1, 2, 999, 1000, 1001, 2999, 3001, 20_000])
def test_guess_frame_decides_as_the_plain_rule(rows):
    frame = _varied_frame(rows, seed=rows)
    names = list(frame.columns)
    assert _sets(guess_cont_cat_col(frame, names)) == _rule(frame, names)
    # integer labels, as a frame made from an array has
    numbered = frame.set_axis(range(frame.shape[1]), axis=1)
    assert _sets(guess_cont_cat_col(numbered, list(numbered.columns))) == _rule(numbered, numbered.columns)


@pytest.mark.parametrize("dtype", [np.int16, np.int64, np.float32, np.float64])
@pytest.mark.parametrize("order", ["C", "F"])
def test_guess_numeric_array_decides_as_numpy_unique(dtype, order):
    rng = np.random.default_rng(3)
    array = np.asarray(np.column_stack([rng.integers(0, k, 3001) for k in (2, 3, 4, 3001)]), dtype=dtype, order=order)
    if array.dtype.kind == "f":
        array[::7, 0] = np.nan
    names = ["a", "b", "c", "d"]
    few = {name for position, name in enumerate(names) if len(np.unique(array[:, position])) / 3001 < 0.001}
    assert _sets(guess_cont_cat_col(array, names)) == (few, set(names) - few)


@given(st.integers(min_value=1, max_value=10**15))
def test_distinct_limit_is_the_first_count_not_below_the_ratio(n_rows):
    limit = core_utils._distinct_limit(n_rows)
    assert limit / n_rows >= core_utils.FEW_VALUES_RATIO
    assert limit == 0 or (limit - 1) / n_rows < core_utils.FEW_VALUES_RATIO


# ----------------------------------------------------------------------------- splitting


def _check_disjoint(parts, n, cover_all=True):
    flat = [p for part in parts for p in part]
    assert len(flat) == len(set(flat))
    assert all(isinstance(p, int) for p in flat)
    if cover_all:
        assert sorted(flat) == list(range(n))


def test_split_shares_and_sizes():
    training, validation, test = split_dataset(np.zeros((10, 2)), (0.6, 0.2, 0.2), 3)
    assert (len(training), len(validation), len(test)) == (6, 2, 2)
    _check_disjoint((training, validation, test), 10)


def test_split_validation_zero_holds_last_row():
    training, validation, test = split_dataset(np.zeros(20), [0.7, 0, 0.3], 1)
    assert validation == (19,)
    assert sorted(training + test) == list(range(19))


def test_split_validation_one_takes_everything():
    assert split_dataset(pd.DataFrame({"a": range(5)}), [0.0, 1.0, 0.5], 2) == ((), (0, 1, 2, 3, 4), ())


def test_split_without_test_part():
    training, validation, test = split_dataset(np.zeros(10), (0.8, 0.2, 0.0), 4)
    assert test == () and len(validation) == 2
    _check_disjoint((training, validation, test), 10)


def test_split_is_deterministic_and_ignores_training_share():
    frame = pd.DataFrame({"a": range(50)})
    first = split_dataset(frame, (0.6, 0.2, 0.2), 11)
    assert split_dataset(frame, (0.1, 0.2, 0.2), 11) == first
    assert split_dataset(np.zeros(50), (0.6, 0.2, 0.2), 11) == first


def test_split_errors():
    with pytest.raises(IndexError):
        split_dataset(np.zeros(10), [0.5, 0.5], 0)
    with pytest.raises(ValueError):
        split_dataset(np.zeros(10), [1.0, 0, 0], 0)


# ----------------------------------------------------------------------------- correlation


@pytest.mark.parametrize(
    "x, y",
    [([1, 1, 1], [1, 2, 3]), ([1, 2, 3], [5, 5, 5]), ([], []), ([1, np.nan, 3], [1, 2, 3])],
)
def test_degenerate_correlation_is_zero(x, y):
    assert safecorrcoef(x, y) == 0.0 and abscorrcoef(x, y) == 0.0


def test_correlation_sign():
    assert safecorrcoef([1, 2, 3], [3, 2, 1]) == pytest.approx(-1.0)
    assert abscorrcoef(np.array([1, 2, 3]), pd.Series([3, 2, 1])) == pytest.approx(1.0)


# ----------------------------------------------------------------------------- biased groups


@pytest.mark.parametrize(
    "groups, cutoff, expected",
    [
        ({f"g{i}": float(i) for i in range(10)}, 0.4, ["g9", "g8", "g7", "g6"]),
        ({"a": 3.0, "b": 2.0, "c": 1.0}, 0.4, ["a"]),
        ({"a": 3.0, "b": 2.0}, 0.0, []),
        ({"a": 3.0, "b": -1.0, "c": 0.0, "d": 2.0}, 1.0, ["a", "d"]),
        ({"a": -3.0, "b": 0.0}, 1.0, []),
        ({"a": 5.0, "b": 5.0, "c": 1.0}, 0.4, ["a"]),
        ({"n": float("nan"), "a": 1.0, "b": 2.0}, 0.5, ["b"]),
        ({f"g{i}": i - 7.0 for i in range(10)}, 0.4, ["g9", "g8"]),
    ],
)
def test_flag_biased_groups(groups, cutoff, expected):
    before = dict(groups)
    assert flag_biased_groups(groups, cutoff) == expected
    assert list(groups) == list(before)


def test_flag_biased_groups_rejects_untestable_values():
    with pytest.raises(TypeError):
        flag_biased_groups({"a": "high"}, 1.0)


# ----------------------------------------------------------------------------- sample data location and loading


def test_sample_data_path_is_inside_core():
    core_folder = Path(core_utils.__file__).parent
    assert _get_sample_data_path() == core_folder / "sample_data"
    assert _get_sample_data_path("db/migrations") == core_folder / "db" / "migrations"


@pytest.fixture
def sample_folder(tmp_path, monkeypatch):
    folder = tmp_path / "sample_data"
    folder.mkdir()
    monkeypatch.setattr(core_utils, "_get_sample_data_path", lambda folder_name="sample_data": folder)
    return folder


def test_pickle_wins_over_csv(sample_folder):
    pd.DataFrame({"a": [1]}).to_csv(sample_folder / "x.csv", index=False)
    with open(sample_folder / "x.pkl", "wb") as handle:
        pickle.dump({"kind": "pickled"}, handle)
    assert load_sample("x") == {"kind": "pickled"}


def test_load_by_base_name_or_full_name(sample_folder):
    pd.DataFrame({"a": [1, 2], "b": ["u", "v"]}).to_csv(sample_folder / "t.csv", index=False)
    by_base = load_sample("t")
    pd.testing.assert_frame_equal(by_base, pd.DataFrame({"a": [1, 2], "b": ["u", "v"]}))
    pd.testing.assert_frame_equal(load_sample("t.csv"), by_base)
    pd.DataFrame({"c": [3]}).to_csv(sample_folder / "t.csv.csv", index=False)
    assert list(load_sample("t.csv").columns) == ["c"]


@pytest.mark.parametrize("name", ["nothing", "nothing.csv", "nothing.pkl"])
def test_missing_sample_is_file_not_found(sample_folder, name):
    with pytest.raises(FileNotFoundError):
        load_sample(name)


def test_sample_names_cannot_leave_the_folder(sample_folder):
    outside = sample_folder.parent / "secret.csv"
    pd.DataFrame({"a": [1]}).to_csv(outside, index=False)
    with open(sample_folder.parent / "evil.pkl", "wb") as handle:
        pickle.dump("evil", handle)
    os.symlink(outside, sample_folder / "link.csv")
    for name in ["../secret", "../secret.csv", "../evil", str(outside), str(outside)[:-4], "link.csv", "sub/../../secret"]:
        with pytest.raises(ValueError):
            load_sample(name)
    # The base name does not find the link's target either.
    with pytest.raises(FileNotFoundError):
        load_sample("link")


def test_sample_with_other_extension_is_refused(sample_folder):
    (sample_folder / "notes.txt").write_text("hello")
    with pytest.raises(ValueError):
        load_sample("notes.txt")


# ----------------------------------------------------------------------------- object persistence


def test_save_and_load_object_round_trip(tmp_path):
    directory = str(tmp_path) + os.sep
    save_obj({"v": 1}, "model", directory)
    save_obj({"v": 2}, "model", directory)
    assert (tmp_path / "model.pkl").is_file()
    assert load_obj("model", tmp_path) == {"v": 2}
    with open(tmp_path / "model.pkl", "rb") as handle:
        assert handle.read(2) == b"\x80\x04"  # protocol 4


def test_persistence_path_kinds_and_missing_files(tmp_path):
    with pytest.raises(TypeError):
        save_obj(1, "x", tmp_path)
    with pytest.raises(TypeError):
        load_obj("x", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        load_obj("absent", tmp_path)
    with pytest.raises(FileNotFoundError):
        save_obj(1, "x", str(tmp_path / "no_such_dir") + os.sep)
