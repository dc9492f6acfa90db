"""Construction, accessors, segment conditions, roles, statistics and memos of the pandas dataset."""

import gc
import math
import re
import uuid
import warnings
import weakref

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.abstract_dataset import DatasetSegment
from vemo_ostrel.core.datasets.backend import DataBackend
from vemo_ostrel.core.datasets.dataset_error import DatasetError
from vemo_ostrel.core.datasets.pandas import base_pandas_dataset as bpd
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, query_eval
from vemo_ostrel.core.datasets.utils import Cache

ALL, TRAINING, VALIDATION, TESTING = DatasetSegment


# ---------------------------------------------------------------- construction


def test_construction_reindexes_and_builds_combined_frames(three_split_dataset):
    ds = three_split_dataset
    for part in (ds._x_train, ds._x_valid, ds._x_test, ds._y_train, ds._prediction_test):
        assert list(part.index) == list(range(len(part)))
    assert list(ds.all_features.index) == list(range(10))
    assert ds.all_features["a"].tolist() == [1.0, 5.0, 3.0, 7.0, 2.0, 8.0, 4.0, 6.0, 9.0, 0.5]
    assert list(ds._all_data.columns) == ["a", "c", "k", "d", "label", "pred"]
    assert list(ds._all_validation.columns) == ["a", "c", "k", "d", "label", "pred"]
    assert ds.target.tolist() == [0, 1, 0, 1, 1, 1, 0, 0, 1, 1]
    assert uuid.UUID(ds.id).version == 4 and ds.id == str(uuid.UUID(ds.id))
    assert ds.overall_checksum == "" and ds.checksum == {}
    assert list(ds._eval_cache) == list(DatasetSegment)
    caches = list(ds._eval_cache.values())
    assert all(isinstance(c, Cache) and c.maxlen == 32 and len(c) == 0 for c in caches)
    assert len({id(c) for c in caches}) == 4
    assert ds._date_indices == [3] and ds._id_indices == [2] and ds._non_date_id_indices == [0, 1]


def test_construction_without_data(mixin_dataset_class):
    ds = mixin_dataset_class(feature_names=["a", "b"], continuous_features=["a", "b"])
    for frame in (ds._x_train, ds._x_valid, ds._x_test):
        assert list(frame.columns) == ["a", "b"] and len(frame) == 0
    for target in (ds._y_train, ds._y_valid, ds._y_test):
        assert target.name == "target" and target.dtype == np.int64 and len(target) == 0
    for prediction in (ds._prediction_train, ds._prediction_valid, ds._prediction_test):
        assert prediction.dtype == np.int64 and prediction.name is None
    assert len(ds._all_data) == 0 and list(ds._all_data.columns) == ["a", "b", "target"]
    assert not ds.has_predictions
    with_pred = mixin_dataset_class(feature_names=["a"], continuous_features=["a"], prediction_name="p")
    assert with_pred.has_predictions and list(with_pred._all_data.columns) == ["a", "target", "p"]


def test_constructor_keeps_inputs_and_copies_role_lists(mixin_dataset_class):
    x = pd.DataFrame({"a": [1, 2], "k": [3, 4]}, index=[7, 8])
    ids = ["k"]
    history = [("id0", "parent", {"x_train": "ff"})]
    ds = mixin_dataset_class(
        x_train=x, y_train=pd.Series([0, 1], index=[7, 8]), feature_names=["a", "k"],
        continuous_features=["a"], id_features=ids, history=history, target_name="",
    )
    assert list(x.index) == [7, 8]
    assert ds.history is history and ds.get_dataset_history() is history
    assert ds._target_name == ""
    ds.continuous_features = ["a", "k"]
    assert ids == ["k"], "the caller's list must not change with the dataset's roles"
    assert mixin_dataset_class(feature_names=["a"], continuous_features=["a"]).history == []
    assert ds.name is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(feature_names=None, categorical_features=["zz"]), "No feature names specified."),
        (dict(categorical_features=["zz"]), 'Categorical feature "zz" not present in features.'),
        (dict(continuous_features=["a", "b", "zz"]), 'Continuous feature "zz" not present in features.'),
        (dict(date_features=["zz"]), 'Date feature "zz" not present in features.'),
        (dict(id_features=["zz"]), 'ID feature" zz" not present in features.'),
        (dict(categorical_features=["a"]), "Features ['a'] are  both categorical and continuous."),
        (dict(categorical_features=["b"], id_features=["b"]), "Features ['b'] are  both categorical and continuous."),
        (dict(continuous_features=["a"]), "Category of features {'b'}  are not specified."),
        (dict(feature_names=["a", "b", "c"], continuous_features=["a", "b", "c"]),
         "Expecting 2 feature names  but you provided 3."),
        (dict(x_valid=pd.DataFrame({"a": [1]})), "Expecting 2 features in validation data but you provided 1."),
        (dict(x_test=pd.DataFrame({"a": [1], "b": [1], "c": [1]})),
         "Expecting 2 features in test data but you provided 3."),
    ],
)
def test_construction_refusals(mixin_dataset_class, kwargs, message):
    arguments = dict(
        x_train=pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}),
        feature_names=["a", "b"],
        continuous_features=["a", "b"],
    )
    arguments.update(kwargs)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        mixin_dataset_class(**arguments)


