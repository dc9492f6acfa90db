"""Histogram, data profile and integrity checks of the pandas dataset."""

import re

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.dataprofile import FeatureDataProfile, FeatureType
from vemo_ostrel.core.datasets.pandas import base_pandas_dataset as bpd

NS_PER_DAY = 86_400 * 10**9


# ---------------------------------------------------------------- histogram


@pytest.mark.parametrize(
    "values, bins, labels, counts",
    [
        ([0, 1, 2, 2, None], 15, ["0", "1", "2"], [1, 1, 2]),
        ([0, 5, 10], 15, ["2", "5", "8"], [1, 1, 1]),
        ([0, 1, 3], 15, ["0", "2", "2"], [2, 0, 1]),
        ([1.0, 2.5, 4.0], 3, ["1.0", "2.0", "3.0"], [1, 1, 1]),
        (["a", "b", "a", None], 15, ["a", "b"], [2, 1]),
        ([None, None], 15, [], []),
    ],
)
def test_histogram(make_training_dataset, values, bins, labels, counts):
    ds = make_training_dataset(pd.DataFrame({"v": values}))
    assert ds.histogram("v", bins) == [labels, counts]


@pytest.mark.parametrize("distinct, encoded", [(100, True), (101, False)])
def test_histogram_encoding_limit(make_training_dataset, distinct, encoded):
    ds = make_training_dataset(pd.DataFrame({"v": np.arange(distinct)}))
    labels, counts = ds.histogram("v", bins=7)
    if encoded:
        assert labels == [str(i) for i in range(distinct)] and counts == [1] * distinct
    else:
        assert len(labels) == 7 and labels[0] == "-0.1" and sum(counts) == distinct


def test_histogram_counts_target_prediction_and_dates(three_split_dataset):
    ds = three_split_dataset
    assert ds.histogram("label") == [["0", "1"], [4, 6]]
    assert ds.histogram("pred", bins=2) == [["0", "1"], [5, 5]]
    labels, counts = ds.histogram("d", bins=2)
    assert labels[0] == "2020-01-01 00:00:00" and len(labels) == 10 and counts == [1] * 10
    with pytest.raises(ValueError, match="^No feature, protected feature, prediction or target zz in dataset.$"):
        ds.histogram("zz")


# ---------------------------------------------------------------- data profile


def test_profile_without_groups(three_split_dataset):
    ds = three_split_dataset
    profile = ds.generate_data_profile()
    assert profile.name == "split" and profile.hash == ds.overall_checksum
    assert [p.feature for p in profile.feature_profiles] == ["a", "c", "k", "d", "label", "pred"]
    assert [p.type for p in profile.feature_profiles] == [
        FeatureType.Continuous, FeatureType.Categorical, FeatureType.ID, FeatureType.Date,
        FeatureType.Categorical, FeatureType.Categorical,
    ]
    a, c, k, d, label, _ = profile.feature_profiles
    assert (a.distinct_values, a.minimum, a.maximum, a.missing_values, a.condition) == (10, 0.5, 9.0, 0, None)
    assert (c.distinct_values, k.distinct_values, label.distinct_values) == (3, 10, 2)
    assert np.isnan(c.minimum) and np.isnan(k.maximum)
    assert d.minimum == pd.Timestamp("2020-01-01").value and d.maximum == pd.Timestamp("2020-03-03").value


def test_profile_per_group(make_training_dataset):
    frame = pd.DataFrame({
        "colour": ["red", "blue", "red", "blue", "red"],
        "size": [3.0, 3.0, np.nan, np.nan, 5.0],
    })
    ds = make_training_dataset(frame, categorical_features=["colour"], continuous_features=["size"])
    profile = ds.generate_data_profile(group_by="colour")
    assert [(p.feature, p.condition) for p in profile.feature_profiles] == [
        ("colour", '"colour" = "red"'), ("size", '"colour" = "red"'), ("target", '"colour" = "red"'),
        ("colour", '"colour" = "blue"'), ("size", '"colour" = "blue"'), ("target", '"colour" = "blue"'),
    ]
    red_size, blue_size = profile.feature_profiles[1], profile.feature_profiles[4]
    assert (red_size.minimum, red_size.maximum, red_size.distinct_values) == (3.0, 5.0, 5)
    assert (blue_size.missing_values, blue_size.missing_values_percentage) == (1, 0.2)
    assert profile.feature_profiles[0].distinct_values == 1


