"""Data profiles, categories and histograms on awkward columns: unnamed targets,
object columns mixing text and numbers, text with missing values, and the
histograms counted column by column against the whole converted frame."""

import decimal
import importlib.util
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.dataprofile import FeatureType
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset


def _load_reference():
    path = Path(__file__).parents[4] / "benchmarks" / "snapshot_profiles.py"
    spec = importlib.util.spec_from_file_location("snapshot_profiles_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.reference_histogram


reference_histogram = _load_reference()


def _by_lists(dataset_class):
    class ByLists(dataset_class):
        # Replacing get_feature_profile sends every group's values to it as a list.
        def get_feature_profile(self, afeature, feature_vals, atype, condition=None):
            return super().get_feature_profile(afeature, feature_vals, atype, condition)

    return ByLists


# ---------------------------------------------------------------- a target or prediction without a name

DATES = pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"])


def _unnamed(kind, mixin_dataset_class, target_categorical, with_prediction):
    frame = pd.DataFrame({"a": [1.0, 2.0, np.nan, 4.0], "d": DATES})
    target = pd.Series([0, 1, 0, 2])  # no name
    prediction = dict(prediction_train=pd.Series([1, 1, 0, 0]), prediction_name="pred") if with_prediction else {}
    if kind == "bias":
        return BiasPandasDataset(
            x_train=frame, y_train=target, protected_train=pd.Series(["m", "f", "f", "m"]),
            col={"features_col": ["a", "d"], "cat_col": [], "cont_col": ["a"]}, date_features=["d"],
            target_categorical=target_categorical, **prediction,
        )
    dataset_class = _by_lists(mixin_dataset_class) if kind == "lists" else mixin_dataset_class
    return dataset_class(
        x_train=frame, y_train=target, feature_names=["a", "d"], continuous_features=["a"], date_features=["d"],
        target_categorical=target_categorical, **prediction,
    )


@pytest.mark.parametrize("kind", ["grouped", "lists", "bias"])
@pytest.mark.parametrize("target_categorical", [True, False])
@pytest.mark.parametrize("with_prediction", [False, True])
def test_profile_and_histogram_of_an_unnamed_target(
    mixin_dataset_class, kind, target_categorical, with_prediction
):
    dataset = _unnamed(kind, mixin_dataset_class, target_categorical, with_prediction)
    profiles = {p.feature: p for p in dataset.generate_data_profile().feature_profiles}
    expected = ["a", "d", "target"] + (["pred"] if with_prediction else []) + (["protected"] if kind == "bias" else [])
    assert list(profiles) == expected
    target = profiles["target"]
    if target_categorical:
        assert (target.type, target.distinct_values) == (FeatureType.Categorical, 3)
        assert np.isnan(target.minimum)
    else:
        assert (target.type, target.minimum, target.maximum) == (FeatureType.Continuous, 0, 2)
    assert profiles["d"].minimum == DATES[0].value
    if with_prediction:
        assert (profiles["pred"].type, profiles["pred"].distinct_values) == (FeatureType.Categorical, 2)

    # The whole frame and the histograms know the columns by the same names.
    assert list(dataset.to_dataframe().columns) == expected
    assert dataset.histogram("target") == [["0", "1", "2"], [2, 1, 1]]
    grouped = dataset.generate_data_profile(group_by="target").feature_profiles
    assert {p.condition for p in grouped if p.feature == "a"} == {'"target" = 0', '"target" = 1', '"target" = 2'}


# ---------------------------------------------------------------- distinct values of mixed object columns


@pytest.mark.parametrize(
    "values, distinct",
    [
        ([1, True, 1.0, 2.5, "2.5"], 4),  # text among numbers: "1", "True", "1.0", "2.5"
        ([1, "1", 1.0], 2),
        ([True, "True", np.nan], 1),
        ([1, True, 1.0, None], 1),  # None keeps the objects: 1 == True == 1.0
        ([1, "1", None], 2),
        ([2.5, decimal.Decimal("2.5"), "x"], 2),
        ([2**70, 1.5, 2**70], 2),  # too large for int64: counted list by list
        ([2**53, 2**53 + 1, 0.5], 2),  # one float array: both integers become 2**53
        ([np.float32(0.5), "0.5", np.int8(3)], 2),
        ([np.datetime64("2020-01-01"), "a", None], 2),
        (["a", "b", None, np.nan], 2),
    ],
)
def test_distinct_values_follow_the_feature_profile(make_training_dataset, values, distinct):
    frame = pd.DataFrame({"m": pd.Series(values, dtype=object)})
    dataset = make_training_dataset(frame, categorical_features=["m"], continuous_features=[])
    whole = dataset.generate_data_profile().feature_profiles[0]
    single = dataset.get_feature_profile("m", list(values), FeatureType.Categorical)
    assert whole.distinct_values == single.distinct_values == distinct


def test_distinct_values_of_categorical_with_text_and_numbers(make_training_dataset):
    frame = pd.DataFrame({"m": pd.Categorical([1, "1", 1, None, 2], categories=[1, "1", 2])})
    dataset = make_training_dataset(frame, categorical_features=["m"], continuous_features=[])
    assert dataset.generate_data_profile().feature_profiles[0].distinct_values == 2  # "1" and "2"


def test_each_group_makes_its_own_array(mixin_dataset_class):
    # a: text among numbers; b: None keeps objects; c: one float array; d: too large for int64
    frame = pd.DataFrame({
        "g": list("aaabbbccdd"),
        "m": pd.Series([1, True, "x", 1, 1.0, None, 2.5, 2, 2**70, 2**70], dtype=object),
    })
    roles = dict(feature_names=["g", "m"], categorical_features=["g", "m"])
    target = pd.Series(range(10), name="t")
    fast = mixin_dataset_class(x_train=frame, y_train=target, target_name="t", **roles)
    slow = _by_lists(mixin_dataset_class)(x_train=frame, y_train=target, target_name="t", **roles)
    counts = [p.distinct_values for p in fast.generate_data_profile("g").feature_profiles if p.feature == "m"]
    assert counts == [3, 1, 2, 1]
    assert counts == [p.distinct_values for p in slow.generate_data_profile("g").feature_profiles if p.feature == "m"]


_MIXED_POOL = [1, 2, True, False, 1.0, 2.5, np.nan, None, "1", "2.5", "True", "x", np.int64(2), np.float32(2.5),
               decimal.Decimal("2.5"), pd.Timestamp("2020-01-01"), 2**64]


@pytest.mark.parametrize("seed", range(6))
def test_grouped_distinct_values_match_value_lists_on_mixed_columns(mixin_dataset_class, seed):
    rng = np.random.default_rng(seed)
    rows = 80
    # Values that text and numbers tell apart differently, and a few others
    pool = [1, True, 2.5, "2.5"] + [_MIXED_POOL[i] for i in rng.choice(len(_MIXED_POOL), 3, replace=False)]
    mixed = np.empty(rows, dtype=object)
    mixed[:] = [pool[i] for i in rng.integers(0, len(pool), rows)]
    frame = pd.DataFrame({"g": rng.integers(0, 12, rows), "m": mixed})
    roles = dict(feature_names=["g", "m"], categorical_features=["g", "m"])
    target = pd.Series(rng.integers(0, 2, rows), name="t")
    fast = mixin_dataset_class(x_train=frame, y_train=target, target_name="t", **roles)
    slow = _by_lists(mixin_dataset_class)(x_train=frame, y_train=target, target_name="t", **roles)
    for group_by in (None, "g"):
        mine = fast.generate_data_profile(group_by).feature_profiles
        reference = slow.generate_data_profile(group_by).feature_profiles
        assert [(p.feature, p.condition, p.distinct_values, p.missing_values) for p in mine] == [
            (p.feature, p.condition, p.distinct_values, p.missing_values) for p in reference
        ]


# ---------------------------------------------------------------- categories with a missing value


@pytest.mark.parametrize(
    "values, categories",
    [
        (["b", None, "a", "b"], ("a", "b", None)),
        (["b", np.nan, "a"], ("a", "b", np.nan)),
        (["b", None, "a", np.nan], ("a", "b", None)),  # one missing category, the first one met
        ([2.0, np.nan, 1.0], (1.0, 2.0, np.nan)),
        (["a", 2.5, 1, None], (1, 2.5, "a", None)),  # no common order: numbers first
        (pd.to_datetime(["2020-01-02", None, "2020-01-01"]), (pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02"), pd.NaT)),
        (pd.array([2, None, 1], dtype="Int64"), (1, 2, pd.NA)),
        ([None, None], (None,)),
    ],
)
def test_categories_keep_one_missing_value_last(make_training_dataset, values, categories):
    dataset = make_training_dataset(pd.DataFrame({"v": values}), categorical_features=["v"], continuous_features=[])
    got = dataset.get_feature_categories("v")
    assert len(got) == len(categories)
    for mine, expected in zip(got, categories):
        assert (mine is expected) or (pd.isna(expected) and pd.isna(mine)) or mine == expected
    assert dataset.all_identical("v") is (len(categories) == 1)


# ---------------------------------------------------------------- histograms against the whole converted frame


def _varied_frame(rng, rows):
    gaps = rng.random(rows) < 0.15
    floats = rng.normal(size=rows)
    floats[gaps] = np.nan
    whole = rng.integers(-3, 4, rows).astype(float)
    whole[gaps] = np.nan
    texts = rng.choice(["u", "v", "w"], rows).astype(object)
    texts[gaps] = None
    mixed = np.empty(rows, dtype=object)
    mixed[:] = [[1, 2.5, "a", None][i] for i in rng.integers(0, 4, rows)]
    return pd.DataFrame({
        "floats": floats,
        "whole": whole,
        "few": rng.choice([0.25, 0.5, 1.75], rows),
        "same": np.full(rows, 7.0),
        "ints": rng.integers(0, 1000, rows),
        "small": rng.integers(0, 5, rows).astype(np.int8),
        "unsigned": rng.integers(0, 40, rows).astype(np.uint64),
        "single": rng.normal(size=rows).astype(np.float32),
        "half": rng.integers(0, 4, rows).astype(np.float16),
        "wide": rng.uniform(-1e9, 1e9, rows),
        "flags": rng.random(rows) < 0.3,
        "when": pd.to_datetime("2021-01-01") + pd.to_timedelta(rng.integers(0, 5, rows), unit="D"),
        "texts": texts,
        "kinds": pd.Categorical(rng.choice(["p", "q"], rows)),
        "nullable": pd.array(np.where(gaps, None, rng.integers(0, 3, rows)), dtype="Int64"),
        "mixed": mixed,
        "numbers": pd.Series(rng.integers(0, 3, rows)).astype(object),
        "distinct": np.arange(rows, dtype=float) * 0.5,
    })


def _roles(frame):
    return dict(feature_names=list(frame.columns), categorical_features=[], continuous_features=list(frame.columns))


# The whole frame's conversion tests NaN for being a whole number.
quiet_conversion = pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")


def _outcome(histogram, dataset, name, bins):
    try:
        return histogram(dataset, name, bins)
    except Exception as error:  # the same failure counts as the same outcome
        return type(error), str(error)


@quiet_conversion
@pytest.mark.parametrize("seed, rows", [(0, 40), (1, 200), (2, 1), (3, 150)])
def test_histograms_equal_those_of_the_whole_converted_frame(mixin_dataset_class, seed, rows):
    rng = np.random.default_rng(seed)
    frame = _varied_frame(rng, rows)
    dataset = mixin_dataset_class(x_train=frame, y_train=pd.Series(rng.integers(0, 2, rows), name="y"),
                                  target_name="y", **_roles(frame))
    for name in list(frame.columns) + ["y"]:
        for bins in (1, 4, 15):
            expected = _outcome(reference_histogram, dataset, name, bins)
            assert _outcome(type(dataset).histogram, dataset, name, bins) == expected, (name, bins)


@quiet_conversion
@pytest.mark.parametrize(
    "values",
    [
        [0.0, -0.0, 1e-300, 5e-324],
        [1e300, -1e300, 0.0],
        [9007199254740993, 9007199254740992, 0],
        [np.iinfo(np.int64).max, np.iinfo(np.int64).min, 0],
    ],
)
def test_histogram_edge_values_equal_those_of_the_whole_converted_frame(make_training_dataset, values):
    dataset = make_training_dataset(pd.DataFrame({"v": values}))
    for bins in (0, 2, 15, 3.5):
        assert _outcome(type(dataset).histogram, dataset, "v", bins) == _outcome(reference_histogram, dataset, "v", bins)


@quiet_conversion
@pytest.mark.parametrize(
    "values, expected",
    [
        ([np.nan, np.nan], [[], []]),  # nothing to bin
        ([None, None], [[], []]),
        ([1.0, np.inf, 2.0, np.nan, -np.inf, np.inf], [["-inf", "1", "2", "inf"], [1, 1, 1, 2]]),
        ([np.inf, np.nan], [["inf"], [1]]),
        ([3.0, 3.0, -np.inf], [["-inf", "3"], [1, 2]]),
        ([0.5, 1.0, np.inf], [["0.5", "0.75", "inf"], [1, 1, 1]]),
    ],
)
def test_histogram_counts_missing_and_infinite_values_apart(make_training_dataset, values, expected):
    # the finite values are binned as before, infinite ones are counted at either end, missing ones not at all
    dataset = make_training_dataset(pd.DataFrame({"v": values}))
    assert type(dataset).histogram(dataset, "v", 2) == expected


def test_bias_histograms_equal_those_of_the_whole_converted_frame():
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"a": rng.normal(size=30), "c": rng.choice(["x", "y"], 30)})
    for protected_name, protected in (("sex", rng.choice(["m", "f"], 30)), ("c", rng.integers(0, 3, 30))):
        dataset = BiasPandasDataset(
            x_train=frame, y_train=pd.Series(rng.integers(0, 2, 30), name="label"),
            # one value short: the last row has no protected value
            protected_train=pd.Series(protected[:29]),
            col={"features_col": ["a", "c"], "cat_col": ["c"], "cont_col": ["a"]},
            target_name="label", protected_name=protected_name,
        )
        for name in ("a", "c", "label", protected_name):
            assert dataset.histogram(name, 5) == reference_histogram(dataset, name, 5)


@pytest.mark.parametrize("values, dtype, expected", [
    ([1, None, 3], "Int64", np.array([1.0, np.nan, 3.0])),
    ([1, 2, 3], "Int64", np.array([1, 2, 3], dtype=np.int64)),
    ([True, None, False], "boolean", np.array([True, np.nan, False], dtype=object)),
    ([True, False], "boolean", np.array([True, False])),
    (["x", None, "y"], "string", np.array(["x", np.nan, "y"], dtype=object)),
    ([0.5, None], "Float64", np.array([0.5, np.nan])),
])
def test_nullable_columns_are_held_as_the_numpy_columns_of_the_same_values(make_training_dataset, values, dtype,
                                                                           expected):
    # pd.NA has no truth value and the kernels read NumPy arrays: the dataset holds NumPy columns
    dataset = make_training_dataset(pd.DataFrame({"v": pd.array(values, dtype=dtype)}))
    held = dataset.feature("v").to_numpy()
    assert held.dtype == expected.dtype
    pd.testing.assert_series_equal(pd.Series(held), pd.Series(expected))


@pytest.mark.parametrize("values", [
    2**62 + np.arange(300, dtype=np.int64) * 10,  # 15 bins narrower than the float spacing there
    2**62 + np.array([0, 1, 2] * 10, dtype=np.int64),  # few whole numbers that float64 cannot tell apart
])
def test_histogram_of_integers_near_two_to_the_62(make_training_dataset, values):
    dataset = make_training_dataset(pd.DataFrame({"v": values}))
    labels, counts = type(dataset).histogram(dataset, "v", 15)
    assert len(labels) == len(set(labels)) == len(counts) and sum(counts) == len(values)