def test_id_or_date_role_wins_over_categorical(mixin_dataset_class):
    ds = mixin_dataset_class(
        feature_names=["a", "k", "d"], categorical_features=["a", "k", "d", "a"], id_features=["k"], date_features=["d"]
    )
    assert ds._categorical_features == ["a"]
    assert ds._id_features == ["k"] and ds._date_features == ["d"]


@pytest.mark.parametrize(
    "frame_kwargs",
    [
        dict(feature_names=["a`b"]),
        dict(target=pd.Series([1], name="t`")),
        dict(prediction_name="p`"),
    ],
)
def test_backtick_names_are_refused(mixin_dataset_class, frame_kwargs):
    names = frame_kwargs.pop("feature_names", ["a"])
    target = frame_kwargs.pop("target", pd.Series([1], name="t"))
    with pytest.raises(DatasetError, match="backtick"):
        mixin_dataset_class(
            x_train=pd.DataFrame([[1]], columns=names), y_train=target,
            feature_names=names, continuous_features=names, **frame_kwargs,
        )


def test_absent_splits_keep_column_types(mixin_dataset_class):
    # An empty split must not turn the integer column of the others into objects.
    ds = mixin_dataset_class(
        x_train=pd.DataFrame({"i": [1, 2], "f": [0.5, 1.5]}), y_train=pd.Series([0, 1]),
        feature_names=["i", "f"], continuous_features=["i", "f"],
    )
    assert ds.all_features.dtypes.tolist() == [np.int64, np.float64]
    assert ds.is_numerical("i")


def test_target_name_comes_from_the_series_and_lengths_may_differ(mixin_dataset_class):
    ds = mixin_dataset_class(
        x_train=pd.DataFrame({"a": [1.0, 2.0, 3.0]}), y_train=pd.Series([1, 0], name="y"),
        prediction_train=pd.Series([1, 1, 1], name="p"), feature_names=["a"], continuous_features=["a"],
        target_name="label",
    )
    assert list(ds._all_training.columns) == ["a", "y"]  # no prediction name: predictions join nothing
    assert ds._all_training["y"].isna().tolist() == [False, False, True]
    assert ds.prediction.tolist() == [1, 1, 1]


def test_feature_cap(mixin_dataset_class, capsys):
    width = bpd.MAX_FEATURE_COLUMNS
    names = [f"f{i:06d}" for i in range(width + 1)]
    frame = pd.DataFrame(np.zeros((1, width + 1)), columns=names)
    ds = mixin_dataset_class(
        x_train=frame, feature_names=names, categorical_features=[names[-1], names[1], names[0]],
        continuous_features=names[2:-1][::-1],
    )
    assert capsys.readouterr().out.splitlines() == [
        f"The training dataset has {width + 1} features",
        f"The training dataset has more than {width} features. We included only the first {width} features in the dataset",
    ]
    assert ds._x_train.shape[1] == width and ds._x_valid.shape[1] == width
    assert ds.all_feature_names == tuple(names[:width])
    assert ds._categorical_features == [names[0], names[1]]
    assert ds._continuous_features == sorted(ds._continuous_features) and len(ds._continuous_features) == width - 2

    mixin_dataset_class(x_train=frame.iloc[:, :width], feature_names=names[:width], continuous_features=names[:width])
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- accessors