@pytest.mark.parametrize(
    "values, condition",
    [
        ([3, 3], '"g" = 3'),
        ([2.5, 2.5], '"g" = 2.5'),
        ([True, True], '"g" = True'),
        ([np.nan, np.nan], '"g" = nan'),
        (list(pd.to_datetime(["2020-01-31", "2020-01-31"])), '"g" = 2020-01-31 00:00:00'),
    ],
)
def test_group_condition_texts(make_training_dataset, values, condition):
    ds = make_training_dataset(pd.DataFrame({"g": values, "v": [1.0, 2.0]}), categorical_features=["g"],
                     continuous_features=["v"])
    profile = ds.generate_data_profile(group_by="g")
    assert {p.condition for p in profile.feature_profiles} == {condition}
    # A group of missing grouping values holds those rows.
    assert profile.feature_profiles[0].distinct_values == (0 if condition.endswith("nan") else 1)
    assert profile.feature_profiles[0].missing_values == (2 if condition.endswith("nan") else 0)


def test_profile_edge_values(mixin_dataset_class):
    frame = pd.DataFrame({
        "same": [4.0] * 5,
        "empty": [np.nan] * 5,
        "when": pd.to_datetime(["1970-01-02", None, "1970-01-02", "1969-12-31", None]),
        "other": ["a", "b", None, "a", "c"],
    })
    ds = mixin_dataset_class(
        x_train=frame, y_train=pd.Series([0.5, 1.5, 2.5, 3.5, 4.5], name="y"), feature_names=list(frame.columns),
        continuous_features=["same", "empty"], id_features=["other"], date_features=["when"],
        target_name="y", target_categorical=False,
    )
    same, empty, when, other, y = ds.generate_data_profile().feature_profiles
    assert same.distinct_values == 5 and same.minimum == 4.0
    assert np.isnan(empty.minimum) and np.isnan(empty.maximum) and empty.distinct_values == 5
    assert (empty.missing_values, empty.missing_values_percentage) == (5, 1.0)
    assert when.type == FeatureType.Date and (when.minimum, when.maximum) == (-NS_PER_DAY, NS_PER_DAY)
    assert when.distinct_values == 2 and when.missing_values == 2
    assert other.type == FeatureType.ID and other.distinct_values == 3
    assert y.type == FeatureType.Continuous and (y.minimum, y.maximum) == (0.5, 4.5)
    assert ds.generate_data_profile().name == ""


def test_profile_failures(mixin_dataset_class, make_training_dataset):
    empty = mixin_dataset_class(feature_names=["a"], categorical_features=["a"])
    with pytest.raises(ZeroDivisionError):
        empty.generate_data_profile()
    assert empty.generate_data_profile(group_by="a").feature_profiles == []
    ds = make_training_dataset(pd.DataFrame({"a": [1.0, 2.0]}))
    with pytest.raises(KeyError):
        ds.generate_data_profile(group_by="zz")
    dates = make_training_dataset(pd.DataFrame({"d": pd.to_datetime([None, None])}), date_features=["d"])
    with pytest.raises(ValueError):
        dates.generate_data_profile()
    with pytest.raises(ValueError, match=re.escape('A profile for "a" already exists.')):
        make_training_dataset(pd.DataFrame({"a": [1.0]}), target=pd.Series([1], name="a")).generate_data_profile()


def _random_frame(rng, rows):
    def with_gaps(values):
        values = pd.Series(values)
        return values.mask(rng.random(rows) < 0.2)

    return pd.DataFrame({
        "group": rng.choice(["p", "q", "r", None], rows),
        "ints": rng.integers(0, 5, rows),
        "floats": with_gaps(rng.normal(size=rows).round(1)),
        "flags": rng.random(rows) < 0.5,
        "texts": with_gaps(rng.choice(["u", "v", "w"], rows)),
        "ids": with_gaps(rng.integers(0, 50, rows).astype(float)),
        "when": with_gaps(pd.to_datetime("2021-01-01") + pd.to_timedelta(rng.integers(0, 9, rows), unit="D")),
    })


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("group_by", [None, "group", "ints", "flags"])
def test_grouped_profile_matches_value_lists(mixin_dataset_class, seed, group_by):
    rng = np.random.default_rng(seed)
    frame = _random_frame(rng, 60)
    roles = dict(
        feature_names=list(frame.columns), categorical_features=["group", "texts", "flags"],
        continuous_features=["ints", "floats"], id_features=["ids"], date_features=["when"],
    )
    target = pd.Series(rng.normal(size=60), name="y")

    class ByLists(mixin_dataset_class):
        # Replacing get_feature_profile makes the profile hand every group's values to it.
        def get_feature_profile(self, afeature, feature_vals, atype, condition=None):
            return super().get_feature_profile(afeature, feature_vals, atype, condition)

    fast = mixin_dataset_class(x_train=frame, y_train=target, target_name="y", target_categorical=False, **roles)
    slow = ByLists(x_train=frame, y_train=target, target_name="y", target_categorical=False, **roles)
    fast_profiles = fast.generate_data_profile(group_by).feature_profiles
    slow_profiles = slow.generate_data_profile(group_by).feature_profiles
    assert len(fast_profiles) == len(slow_profiles) > 0
    for mine, reference in zip(fast_profiles, slow_profiles):
        assert (mine.feature, mine.condition, mine.type) == (reference.feature, reference.condition, reference.type)
        assert mine.distinct_values == reference.distinct_values
        assert mine.missing_values == reference.missing_values
        assert mine.missing_values_percentage == reference.missing_values_percentage
        for got, want in ((mine.minimum, reference.minimum), (mine.maximum, reference.maximum)):
            assert (pd.isna(got) and pd.isna(want)) or (got == want and type(got) == type(want))


