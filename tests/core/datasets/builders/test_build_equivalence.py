"""Building a dataset the fast way gives what the old way gave: the same parts, types, roles and
checksums. The old way is the benchmark's reference, benchmarks/_reference_build.py."""
import importlib.util
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets._row_hash import _hash_pandas_df_reference, hash_pandas_df, hash_row_runs
from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
from vemo_ostrel.core.datasets.pandas import SimplePandasDataset
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import cut_rows

_REFERENCE = Path(__file__).resolve().parents[4] / "benchmarks" / "_reference_build.py"


@pytest.fixture(scope="module")
def reference_dataset():
    spec = importlib.util.spec_from_file_location("_reference_build", _REFERENCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.reference_dataset


def varied(rows: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    few = rng.integers(0, 3, rows)
    mostly_missing = rng.normal(size=rows)
    mostly_missing[rng.random(rows) < 0.95] = np.nan
    frame = pd.DataFrame(
        {
            "x": rng.normal(size=rows),
            "nan_heavy": mostly_missing,
            "count": rng.integers(0, 4, rows),
            "flag": few == 1,
            "when": pd.to_datetime("2020-05-01") + pd.to_timedelta(rng.integers(0, 10**7, rows), unit="s"),
            "kind": pd.Categorical(np.array(["lo", "mid", "hi"])[few]),
            "maybe": np.array(["p", None, "q"], dtype=object)[few],
            "text_numbers": np.array(["1", "2.5", "7"], dtype=object)[few],
            "small": rng.integers(0, 100, rows).astype(np.int8),
        }
    )
    frame["late_float"] = rng.normal(size=rows)  # a second block of floats
    frame["y"] = rng.normal(size=rows)
    return frame


def numbered(rows: int, cols: int, seed: int = 1) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, cols)))
    frame[cols] = rng.integers(0, 2, rows)
    return frame


def mixed_blocks(rows: int, seed: int = 2) -> pd.DataFrame:
    # columns added one by one: one block each, in no order of type
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=rows)})
    for j in range(12):
        frame[f"c{j}"] = rng.integers(0, 10**6, rows) if j % 3 else rng.normal(size=rows)
    frame.insert(3, "s", np.array(["u", "v"], dtype=object)[rng.integers(0, 2, rows)])
    frame["label"] = np.array(["no", "yes"], dtype=object)[rng.integers(0, 2, rows)]
    return frame


CASES = {
    "varied": (lambda: varied(3001), {}),
    "varied, no category": (
        lambda: varied(2000, seed=9).drop(columns="kind").assign(lag=lambda f: pd.to_timedelta(f["count"], unit="h")),
        {},
    ),
    "varied, roles given": (
        lambda: varied(500, seed=3),
        dict(label="x", prediction="nan_heavy", cat_col=["kind", "count"], id_col=["small"],
             date_col=["when"], train_valid_test_splits=(0.6, 0.2, 0.2)),
    ),  # fmt: skip
    "varied, continuous given": (lambda: varied(400, seed=4), dict(cont_col=["x", "count"], date_col=[])),
    "dates parsed from text": (
        lambda: varied(300, seed=5).assign(when=lambda f: f["when"].dt.strftime("%Y-%m-%d")),
        dict(date_col=["when"], convert_date_cols=True),
    ),
    "integer labels": (lambda: numbered(2500, 6), {}),
    "wide": (lambda: numbered(300, 1200, seed=6), dict(train_valid_test_splits=(0.5, 0.3, 0.2))),
    "blocks in no order, long": (lambda: mixed_blocks(40_000), dict(train_valid_test_splits=(0.7, 0.2, 0.1))),
    "one row of validation": (lambda: varied(50, seed=7), dict(train_valid_test_splits=(0.9, 0.0, 0.1))),
}


def assert_same(got, want):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    else:
        pd.testing.assert_series_equal(got, want)


@pytest.mark.parametrize("case", sorted(CASES))
def test_fast_build_equals_the_old_build(case, reference_dataset):
    make, arguments = CASES[case]
    frame = make()
    untouched = frame.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # pandas' notice about empty parts, both ways
        old = reference_dataset(frame, **arguments)
        new = SimpleDatasetBuilder.dataset(frame, **arguments)
    pd.testing.assert_frame_equal(frame, untouched)

    assert new.checksum == old.checksum and new.overall_checksum == old.overall_checksum
    for kind in ("x", "y", "prediction"):
        for split in ("train", "valid", "test"):
            assert_same(getattr(new, f"_{kind}_{split}"), getattr(old, f"_{kind}_{split}"))
    for table in ("_all_features", "_all_target", "_all_prediction", "_all_data", "_all_training",
                  "_all_validation", "_all_testing"):  # fmt: skip
        assert_same(getattr(new, table), getattr(old, table))
    assert list(new.categorical_features) == list(old.categorical_features)
    assert list(new.continuous_features) == list(old.continuous_features)
    assert list(new.id_feature_names) == list(old.id_feature_names)
    assert list(new.date_feature_names) == list(old.date_feature_names)
    assert new.all_feature_names == old.all_feature_names and new.target_name == old.target_name
    assert new.target_categorical == old.target_categorical