def test_column_selections_and_counts(three_split_dataset):
    ds = three_split_dataset
    assert list(ds.features.columns) == ["a", "c"] and len(ds.features) == 10
    assert list(ds.id_features_training.columns) == ["k"]
    assert ds.date_features_testing["d"].tolist() == list(pd.to_datetime(["2020-03-01", "2020-03-02", "2020-03-03"]))
    assert ds.features_validation["a"].tolist() == [2.0, 8.0, 4.0]
    assert (ds.number_of_features, len(ds.feature_names), ds.number_of_id_features, ds.number_of_date_features) == (
        4, 2, 1, 1)
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (4, 3, 3)
    assert ds.number_of_samples == 10 == ds.filter_count("")
    assert ds.checksum is ds.get_dataset_checksum()
    ds.checksum["x_train"] = "ab"
    assert ds.checksum == {"x_train": "ab"}


def test_missing_validation_split_gives_empty_parts(mixin_dataset_class):
    ds = mixin_dataset_class(
        x_train=pd.DataFrame({"a": [1.0], "k": [1]}), y_train=pd.Series([1]), feature_names=["a", "k"],
        continuous_features=["a"], id_features=["k"],
    )
    assert ds.features_validation.shape == (0, 1) and ds.id_features_validation.shape == (0, 1)
    assert ds.date_features_validation.shape == (0, 0) and len(ds.target_validation) == 0


def test_to_dataframe_and_overridable_accessors(three_split_dataset, mixin_dataset_class):
    ds = three_split_dataset
    dtypes = ds._all_data.dtypes.copy()
    first, second = ds.to_dataframe(), ds.to_dataframe()
    assert first is not second and first.equals(second)
    assert first["c"].dtype == "string" and ds._all_data.dtypes.equals(dtypes)

    class Overriding(mixin_dataset_class):
        def is_target_categorical(self):
            return False

        @property
        def history(self):
            return ["replaced"]

    other = Overriding(feature_names=["a"], continuous_features=["a"])
    assert other.target_categorical is False and other.get_dataset_history() == ["replaced"]


def test_role_names_and_flags(three_split_dataset, mixin_dataset_class):
    ds = three_split_dataset
    assert ds.feature_names == ("a", "c")
    assert ds.all_feature_names == ("a", "c", "k", "d")
    assert ds.id_feature_names == ("k",) and ds.date_feature_names == ("d",)
    assert ds.get_restricted_features() == ("label",)
    assert ds.data_backend == DataBackend.PANDAS
    assert ds.is_numerical("a") and not ds.is_numerical("c") and ds.is_numerical("label")
    assert ds.is_id_feature("k") and ds.is_date_feature("d") and ds.is_categorical_feature("c")
    assert ds.is_continuous_feature("a") and not ds.is_target_continuous()
    no_pred = mixin_dataset_class(feature_names=["a"], continuous_features=["a"], prediction_categorical=False,
                            target_categorical=True)
    assert not no_pred.has_predictions and no_pred.prediction_categorical is True
    with_pred = mixin_dataset_class(feature_names=["a"], continuous_features=["a"], prediction_name="p",
                              prediction_categorical=False)
    assert with_pred.prediction_categorical is False


# ---------------------------------------------------------------- role setters


def test_categorical_setter_accepts_target_and_snapshots_stay(three_split_dataset):
    ds = three_split_dataset
    before = ds.categorical_features
    ds.categorical_features = ["label", "a"]
    assert ds._categorical_features == ["a"] and set(ds._continuous_features) == {"c"}
    assert before == ("c",)


def test_role_setter_refuses_unknown_names(three_split_dataset):
    ds = three_split_dataset
    with pytest.raises(ValueError, match=re.escape("Feature(s) {'zz'} not in dataset features.")):
        ds.continuous_features = ["a", "zz"]
    assert ds.categorical_features == ("c",) and ds.continuous_features == ("a",)


def test_role_setter_moves_an_id_feature_and_the_columns_follow(three_split_dataset):
    ds = three_split_dataset
    ds.continuous_features = ["a", "k"]
    assert not ds.is_id_feature("k") and ds.is_continuous_feature("k")
    assert ds.feature_names == ("a", "c", "k")
    # The position lists follow the roles, so k is no longer dropped from the feature frames.
    assert ds.id_feature_names == ()
    assert list(ds.features.columns) == ["a", "c", "k"]
    assert list(ds.features_validation.columns) == ["a", "c", "k"]
    assert ds.id_features.shape[1] == 0
    assert list(ds.get_metric_calculation_params()[0].columns) == ["a", "c", "k"]