def test_get_feature_profile_from_values(three_split_dataset):
    ds = three_split_dataset  # 10 samples
    profile = ds.get_feature_profile("x", [1, 1, None, 2], FeatureType.Categorical, condition="c")
    assert profile == FeatureDataProfile(feature="x", condition="c")
    assert (profile.distinct_values, profile.missing_values, profile.missing_values_percentage) == (2, 1, 0.1)
    continuous = ds.get_feature_profile("x", [3, 1, 2], FeatureType.Continuous)
    assert (continuous.distinct_values, continuous.minimum, continuous.maximum) == (10, 1, 3)


# ---------------------------------------------------------------- integrity checks


@pytest.fixture
def ordered(mixin_dataset_class):
    frame = pd.DataFrame({
        "low": [1.0, 5.0, 2.0, 9.0, np.nan],
        "high": [2.0, 3.0, 2.0, 4.0, 1.0],
        "key": [10, 11, 12, 13, 14],
    })
    return mixin_dataset_class(
        x_train=frame, y_train=pd.Series([0, 1, 0, 1, 0], name="y"), target_name="y",
        feature_names=["low", "high", "key"],
        continuous_features=["low", "high"], id_features=["key"],
    )


def _rows(iterator):
    return [(label, row.to_dict()) for label, row in iterator]