def test_mixed_types_are_refused_alike(reference_dataset):
    frame = varied(20).assign(mixed=[1, "a"] * 10)
    with pytest.raises(ValueError) as old:
        reference_dataset(frame)
    with pytest.raises(ValueError) as new:
        SimpleDatasetBuilder.dataset(frame)
    assert str(new.value) == str(old.value)


def test_dataset_holds_its_parts_apart_from_the_callers_frames():
    x_train = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6]}, index=[7, 8, 9])
    y_train = pd.Series([0, 1, 0], name="t", index=[7, 8, 9])
    # only one part with rows: the stack is made of it alone
    ds = SimplePandasDataset(x_train=x_train, y_train=y_train, feature_names=["a", "b"], continuous_features=["a", "b"])
    x_train.iloc[0, 0], y_train.iloc[0] = 99.0, 5
    assert ds._x_train["a"].tolist() == [1.0, 2.0, 3.0] and ds.all_features["a"].tolist() == [1.0, 2.0, 3.0]
    assert ds.target.tolist() == [0, 1, 0] and list(ds._x_train.index) == [0, 1, 2]


def test_parts_of_other_types_are_held_as_given():
    x_train = pd.DataFrame({"a": [1.0, 2.0], "b": [3, 4]})
    x_valid = pd.DataFrame({"a": [5], "b": [6.5]})  # a is int here, b float: the stack takes float for both
    x_test = pd.DataFrame(np.empty((0, 2), dtype=object), columns=["a", "b"])
    ds = SimplePandasDataset(x_train=x_train, y_train=pd.Series([0, 1]), x_valid=x_valid, y_valid=pd.Series([1]),
                             x_test=x_test, feature_names=["a", "b"], continuous_features=["a", "b"])  # fmt: skip
    assert list(ds.all_features.dtypes) == [np.float64, np.float64]
    pd.testing.assert_frame_equal(ds._x_train, x_train)
    pd.testing.assert_frame_equal(ds._x_valid, x_valid)
    pd.testing.assert_frame_equal(ds._x_test, x_test)
    assert ds.checksum["x_valid"] == format(hash_pandas_df(x_valid), "x")
    assert ds.checksum["x_train"] == format(hash_pandas_df(x_train), "x")


@pytest.mark.parametrize(
    "make",
    [
        lambda: numbered(400, 1400, seed=8),  # wide: runs cut into pieces hashed side by side
        lambda: mixed_blocks(3000),
        lambda: varied(200),  # a category column: the pandas reference hashes
    ],
)
def test_hash_of_row_runs_is_each_runs_own_hash(make):
    frame = make()
    lengths = [len(frame) // 2, 0, len(frame) // 3, len(frame) - len(frame) // 2 - len(frame) // 3]
    starts = np.cumsum([0] + lengths[:-1])
    # the row-wise pandas definition of the hash, run by run
    expected = [_hash_pandas_df_reference(frame.iloc[start : start + n]) for start, n in zip(starts, lengths)]
    assert hash_row_runs(frame, lengths) == expected
    assert sum(expected) % (1 << 128) == hash_pandas_df(frame)


@pytest.mark.parametrize("order", [(0, 1, 2), (1, 0, 2), (0, 2, 1)])
@pytest.mark.parametrize("drop_last_row", [False, True])
def test_parts_cut_from_one_frame_stack_as_copies_would(order, drop_last_row):
    whole = varied(30, seed=11).drop(columns=["kind"])
    frame = whole.iloc[:-1] if drop_last_row else whole
    lengths = [12, 0, len(frame) - 12]
    pieces = cut_rows(frame, lengths)
    copies = [frame.iloc[sum(lengths[:i]) : sum(lengths[: i + 1])].copy() for i in range(3)]
    roles = dict(feature_names=list(frame.columns), continuous_features=list(frame.columns))
    cut = SimplePandasDataset(x_train=pieces[order[0]], x_valid=pieces[order[1]], x_test=pieces[order[2]], **roles)
    copied = SimplePandasDataset(x_train=copies[order[0]], x_valid=copies[order[1]], x_test=copies[order[2]], **roles)
    assert cut.checksum == copied.checksum
    pd.testing.assert_frame_equal(cut.all_features, copied.all_features)
    for part in ("_x_train", "_x_valid", "_x_test"):
        pd.testing.assert_frame_equal(getattr(cut, part), getattr(copied, part))