# ---------------------------------------------------------------- conditions


@pytest.fixture
def people():
    return pd.DataFrame(
        {"age": [25, 35, 45, 30], "brand": ["x", "y", "x", "z"], "score": [0.5, 1.5, 2.5, -2.0]}
    )


@pytest.mark.parametrize(
    "condition, expected",
    [
        ("`age` > 30", [False, True, True, False]),
        ("not `age` > 30", [True, False, False, True]),
        ("whatever `age` > 30", [True, False, False, True]),
        ("`age` >= 30 and `age` != 45", [False, True, False, True]),
        ("`age` > 30 and `age` < 40", [False, True, False, False]),
        ('`brand` == "x"', [True, False, True, False]),
        ('`brand` == "x', [False, False, False, False]),  # the last character goes whatever it is
        ("`score` <= .5", [True, False, False, True]),
        ("`score` < -2.0", [False, False, False, False]),
        ("`age` == 3.0", [False, False, False, False]),
        ("`score` > -2", [True, True, True, False]),
    ],
)
def test_query_eval(people, condition, expected):
    result = query_eval(people, condition)
    assert isinstance(result, np.ndarray) and result.tolist() == expected


@pytest.mark.parametrize(
    "condition, error",
    [
        ("", IndexError),
        ("`age` > 30 and", IndexError),
        ("`age`>30", IndexError),
        ("`age` > 1e3", ValueError),
        ("`brand` == 'x'", ValueError),
        ("`nope` > 1", KeyError),
    ],
)
def test_query_eval_failures(people, condition, error):
    with pytest.raises(error):
        query_eval(people, condition)
    with pytest.raises(ValueError, match='^Unknown operator "=<"$'):
        query_eval(people, "`age` =< 3")


def test_query_eval_does_not_split_names_containing_and(people):
    # "and" inside a feature name is part of the name, not a clause separator.
    assert query_eval(people, '`brand` == "x" and `age` > 30').tolist() == [False, False, True, False]


def test_get_eval_memo_and_eviction(three_split_dataset, monkeypatch):
    ds = three_split_dataset
    calls = []
    evaluate = bpd._evaluate_condition
    monkeypatch.setattr(bpd, "_evaluate_condition", lambda frame, c: calls.append(c) or evaluate(frame, c))
    first = ds.get_eval(TRAINING, "`a` > 2")
    assert ds.get_eval(TRAINING, "`a` > 2") is first and calls == ["`a` > 2"]
    assert first.tolist() == [False, True, True, True]
    for i in range(32):
        ds.get_eval(TRAINING, f"`a` > {i}.5")
    ds.get_eval(TRAINING, "`a` > 2")
    assert calls.count("`a` > 2") == 2


def test_get_eval_segments_and_conditions_from_trees(three_split_dataset):
    ds = three_split_dataset
    assert ds.get_eval(ALL, "`label` == 1").sum() == 6
    for segment in (TRAINING, VALIDATION, TESTING):
        with pytest.raises(Exception):
            ds.get_eval(segment, "`label` == 1")
        assert "`label` == 1" not in ds._eval_cache[segment]
    assert ds.get_eval(VALIDATION, "`c` == 'y' and `a` <= 5.0").tolist() == [True, False, False]
    with pytest.raises(KeyError):
        ds.get_eval("nope", "`a` > 1")


@pytest.mark.parametrize(
    "condition",
    [
        "a.to_list()",
        "`c`.str.upper() == 'X'",
        "@ds",
        "a > @threshold",
        "a = 5",
        "`a` > 1\n`a` < 3",
        "a + 1 > 2",
        "a[0] > 1",
        "Timestamp('2020-01-01') < d",
        "(lambda: 1)() == 1",
    ],
)
def test_get_eval_refuses_anything_beyond_a_condition(three_split_dataset, condition):
    ds = three_split_dataset
    with pytest.raises(ValueError, match="may hold only"):
        ds.get_eval(ALL, condition)
    assert condition not in ds._eval_cache[ALL]