def test_ordering_violations(ordered):
    rows = _rows(ordered.check_column_ordering_violations("high", "low", ids=()))
    assert rows == [
        (1, {"order_violation_id": 1.0, "low": 5.0, "high": 3.0}),
        (3, {"order_violation_id": 3.0, "low": 9.0, "high": 4.0}),
    ]
    rows = _rows(ordered.check_column_ordering_violations("high", "low"))
    assert [(label, row["order_violation_id"]) for label, row in rows] == [(1, "key=11.0"), (3, "key=13.0")]
    assert list(rows[0][1]) == ["order_violation_id", "low", "high"]
    assert _rows(ordered.check_column_ordering_violations("y", "low", ids=())) != []
    assert _rows(ordered.check_column_ordering_violations("low", "low")) == []
    assert _rows(ordered.check_column_ordering_violations("key", "key")) == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ds: ds.check_column_ordering_violations("zz", "yy"), "Feature or target zz does not exist."),
        (lambda ds: ds.check_column_ordering_violations("high", "yy"), "Feature or target yy does not exist."),
        (lambda ds: ds.check_column_ordering_violations("high", "low", ids=("key", "low")),
         "low is not a valid id feature."),
        (lambda ds: ds.check_duplicate_row_violations(ids=("high",)), "high is not a valid id feature."),
        # No compared column: the grouping refuses, rather than every row being a duplicate of the others.
        (lambda ds: ds.check_duplicate_row_violations(duplicate_features_subset=()), "No group keys passed!"),
    ],
)
def test_integrity_refusals(ordered, call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(ordered)


def test_ordering_with_missing_values_in_nullable_columns(make_training_dataset):
    ds = make_training_dataset(pd.DataFrame({"lo": pd.array([3, None, 1], dtype="Int64"), "hi": pd.array([1, 2, None])}))
    assert [label for label, _ in ds.check_column_ordering_violations("hi", "lo")] == [0]


def test_duplicate_rows(make_training_dataset, mixin_dataset_class):
    frame = pd.DataFrame({"a": [1, 2, 3, 2, 5], "b": ["x", "y", "z", "y", "w"]})
    ds = make_training_dataset(frame, target=pd.Series([0, 1, 0, 0, 1], name="t"), categorical_features=["b"],
                     continuous_features=["a"])
    rows = _rows(ds.check_duplicate_row_violations())
    assert rows == [
        (0, {"a": 2, "b": "y", "t": 1, "duplicate_record_id": 0}),
        (1, {"a": 2, "b": "y", "t": 0, "duplicate_record_id": 1}),
    ]
    assert _rows(ds.check_duplicate_row_violations(("t", "a", "b", "a"))) == []
    assert len(_rows(ds.check_duplicate_row_violations(("b",)))) == 2

    keyed = mixin_dataset_class(
        x_train=frame.assign(k=[7, 8, 9, 10, 11]), y_train=pd.Series([0] * 5), feature_names=["a", "b", "k"],
        continuous_features=["a"], categorical_features=["b"], id_features=["k"],
    )
    rows = _rows(keyed.check_duplicate_row_violations(("a", "b")))
    assert [row["duplicate_record_id"] for _, row in rows] == ["k=8", "k=10"]
    assert _rows(keyed.check_duplicate_row_violations()) == []  # ids differ, so no two rows repeat
    # No duplicates with record ids: nothing to report, no failure.
    assert _rows(keyed.check_duplicate_row_violations(("k",))) == []


def test_duplicate_rows_with_missing_values(make_training_dataset):
    frame = pd.DataFrame({"a": [1.0, np.nan, 1.0, np.nan], "k": [1, 2, 3, 4]})
    ds = make_training_dataset(frame, continuous_features=["a"], id_features=["k"])
    rows = _rows(ds.check_duplicate_row_violations(("a",)))
    # Rows without a value are never counted; the count column turns the row type to floats.
    assert [row["duplicate_record_id"] for _, row in rows] == ["k=1.0", "k=3.0"]


def test_missing_ids(mixin_dataset_class):
    frame = pd.DataFrame({
        "k": [1.0, np.nan, 3.0, np.nan, 5.0], "m": ["p", "q", "r", "s", "t"], "v": [0.1, 0.2, 0.3, 0.4, 0.5],
    })
    ds = mixin_dataset_class(x_train=frame, feature_names=["k", "m", "v"], id_features=["k", "m"],
                       continuous_features=["v"])
    rows = _rows(ds.check_missing_ids("k", primary_ids=[]))
    assert [(label, row["missing_record_id"]) for label, row in rows] == [(1, 1), (3, 3)]
    assert list(rows[0][1]) == ["k", "m", "v", "missing_record_id"]
    rows = _rows(ds.check_missing_ids("k"))
    assert [(label, row["missing_record_id"]) for label, row in rows] == [(1, "m=q"), (3, "m=s")]
    assert _rows(ds.check_missing_ids("m")) == []
    only = mixin_dataset_class(x_train=frame[["k", "v"]], feature_names=["k", "v"], id_features=["k"],
                         continuous_features=["v"])
    assert [row["missing_record_id"] for _, row in only.check_missing_ids("k")] == [1, 3]
    with pytest.raises(KeyError):
        list(ds.check_missing_ids("zz"))


# ---------------------------------------------------------------- kernels against pandas' own row-wise path


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"i": [17, 4], "f": [0.5, np.nan]}),
        pd.DataFrame({"i": [17, 4], "j": [1, 2]}),
        pd.DataFrame({"i": [17, 4], "s": ["a", "b"]}),
        pd.DataFrame({"i": [17, 4], "d": pd.to_datetime(["2020-01-01", None])}),
        pd.DataFrame({"d": pd.to_datetime(["2020-01-01", None]), "e": pd.to_datetime(["2021-05-05", "2022-01-01"])}),
        pd.DataFrame({"f": np.array([0.1, 2.5], dtype=np.float32), "g": np.array([1e16, -0.0], dtype=np.float32)}),
        pd.DataFrame({"b": [True, False], "i": [1, 2]}),
        pd.DataFrame({"b": [True, False], "c": [False, False]}),
        pd.DataFrame({"n": pd.array([1, None], dtype="Int64"), "f": [1.5, 2.0]}),
        pd.DataFrame({"n": pd.array([1, None], dtype="Int64"), "m": pd.array([3, 4], dtype="Int64")}),
        pd.DataFrame({"c": pd.Categorical(["x", "y"]), "i": [1, 2]}),
        pd.DataFrame({"u": np.array([2**63, 1], dtype=np.uint64), "i": [-1, 2]}),
    ],
)
def test_record_ids_match_row_wise_apply(frame):
    names = list(frame.columns)
    expected = frame.apply(lambda row: "|".join(["{}={}"] * len(names)).format(
        *[part for name in names for part in (name, row[name])]), axis=1)
    assert bpd._record_ids(frame, names).tolist() == expected.tolist()


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"a": [1, 1, 2, 1], "b": ["x", "x", "y", "x"]}),
        pd.DataFrame({"a": [1.0, 1.0, np.nan, 2.0], "b": [1, 1, 3, 4]}),
        pd.DataFrame({"a": pd.Categorical(["p", "p", None]), "b": [1, 1, 1]}),
    ],
)
def test_duplicate_counts_match_groupby_transform(frame):
    columns = sorted(frame.columns)
    expected = frame.groupby(columns, observed=False)[columns[0]].transform("count")
    got = bpd._duplicate_counts(frame, columns)
    pd.testing.assert_series_equal(got, expected, check_names=False)
