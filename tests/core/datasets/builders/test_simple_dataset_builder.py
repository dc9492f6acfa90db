import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.core.datasets.builders as builders_pkg
from vemo_ostrel.core.datasets.builders import simple_dataset_builder as sdb
from vemo_ostrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vemo_ostrel.core.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder
from vemo_ostrel.core.datasets.dataset_error import DatasetError as LeafDatasetError
from vemo_ostrel.core.datasets.pandas import SimplePandasDataset
from vemo_ostrel.core.datasets.utils import split_dataset


def frame(n=20, seed=0):
    rng = np.random.RandomState(seed)
    return pd.DataFrame(
        {
            "a": rng.normal(size=n),
            "b": rng.choice(["x", "y"], n),
            "c": np.arange(n) * 1.5,
            "target": rng.normal(size=n),
        }
    )


class Recorder:
    """Stands in for the dataset class and keeps the keywords it was given."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def record_build(monkeypatch):
    monkeypatch.setattr(sdb, "SimplePandasDataset", Recorder)


# ---------------------------------------------------------------- module and error


def test_package_exports_and_one_dataset_error():
    assert builders_pkg.__all__ == ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
    namespace = {}
    exec("from vemo_ostrel.core.datasets.builders import *", namespace)
    assert {k for k in namespace if not k.startswith("__")} == {"SimpleDatasetBuilder", "BiasDatasetBuilder"}
    from vemo_ostrel.core.datasets.builders import bias_dataset_builder

    assert DatasetError is LeafDatasetError is bias_dataset_builder.DatasetError
    assert DatasetError.__bases__ == (Exception,) and not issubclass(DatasetError, ValueError)
    with pytest.raises(DatasetError) as caught:
        SimpleDatasetBuilder().build()
    assert str(caught.value) == "No training, test or validation data provided."


# ---------------------------------------------------------------- state and setters


def test_new_builder_state():
    b = SimpleDatasetBuilder()
    assert b.feature_data.empty and b.feature_data.shape == (0, 0)
    assert b.target_data.dtype == np.int64 and len(b.target_data) == 0
    assert b.prediction_data is None and b.prediction_name is None
    assert b.name == "" and b.target_name == ""
    assert b.categorical_features == b.continuous_features == b.id_features == b.date_features == []
    assert b.target_categorical is True and b.prediction_categorical is True
    assert b.splits == () and not hasattr(b, "random_seed")
    assert SimpleDatasetBuilder().categorical_features is not b.categorical_features


def test_reset_keeps_seed_and_replaces_objects():
    b = SimpleDatasetBuilder().add_train_test_valid_splits((0.5, 0.3, 0.2), 7)
    old_lists = b.categorical_features
    assert b.reset() is b
    assert b.splits == () and b.random_seed == 7
    assert b.categorical_features is not old_lists


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.add_name("n"),
        lambda b: b.add_target_name("t"),
        lambda b: b.add_prediction_name("p"),
        lambda b: b.add_feature_names(["a"]),
        lambda b: b.add_feature_data(pd.DataFrame()),
        lambda b: b.add_target_data(pd.Series(dtype=float)),
        lambda b: b.add_prediction_data(pd.Series(dtype=float)),
        lambda b: b.add_feature_training_data(pd.DataFrame()),
        lambda b: b.add_target_training_data(pd.Series(dtype=float)),
        lambda b: b.add_prediction_training_data(pd.Series(dtype=float)),
        lambda b: b.add_feature_validation_data(pd.DataFrame()),
        lambda b: b.add_target_validation_data(pd.Series(dtype=float)),
        lambda b: b.add_prediction_validation_data(pd.Series(dtype=float)),
        lambda b: b.add_feature_test_data(pd.DataFrame()),
        lambda b: b.add_target_test_data(pd.Series(dtype=float)),
        lambda b: b.add_prediction_test_data(pd.Series(dtype=float)),
        lambda b: b.set_categorical_target(),
        lambda b: b.set_continuous_target(),
        lambda b: b.set_categorical_prediction(),
        lambda b: b.set_continuous_prediction(),
        lambda b: b.add_train_test_valid_splits(),
        lambda b: b.add_categorical_features([]),
        lambda b: b.add_continuous_features([]),
        lambda b: b.add_id_features([]),
        lambda b: b.add_date_features([]),
        lambda b: b.reset(),
    ],
)
def test_setters_return_the_builder(call):
    b = SimpleDatasetBuilder()
    assert call(b) is b


def test_plain_setters_keep_the_object():
    b = SimpleDatasetBuilder()
    names, data = ["a"], pd.DataFrame({"a": [1]})
    b.add_feature_names(names).add_feature_training_data(data)
    assert b.feature_names is names and b.training_data is data


@pytest.mark.parametrize(
    "given, expected",
    [
        ((3, 1, 1), (0.6, 0.2, 0.2)),
        ((0.5, 0.5, 0.5, 0.5), (0.25, 0.25, 0.25)),
        ((0.7, 0.2, 0.1), (0.7000000000000001, 0.20000000000000004, 0.10000000000000002)),
    ],
)
def test_split_shares_are_rescaled(given, expected):
    b = SimpleDatasetBuilder().add_train_test_valid_splits(given, random_seed=5)
    assert b.splits == expected and b.random_seed == 5


def test_split_shares_summing_to_one_are_kept_as_given():
    b = SimpleDatasetBuilder().add_train_test_valid_splits()
    assert b.splits == (0.6, 0.2, 0.2) and b.random_seed == 2
    shares = [0.5, 0.25, 0.25]
    assert SimpleDatasetBuilder().add_train_test_valid_splits(shares).splits is shares


@pytest.mark.parametrize("shares, error", [((0, 0, 0), ZeroDivisionError), ((0.5, 0.2), IndexError)])
def test_unusable_split_shares_change_nothing(shares, error):
    b = SimpleDatasetBuilder().add_train_test_valid_splits((0.5, 0.3, 0.2), 7)
    with pytest.raises(error):
        b.add_train_test_valid_splits(shares, 9)
    assert b.splits == (0.5, 0.3, 0.2) and b.random_seed == 7


def test_role_operations_keep_roles_disjoint():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "c", "d"])
    b.add_id_features(["d"]).add_categorical_features(["a"])
    assert b.categorical_features == ["a"] and b.id_features == ["d"]
    assert sorted(b.continuous_features) == ["b", "c"]

    b.add_date_features(["a"])
    assert b.categorical_features == [] and sorted(b.continuous_features) == ["b", "c"]

    b.add_continuous_features([])
    assert b.continuous_features == [] and sorted(b.categorical_features) == ["b", "c"]
    assert b.date_features == ["a"] and b.id_features == ["d"]


def test_role_lists_are_changed_in_place():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b"])
    lists = (b.categorical_features, b.continuous_features, b.id_features, b.date_features)
    b.add_categorical_features(["a"]).add_continuous_features(["a"]).add_id_features(["b"]).add_date_features([])
    assert (b.categorical_features, b.continuous_features, b.id_features, b.date_features) == lists
    assert all(x is y for x, y in zip(lists, (b.categorical_features, b.continuous_features, b.id_features, b.date_features)))


def test_unknown_role_name_is_refused_without_change():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_categorical_features(["a"])
    with pytest.raises(DatasetError) as caught:
        b.add_categorical_features(["a", "x"])
    assert str(caught.value) == "The features {'x'} are not in the set"
    assert b.categorical_features == ["a"] and b.continuous_features == ["b"]


def test_role_operation_before_feature_names():
    b = SimpleDatasetBuilder()
    assert b.add_id_features([]) is b
    with pytest.raises(DatasetError):
        b.add_id_features(["a"])


def test_repeated_names():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b"])
    assert b.add_continuous_features(["b", "b"]).continuous_features == ["b"]
    assert b.add_categorical_features(["b", "b"]).categorical_features == ["b", "b"]


# ---------------------------------------------------------------- build


def test_whole_data_without_shares_is_not_data():
    b = SimpleDatasetBuilder().add_feature_data(frame()[["a"]])
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        b.build()
    only_target = SimpleDatasetBuilder().add_target_training_data(pd.Series([1, 2]))
    with pytest.raises(DatasetError):
        only_target.build()


def test_split_data_path_passes_the_builders_objects(record_build):
    x = frame()[["a", "c"]]
    b = (
        SimpleDatasetBuilder()
        .add_train_test_valid_splits((0.8, 0.2, 0.0))
        .add_feature_names(["a", "c"])
        .add_feature_training_data(x)
        .add_target_training_data(pd.Series(range(20)))
        .add_categorical_features([])
    )
    rec = b.build()
    assert list(rec.kwargs) == [
        "x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid",
        "x_test", "y_test", "prediction_test", "feature_names", "categorical_features",
        "continuous_features", "id_features", "date_features", "target_name", "prediction_name",
        "name", "target_categorical", "prediction_categorical",
    ]  # fmt: skip
    assert rec.kwargs["x_train"] is x
    assert rec.kwargs["x_valid"] is b.validation_data and rec.kwargs["y_test"] is b.test_target
    assert rec.kwargs["prediction_train"] is None and rec.kwargs["prediction_test"] is None
    assert rec.kwargs["continuous_features"] is b.continuous_features
    assert rec.kwargs["feature_names"] is b.feature_names


def test_whole_data_path_uses_split_positions_and_ignores_split_data(record_build):
    df = frame(30)
    b = (
        SimpleDatasetBuilder()
        .add_feature_data(df[["a", "b"]])
        .add_target_data(df["target"])
        .add_prediction_data(df["c"])
        .add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=4)
        .add_feature_training_data(df.iloc[:3])
    )
    fields = dict(vars(b))
    first, second = b.build().kwargs, b.build().kwargs
    positions = split_dataset(df, (0.6, 0.2, 0.2), 4)
    for part, pos in zip(("train", "valid", "test"), positions):
        pd.testing.assert_frame_equal(first[f"x_{part}"], df[["a", "b"]].iloc[list(pos)])
        pd.testing.assert_series_equal(first[f"y_{part}"], df["target"].iloc[list(pos)])
        pd.testing.assert_series_equal(first[f"prediction_{part}"], df["c"].iloc[list(pos)])
        pd.testing.assert_frame_equal(first[f"x_{part}"], second[f"x_{part}"])
    assert all(vars(b)[k] is v for k, v in fields.items())


def test_whole_data_without_testing_share_gives_empty_parts(record_build):
    df = frame(10)
    rec = (
        SimpleDatasetBuilder()
        .add_feature_data(df[["a", "b"]])
        .add_target_data(df["target"])
        .add_train_test_valid_splits((0.8, 0.2, 0.0))
        .build()
    )
    assert rec.kwargs["x_test"].shape == (0, 2) and list(rec.kwargs["x_test"].columns) == ["a", "b"]
    assert len(rec.kwargs["y_test"]) == 0 and rec.kwargs["prediction_valid"] is None
    assert len(rec.kwargs["x_train"]) == 8 and len(rec.kwargs["x_valid"]) == 2


def test_build_makes_a_real_dataset():
    ds = SimpleDatasetBuilder.from_dataframe(frame(40), cat_features=["b"]).build()
    assert isinstance(ds, SimplePandasDataset)
    assert ds.number_of_samples == 40
    assert set(ds.categorical_features) == {"b"} and set(ds.continuous_features) == {"a", "c"}


def test_backtick_column_names_are_refused_when_built():
    df = frame().rename(columns={"a": "we`ird"})
    with pytest.raises(DatasetError, match="backtick"):
        SimpleDatasetBuilder.from_dataframe(df, cat_features=["b"]).build()


# ---------------------------------------------------------------- column conversion


def test_smart_convert_dataframe():
    df = pd.DataFrame(
        {
            "num": ["1", "2.5"],
            "mixed": ["1", "word"],
            "when": pd.to_datetime(["2020-01-01", "2021-01-01"], utc=True),
            "date": ["2020-03-01", "word"],
            "plain": ["2020-03-01", "2020-04-01"],
        }
    )
    assert SimpleDatasetBuilder.smart_convert_dataframe(df, ["date"], convert_date_cols=True) is None
    assert df["num"].tolist() == [1.0, 2.5] and df["mixed"].tolist() == ["1", "word"]
    assert str(df["when"].dtype) == "datetime64[ns, UTC]"
    assert pd.api.types.is_datetime64_any_dtype(df["date"]) and pd.isna(df["date"].iloc[1])
    assert df["plain"].dtype == object


@pytest.mark.parametrize("date_features, convert", [(["date"], False), (None, True)])
def test_smart_convert_leaves_dates_alone_unless_asked(date_features, convert):
    df = pd.DataFrame({"date": ["2020-03-01", "word"]})
    SimpleDatasetBuilder.smart_convert_dataframe(df, date_features, convert)
    assert df["date"].tolist() == ["2020-03-01", "word"]


def test_smart_convert_with_format():
    df = pd.DataFrame({"d": ["01/02/2020", "2020-02-01"]})
    SimpleDatasetBuilder.smart_convert_dataframe(df, ["d"], True, "%d/%m/%Y")
    assert df["d"].iloc[0] == pd.Timestamp("2020-02-01") and pd.isna(df["d"].iloc[1])


# ---------------------------------------------------------------- frame factory


def test_from_dataframe_defaults():
    df = frame()
    b = SimpleDatasetBuilder.from_dataframe(df, cat_features=["b"])
    assert b.target_name == "target" and b.feature_names == ["a", "b", "c"]
    assert list(b.feature_data.columns) == ["a", "b", "c"]
    assert b.splits == (0.6, 0.2, 0.2) and b.random_seed == 2
    assert b.target_categorical is False  # distinct floats
    assert b.prediction_name is None and b.prediction_data is None and b.name == ""


@pytest.mark.parametrize("absent", [None, ""])
def test_missing_target_label_means_last_column(absent):
    b = SimpleDatasetBuilder.from_dataframe(frame(), target_feature=absent, cat_features=["b"])
    assert b.target_name == "target" and "target" not in b.feature_names


@pytest.mark.parametrize(
    "columns, label",
    [([0, 1, 2], 0), (["x", False, "y"], False)],
)
def test_falsy_target_labels_name_their_column(columns, label):
    df = pd.DataFrame(np.arange(30).reshape(10, 3), columns=pd.Index(columns, dtype=object))
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature=label, cat_features=[])
    assert b.target_name is label
    assert label not in b.feature_names and len(b.feature_names) == 2
    assert b.target_data.tolist() == df.iloc[:, columns.index(label)].tolist()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(target_feature="nope"), "Target feature nope not present in dataframe."),
        (dict(prediction_feature=""), "Prediction feature  not present in dataframe."),
        (dict(cat_features=["target", "zz"]), "Categorical features specified that are not present in dataframe."),
        (dict(prediction_feature="c", cat_features=["c"]), "Categorical features specified that are not present in dataframe."),
    ],
)
def test_from_dataframe_refusals(kwargs, message):
    with pytest.raises(DatasetError) as caught:
        SimpleDatasetBuilder.from_dataframe(frame(), **kwargs)
    assert str(caught.value) == message


def test_duplicate_columns_refused():
    df = pd.DataFrame([[1, 2, 3]], columns=["a", "a", "t"])
    with pytest.raises(DatasetError, match="^Duplicate columns in dataframe.$"):
        SimpleDatasetBuilder.from_dataframe(df)


def test_empty_frame_is_refused_as_no_data():
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        SimpleDatasetBuilder.from_dataframe(frame().iloc[:0])


def test_target_named_categorical_is_taken_out_of_the_list():
    b = SimpleDatasetBuilder.from_dataframe(frame(), cat_features=["target", "b"])
    assert b.categorical_features == ["b"] and b.target_categorical is True


@pytest.mark.parametrize("n_rows, categorical", [(1000, False), (3000, True)])
def test_binary_integer_target_guess_depends_on_rows(n_rows, categorical):
    df = pd.DataFrame({"a": np.arange(n_rows) * 1.0, "t": np.arange(n_rows) % 2})
    assert SimpleDatasetBuilder.from_dataframe(df, cat_features=[]).target_categorical is categorical


def test_text_target_is_categorical():
    df = frame().assign(target=lambda d: np.where(d["a"] > 0, "yes", "no"))
    assert SimpleDatasetBuilder.from_dataframe(df, cat_features=["b"]).target_categorical is True


def test_guessed_roles():
    b = SimpleDatasetBuilder.from_dataframe(frame())
    assert b.categorical_features == ["b"] and b.continuous_features == ["a", "c"]


def test_continuous_list_complement_and_id_sorting():
    df = pd.DataFrame({"a": [1.0, 2], "b": [1.0, 2], "c": [1.0, 2], "t": [0.5, 1.5]})
    b = SimpleDatasetBuilder.from_dataframe(df, cont_features=["a", "zz"])
    assert sorted(b.categorical_features) == ["b", "c"]
    b = SimpleDatasetBuilder.from_dataframe(df, cont_features=["a"], id_features=["c"])
    assert b.categorical_features == ["b"] and b.id_features == ["c"] and b.continuous_features == ["a"]


def test_categorical_order_kept_unless_lists_named():
    df = pd.DataFrame({"a": [1.0, 2], "b": [1.0, 2], "c": [1.0, 2], "t": [0.5, 1.5]})
    assert SimpleDatasetBuilder.from_dataframe(df, cat_features=["b", "a"]).categorical_features == ["b", "a"]
    b = SimpleDatasetBuilder.from_dataframe(df, cat_features=["b", "a"], date_features=[])
    assert b.categorical_features == ["a", "b"]
    b = SimpleDatasetBuilder.from_dataframe(df, cat_features=["b", "c"], id_features=["c"], cont_features=["b"])
    assert b.categorical_features == ["b"] and b.id_features == ["c"]


def test_id_naming_the_target_is_refused():
    with pytest.raises(DatasetError, match="The features {'target'} are not in the set"):
        SimpleDatasetBuilder.from_dataframe(frame(), id_features=["target"])


def test_from_dataframe_leaves_the_callers_data_alone():
    df = pd.DataFrame({"n": ["1", "2", "3"], "d": ["2020-01-01", "2020-01-02", "x"], "t": [0.1, 0.2, 0.3]})
    original = df.copy()
    cats = ["n", "t"]
    b = SimpleDatasetBuilder.from_dataframe(df, cat_features=cats, date_features=["d"], convert_date_cols=True)
    pd.testing.assert_frame_equal(df, original)
    assert cats == ["n", "t"]
    assert pd.api.types.is_datetime64_any_dtype(b.feature_data["d"]) and b.feature_data["n"].dtype == np.int64


def test_builder_and_dataset_hold_no_memory_of_the_callers_frame():
    df = frame(40).assign(pred=lambda d: d["target"] > 0)
    original = df.copy()
    roles = dict(target_feature="target", prediction_feature="pred", cat_features=["b"])
    b = SimpleDatasetBuilder.from_dataframe(df, **roles)
    split = SimpleDatasetBuilder.from_split_dataframes(df, **roles)
    df.iloc[:, :] = df.iloc[::-1].to_numpy()  # written in place, after the factories
    ds, split_ds = b.build(), split.build()
    rebuilt = SimpleDatasetBuilder.from_dataframe(original, **roles).build()
    assert ds.checksum == rebuilt.checksum
    assert split_ds.features_training.equals(original.drop(columns=["target", "pred"]))
    df.iloc[:, :] = original.to_numpy()
    for values in (b.feature_data, b.target_data, b.prediction_data):
        values.iloc[0] = values.iloc[1]  # the builder's own copies
    pd.testing.assert_frame_equal(df, original)


@pytest.mark.parametrize("label", ["target", "a"])  # features side by side, and on both sides of the target
@pytest.mark.parametrize("shares", [(0.8, 0.2, 0.0), (0.6, 0.2, 0.2)])
def test_one_call_dataset_holds_no_memory_of_the_callers_frame(label, shares):
    df = frame(40)
    original = df.copy()
    ds = SimpleDatasetBuilder.dataset(df, label=label, cat_col=["b"], train_valid_test_splits=shares)
    expected = SimpleDatasetBuilder.dataset(original.copy(), label=label, cat_col=["b"], train_valid_test_splits=shares)
    df.iloc[:, :] = df.iloc[::-1].to_numpy()  # written in place, after the build
    assert ds.overall_checksum == expected.overall_checksum
    pd.testing.assert_frame_equal(ds.features_training, expected.features_training)
    df.iloc[:, :] = original.to_numpy()
    rows = ds.features_training
    rows.iloc[0] = rows.iloc[1]  # the dataset's own rows
    pd.testing.assert_frame_equal(df, original)


def test_bias_builder_holds_no_memory_of_the_callers_frame():
    df = frame(20).assign(sex=lambda d: np.arange(len(d)) % 2)
    b = BiasDatasetBuilder.from_dataframe(df, protected_feature="sex", cat_features=["b"])
    split = BiasDatasetBuilder.from_split_dataframes(df.iloc[:15], df.iloc[15:], protected_feature="sex",
                                                     cat_features=["b"])  # fmt: skip
    df.loc[:, "sex"] = 7
    df.loc[:, "a"] = 0.0
    assert set(b.protected_data) == {0, 1} and (b.feature_data["a"] != 0).all()
    assert set(split.protected_training_data) == {0, 1} and set(split.protected_validation_data) == {0, 1}
    assert (split.training_data["a"] != 0).all()


def test_prediction_column():
    df = frame().assign(pred=lambda d: d["target"] > 0)
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature="target", prediction_feature="pred", cat_features=["b"])
    assert b.prediction_name == "pred" and b.prediction_data.tolist() == df["pred"].tolist()
    assert "pred" not in b.feature_names and b.prediction_categorical is True


def test_factories_return_the_calling_class():
    class Sub(SimpleDatasetBuilder):
        pass

    assert type(Sub.from_dataframe(frame(), cat_features=["b"], dataset_name="n")) is Sub
    assert type(Sub.from_split_dataframes(frame(), cat_features=["b"])) is Sub


# ---------------------------------------------------------------- split-frame factory


def test_only_training_given():
    df = frame(10)
    b = SimpleDatasetBuilder.from_split_dataframes(df, cat_features=["b"])
    assert len(b.training_data) == 10 and len(b.validation_data) == 0 and len(b.test_data) == 0
    assert list(b.validation_data.columns) == ["a", "b", "c"]
    assert b.splits == ()


def test_only_testing_given():
    b = SimpleDatasetBuilder.from_split_dataframes(testing=frame(5), cat_features=["b"])
    assert len(b.test_data) == 5 and len(b.training_data) == 0


@pytest.mark.parametrize(
    "frames",
    [{}, dict(training=frame().iloc[:0], validation=frame().iloc[:0], testing=frame().iloc[:0])],
)
def test_no_split_data(frames):
    with pytest.raises(DatasetError, match="^No feature data provided.$"):
        SimpleDatasetBuilder.from_split_dataframes(**frames)


@pytest.mark.parametrize(
    "other",
    [
        frame().assign(extra=1),
        frame().rename(columns={"a": "z"}),  # same count, other labels
        frame()[["a", "b", "c"]],
    ],
)
@pytest.mark.parametrize("part", ["validation", "testing"])
def test_parts_must_share_the_training_columns(other, part):
    with pytest.raises(DatasetError) as caught:
        SimpleDatasetBuilder.from_split_dataframes(training=frame(), **{part: other})
    assert str(caught.value) == f"{part.capitalize()} dataframe contains columns not in training dataframe"


def test_parts_with_columns_in_another_order_are_aligned():
    train, valid = frame(6), frame(4, seed=1)
    b = SimpleDatasetBuilder.from_split_dataframes(train, valid[["target", "c", "b", "a"]], cat_features=["b"])
    pd.testing.assert_frame_equal(b.validation_data, valid[["a", "b", "c"]].reset_index(drop=True))
    assert b.validation_target.tolist() == valid["target"].tolist()


@pytest.mark.parametrize("part", ["training", "validation", "testing"])
def test_duplicate_columns_in_a_part(part):
    dup = pd.DataFrame([[1, 2, 3, 4]], columns=["a", "b", "b", "target"])
    frames = {"training": frame(), part: dup}
    with pytest.raises(DatasetError, match=f"^Duplicate columns in {part} dataframe.$"):
        SimpleDatasetBuilder.from_split_dataframes(**frames)


def test_parts_are_cut_by_position_and_renumbered():
    df = frame(10).assign(pred=lambda d: d["target"] > 0)
    train = df.iloc[:6].set_axis(range(100, 106))
    valid, test = df.iloc[6:8], df.iloc[8:]
    originals = [f.copy() for f in (train, valid, test)]
    b = SimpleDatasetBuilder.from_split_dataframes(
        train, valid, test, target_feature="target", prediction_feature="pred", cat_features=["b"]
    )
    for f, o in zip((train, valid, test), originals):
        pd.testing.assert_frame_equal(f, o)
    assert [len(b.training_data), len(b.validation_data), len(b.test_data)] == [6, 2, 2]
    assert [len(b.training_target), len(b.validation_target), len(b.test_target)] == [6, 2, 2]
    assert b.training_data.index.tolist() == list(range(6)) and b.test_data.index.tolist() == [0, 1]
    assert b.test_prediction.tolist() == test["pred"].tolist()
    assert b.test_prediction.index.equals(b.test_data.index)
    assert b.validation_target.tolist() == valid["target"].tolist()


def test_split_target_defaults_to_last_column_as_text():
    df = pd.DataFrame(np.arange(12.0).reshape(4, 3) * [1, 1, 0.5], columns=[3, 4, 5])
    b = SimpleDatasetBuilder.from_split_dataframes(df, cat_features=[])
    assert b.target_name == "5" and b.feature_names == [3, 4]


def test_split_empty_target_label_is_a_label():
    with pytest.raises(DatasetError, match="^Target feature  not present in dataframes.$"):
        SimpleDatasetBuilder.from_split_dataframes(frame(), target_feature="")


def test_split_categorical_naming_prediction_fails_in_the_role_operation():
    df = frame().assign(pred=1)
    with pytest.raises(DatasetError, match="The features {'pred'} are not in the set"):
        SimpleDatasetBuilder.from_split_dataframes(df, target_feature="target", prediction_feature="pred", cat_features=["pred"])


def test_split_categorical_list_reaches_builder_as_array(monkeypatch):
    seen = []
    original = SimpleDatasetBuilder.add_categorical_features

    def spy(self, categorical_features):
        seen.append(categorical_features)
        return original(self, categorical_features)

    monkeypatch.setattr(SimpleDatasetBuilder, "add_categorical_features", spy)
    SimpleDatasetBuilder.from_split_dataframes(frame(), cat_features=["b"])
    SimpleDatasetBuilder.from_dataframe(frame(), cat_features=["b"])
    assert isinstance(seen[0], np.ndarray) and isinstance(seen[1], list)


# ---------------------------------------------------------------- array factories


def test_from_nparray():
    array = frame(10)[["a", "c", "target"]].to_numpy()
    b = SimpleDatasetBuilder.from_nparray(array, ["a", "c", "target"], cat_features=[])
    assert isinstance(b, SimpleDatasetBuilder) and b.splits == (0.6, 0.2, 0.2) and b.random_seed == 2
    assert b.feature_names == ["a", "c"] and b.target_name == "target"
    with pytest.raises(DatasetError) as caught:
        SimpleDatasetBuilder.from_nparray(np.zeros((2, 3)), ["a", "b", "c", "d"])
    assert str(caught.value) == "The number of feature names does not match the number of columns in the provided array."


def test_from_split_nparrays():
    good, bad = np.arange(12.0).reshape(4, 3), np.zeros((2, 2))
    b = SimpleDatasetBuilder.from_split_nparrays(good, good[:2], good[:1], ["a", "b", "t"], cat_features=[])
    assert [len(b.training_data), len(b.validation_data), len(b.test_data)] == [4, 2, 1]
    with pytest.raises(DatasetError) as caught:
        SimpleDatasetBuilder.from_split_nparrays(good, bad, bad, ["a", "b", "t"])
    assert str(caught.value) == "The number of feature names does not match the number of columns in the validation array."


def test_bias_builder_shares_the_conversion():
    assert BiasDatasetBuilder.smart_convert_dataframe is SimpleDatasetBuilder.smart_convert_dataframe