def test_feature_getters_and_segment_data(three_split_dataset):
    ds = three_split_dataset
    picked = ds.feature("a", mask="`a` > 4")
    assert picked.tolist() == [5.0, 7.0, 8.0, 6.0, 9.0] and picked.index.tolist() == [1, 3, 5, 7, 8]
    for getter, segment in (
        (ds.feature_training, TRAINING), (ds.feature_validation, VALIDATION), (ds.feature_testing, TESTING)
    ):
        assert len(getter("a", mask="`a` > 4")) == ds.filter_count("`a` > 4", segment)
        assert getter("c").tolist() == ds._all_features["c"].iloc[
            {TRAINING: slice(0, 4), VALIDATION: slice(4, 7), TESTING: slice(7, 10)}[segment]].tolist()
    target = ds.get_segment_data("label", TRAINING, "`a` > 2")
    assert target.tolist() == [1, 0, 1] and target.index.tolist() == [1, 2, 3]
    assert ds.get_segment_data("label").tolist() == ds.target.tolist()
    assert ds.get_segment_data("c", VALIDATION, "`a` < 5").tolist() == ["y", "x"]
    assert ds.filter_count("", TESTING) == 3 and ds.filter_count("`k` > 8", TESTING) == 2
    for getter in (ds.feature, ds.feature_training, ds.feature_validation, ds.feature_testing):
        with pytest.raises(ValueError, match="^Unknown feature label$"):
            getter("label")


# ---------------------------------------------------------------- process-wide memos


def test_memo_hits_do_not_recompute_and_hand_out_unchangeable_results(three_split_dataset, monkeypatch):
    ds = three_split_dataset
    calls = []
    feature_of = BasePandasDatasetMixin._feature_of
    monkeypatch.setattr(
        BasePandasDatasetMixin, "_feature_of", lambda self, *args: calls.append(args[2]) or feature_of(self, *args)
    )
    first = ds.feature_validation("a", "`a` > 3")
    assert first.tolist() == [8.0, 4.0] and len(calls) == 1
    # Whatever a caller does to its result, the next caller gets the original values.
    try:
        first.iloc[0] = 99.0
    except ValueError:
        pass
    first.name = "renamed"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # the upcast to object is what we are after
        first[1] = "text"
    first.index = [50, 60]
    second = ds.feature_validation("a", "`a` > 3")
    assert len(calls) == 1
    assert second.tolist() == [8.0, 4.0] and second.name == "a" and second.index.tolist() == [1, 2]
    assert ds._x_valid["a"].tolist() == [2.0, 8.0, 4.0]
    # Position, keyword and default make separate entries.
    ds.feature_validation("a", mask="`a` > 3")
    assert len(calls) == 2

    whole = ds.get_segment_data("d", VALIDATION)
    whole.iloc[0] = pd.Timestamp("1999-01-01")
    assert ds.get_segment_data("d", VALIDATION).iloc[0] == pd.Timestamp("2020-02-01")


def test_memos_do_not_keep_datasets_alive(mixin_dataset_class):
    memos = [m.memo for m in (BasePandasDatasetMixin.feature_validation, BasePandasDatasetMixin.get_segment_data,
                              BasePandasDatasetMixin.filter_count)]
    gc.collect()
    ds = mixin_dataset_class(x_valid=pd.DataFrame({"a": [1.0, 2.0]}), y_valid=pd.Series([0, 1]), feature_names=["a"],
                       continuous_features=["a"])
    before = [len(m) for m in memos]
    ds.feature_validation("a")
    ds.get_segment_data("a", VALIDATION, "`a` > 1")
    ds.filter_count("`a` > 1", VALIDATION)
    # get_segment_data of a feature also fills the memo of feature_validation.
    assert [len(m) for m in memos] == [before[0] + 2, before[1] + 1, before[2] + 1]
    ref = weakref.ref(ds)
    del ds
    gc.collect()
    assert ref() is None
    assert [len(m) for m in memos] == before


def test_memo_is_bounded_and_keyed_by_identity(mixin_dataset_class, monkeypatch):
    frame = pd.DataFrame({"a": np.arange(200.0)})
    one = mixin_dataset_class(x_valid=frame, feature_names=["a"], continuous_features=["a"])
    two = mixin_dataset_class(x_valid=frame, feature_names=["a"], continuous_features=["a"])
    calls = []
    feature_of = BasePandasDatasetMixin._feature_of
    monkeypatch.setattr(
        BasePandasDatasetMixin, "_feature_of", lambda self, *args: calls.append(1) or feature_of(self, *args)
    )
    one.feature_validation("a", "`a` > 1")
    two.feature_validation("a", "`a` > 1")
    assert len(calls) == 2
    for i in range(bpd.MEMO_SIZE):
        two.feature_validation("a", f"`a` > {i + 2}")
    assert len(BasePandasDatasetMixin.feature_validation.memo) <= bpd.MEMO_SIZE
    one.feature_validation("a", "`a` > 1")
    assert len(calls) == 3 + bpd.MEMO_SIZE


# ---------------------------------------------------------------- statistics


def test_statistics(three_split_dataset):
    ds = three_split_dataset
    assert ds.median("a", TRAINING) == 4.0 and ds.mean("a", TRAINING) == 4.0
    assert ds.quantiles("a", [0.5], VALIDATION) == [ds.median("a", VALIDATION)]
    assert ds.quantiles("a", [0.9, 0.1], TRAINING, "`a` > 1") == pytest.approx([6.6, 3.4])
    assert ds.feature_min("a") == 0.5 and ds.feature_max("a", TESTING, "`a` < 9") == 6.0
    assert ds.feature_min("c") == "x" and ds.feature_max("d", TRAINING) == pd.Timestamp("2020-01-04")
    assert ds.get_feature_categories("c") == ("x", "y", "z")
    assert ds.get_feature_categories("label", VALIDATION) == (0, 1)
    assert ds.get_feature_categories("pred") == () and ds.get_feature_categories("zz") == ()
    assert ds.median("label") == 1.0


@pytest.mark.parametrize(
    "values, identical",
    [([np.nan, np.nan], True), ([1.0, np.nan], False), ([3.0, 3.0], True), ([], False)],
)
def test_all_identical(make_training_dataset, values, identical):
    ds = make_training_dataset(pd.DataFrame({"v": pd.Series(values, dtype=float)}))
    assert ds.all_identical("v") is identical


def test_categories_are_sorted_and_unknown_names_refused(make_training_dataset):
    ds = make_training_dataset(pd.DataFrame({"v": [2, 1, 2]}))
    assert ds.get_feature_categories("v") == (1, 2)
    with pytest.raises(ValueError, match="^Unknown feature zz$"):
        ds.all_identical("zz")


def test_feature_combined_std_pools_raw_values(make_training_dataset):
    mine = make_training_dataset(pd.DataFrame({"v": [1.0, 3.0]}))
    other = make_training_dataset(pd.DataFrame({"v": [5.0, 7.0]}))
    assert mine.feature_combined_std(other, "v") == pytest.approx(math.sqrt(5))

    class SparkLike:
        data_backend = DataBackend.SPARK

    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        mine.feature_combined_std(SparkLike(), "v")


# ---------------------------------------------------------------- metric inputs


def test_metric_calculation_params(three_split_dataset, mixin_dataset_class):
    ds = three_split_dataset
    features, predictions, target, protected = ds.get_metric_calculation_params()
    assert list(features.columns) == ["a", "c"] and len(features) == ds.number_of_validation_samples
    assert predictions.tolist() == [1, 0, 0] and target.tolist() == [1, 1, 0] and protected is None

    features, predictions, target, _ = ds.get_metric_calculation_params("`k` >= 6")
    assert features["a"].tolist() == [8.0, 4.0] and features.index.tolist() == [0, 1]
    assert predictions.tolist() == [0, 0] and predictions.index.tolist() == [0, 1]
    assert target.tolist() == [1, 0] and target.index.tolist() == [0, 1]

    features, predictions, target, _ = ds.get_metric_calculation_params("`a` > 100")
    assert features.shape == (0, 2) and len(predictions) == 0 and len(target) == 0

    with pytest.raises(Exception):
        ds.get_metric_calculation_params("`label` == 1")

    plain = mixin_dataset_class(x_valid=pd.DataFrame({"a": [1.0, 2.0]}), y_valid=pd.Series([0, 1]), feature_names=["a"],
                          continuous_features=["a"])
    features, predictions, target, protected = plain.get_metric_calculation_params("`a` > 1")
    assert predictions is None and protected is None and target.tolist() == [1]


def test_the_test_dataset_is_a_complete_contract(mixin_dataset_class):
    from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset

    assert not getattr(mixin_dataset_class, "__abstractmethods__", set())
    own = {"filter", "compare_feature", "cache_predictions", "get_predictions_cache"}
    provided = {name for name in AbstractDataset.__abstractmethods__ if name not in own}
    assert all(name in vars(BasePandasDatasetMixin) for name in provided)
