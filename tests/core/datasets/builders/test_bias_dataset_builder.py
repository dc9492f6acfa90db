import logging

import numpy as np
import pandas as pd
import pytest
from numpy.random import RandomState

from vemo_ostrel.core.datasets.builders import bias_dataset_builder as bdb
from vemo_ostrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vemo_ostrel.core.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.datasets.utils import split_dataset

BUILDER_LOGGER = "vemo_ostrel.core.datasets.builders.bias_dataset_builder"


def frame(n=20, seed=0):
    rng = np.random.RandomState(seed)
    return pd.DataFrame(
        {
            "a": rng.normal(size=n),
            "sex": rng.choice(["f", "m"], n),
            "b": rng.choice(["x", "y"], n),
            "target": rng.normal(size=n),
        }
    )


def expected_synthetic(seed, *row_counts):
    generator = RandomState(seed)
    name = "protected_feature" + f"{generator.randint(1, 1000):04d}"
    return name, [generator.choice([0, 1], n).tolist() for n in row_counts]


class Recorder:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def record_build(monkeypatch):
    monkeypatch.setattr(bdb, "BiasPandasDataset", Recorder)


# ---------------------------------------------------------------- state


def test_new_builder_and_chaining():
    b = BiasDatasetBuilder()
    assert isinstance(b, SimpleDatasetBuilder)
    assert b.protected_name is None and b.retain_protected_feature is False
    assert b.protected_data.dtype == np.int64 and len(b.protected_data) == 0
    assert b.add_name("n").add_protected_name("sex").set_retain_protected_feature(True) is b
    for call in (
        b.add_protected_data,
        b.add_protected_training_data,
        b.add_protected_validation_data,
        b.add_protected_testing_data,
    ):
        assert call(pd.Series([1])) is b


def test_only_the_training_protected_part_is_kept_by_reference():
    b = BiasDatasetBuilder()
    train, valid, test = pd.Series([0, 1]), pd.Series([0, 1]), pd.Series([0, 1])
    b.add_protected_training_data(train).add_protected_validation_data(valid).add_protected_testing_data(test)
    for s in (train, valid, test):
        s.iloc[0] = 9
    assert b.protected_training_data is train
    assert b.protected_validation_data.tolist() == [0, 1] and b.protected_testing_data.tolist() == [0, 1]


def test_reset_forgets_everything_protected():
    b = BiasDatasetBuilder().add_protected_name("sex").set_retain_protected_feature(True)
    b.add_protected_data(pd.Series([1])).add_protected_training_data(pd.Series([1]))
    b.add_protected_validation_data(pd.Series([1])).add_protected_testing_data(pd.Series([1]))
    assert b.reset() is b
    assert b.protected_name is None and b.retain_protected_feature is False and len(b.protected_data) == 0
    assert b.protected_training_data is None and b.protected_validation_data is None
    assert b.protected_testing_data is None


# ---------------------------------------------------------------- build


def test_build_without_data():
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        BiasDatasetBuilder().build()


def test_whole_data_build_keeps_rows_together():
    df = frame(30).assign(pred=lambda d: d["target"] > 0)
    b = BiasDatasetBuilder.from_dataframe(
        df, (0.6, 0.2, 0.2), target_feature="target", prediction_feature="pred", cat_features=["b"],
        protected_feature="sex", random_seed=3,
    )  # fmt: skip
    ds = b.build()
    assert isinstance(ds, BiasPandasDataset) and ds.protected_name == "sex"
    positions = split_dataset(df, (0.6, 0.2, 0.2), 3)
    got = (
        (ds.features_training, ds.target_training, ds.protected_training, ds.prediction_training),
        (ds.features_validation, ds.target_validation, ds.protected_validation, ds.prediction_validation),
        (ds.features_testing, ds.target_testing, ds.protected_testing, ds.prediction_testing),
    )
    for pos, (x, y, p, pred) in zip(positions, got):
        rows = df.iloc[list(pos)]
        assert x["a"].tolist() == rows["a"].tolist() and y.tolist() == rows["target"].tolist()
        assert p.tolist() == rows["sex"].tolist() and pred.tolist() == rows["pred"].tolist()
    assert "sex" not in ds.feature_names

    again = b.build()
    assert again is not ds and again.overall_checksum == ds.overall_checksum


def test_build_keywords(record_build):
    b = BiasDatasetBuilder.from_dataframe(frame(), cat_features=["b"], protected_feature="sex")
    kwargs = b.build().kwargs
    assert kwargs["col"] == {
        "features_col": b.feature_names,
        "cat_col": b.categorical_features,
        "cont_col": b.continuous_features,
    }
    assert kwargs["col"]["cat_col"] is b.categorical_features
    assert "prediction_categorical" not in kwargs and "history" not in kwargs
    assert kwargs["protected_name"] == "sex" and kwargs["prediction_train"] is None


def test_split_build_uses_per_split_parts(record_build):
    df = frame(10)
    b = BiasDatasetBuilder.from_split_dataframes(df.iloc[:6], df.iloc[6:], cat_features=["b"], protected_feature="sex")
    b.add_train_test_valid_splits((0.5, 0.5, 0.0))  # ignored: no whole data
    kwargs = b.build().kwargs
    assert kwargs["x_train"] is b.training_data and kwargs["protected_train"] is b.protected_training_data
    assert kwargs["protected_valid"].tolist() == df["sex"].iloc[6:].tolist()
    assert len(kwargs["protected_test"]) == 0 and kwargs["protected_test"].dtype == np.int64


def test_retain_flag_does_not_change_build():
    b = BiasDatasetBuilder.from_dataframe(frame(), cat_features=["b"], protected_feature="sex")
    plain = b.build()
    assert b.set_retain_protected_feature(True).build().checksum == plain.checksum


# ---------------------------------------------------------------- factories


def test_synthetic_protected_column_is_seeded_and_warned(caplog):
    df = frame(20)
    original = df.copy()
    name, (values,) = expected_synthetic(2, 20)
    with caplog.at_level(logging.WARNING, logger=BUILDER_LOGGER):
        first = BiasDatasetBuilder.from_dataframe(df, cat_features=["b", "sex"])
    second = BiasDatasetBuilder.from_dataframe(df, cat_features=["b", "sex"])
    assert first.protected_name == second.protected_name == name
    assert name.startswith("protected_feature0") and len(name) == len("protected_feature") + 4
    assert first.protected_data.tolist() == second.protected_data.tolist() == values
    assert name not in first.feature_names and "sex" in first.feature_names
    pd.testing.assert_frame_equal(df, original)
    assert any(name in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)


def test_named_protected_column_gives_no_warning(caplog):
    with caplog.at_level(logging.WARNING, logger=BUILDER_LOGGER):
        BiasDatasetBuilder.from_dataframe(frame(), cat_features=["b"], protected_feature="sex")
    assert not caplog.records


def test_protected_column_and_categorical_list():
    cats = ["b", "sex"]
    b = BiasDatasetBuilder.from_dataframe(frame(), cat_features=cats, protected_feature="sex")
    assert cats == ["b", "sex"] and b.categorical_features == ["b"] and "sex" not in b.feature_names
    b = BiasDatasetBuilder.from_dataframe(frame(), cat_features=cats, protected_feature="sex", retain_protected_feature=True)
    assert b.categorical_features == ["b", "sex"] and "sex" in b.feature_names
    assert b.retain_protected_feature is False  # the data already carries the choice
    assert b.protected_data.tolist() == frame()["sex"].tolist()


def test_protected_name_in_other_lists_is_handed_on():
    df = frame().assign(sex=np.arange(20) * 1.0)
    with pytest.raises(DatasetError, match="The features {'sex'} are not in the set"):
        BiasDatasetBuilder.from_dataframe(df, cat_features=["b"], id_features=["sex"], protected_feature="sex")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: BiasDatasetBuilder.from_dataframe(frame(), protected_feature="race"),
         "Protected feature race not present in dataframe."),
        (lambda: BiasDatasetBuilder.from_split_dataframes(frame(), frame(), frame().drop(columns="sex"), protected_feature="sex"),
         "Protected feature sex not present in testing dataframe."),
        (lambda: BiasDatasetBuilder.from_split_dataframes(frame(), frame().drop(columns="sex"), protected_feature="sex"),
         "Protected feature sex not present in validation dataframe."),
        (lambda: BiasDatasetBuilder.from_nparray(np.zeros((3, 4)), ["a", "b", "c"]),
         "The number of feature names does not match the number of columns in the provided array."),
        (lambda: BiasDatasetBuilder.from_split_nparrays(np.zeros((3, 3)), np.zeros((3, 2)), np.zeros((3, 2)), ["a", "b", "c"]),
         "The number of feature names does not match the number of columns in the validation array."),
        (lambda: BiasDatasetBuilder.from_dataframe(pd.DataFrame([[1, 2, 3]], columns=["s", "s", "t"]), protected_feature="s"),
         "Duplicate columns in dataframe."),
    ],
)  # fmt: skip
def test_factory_refusals(call, message):
    with pytest.raises(DatasetError) as caught:
        call()
    assert str(caught.value) == message


def test_split_synthetic_column_leaves_callers_frames_alone():
    train, test = frame(6), frame(3, seed=1)
    originals = (train.copy(), test.copy())
    name, (train_values, test_values) = expected_synthetic(5, 6, 3)
    b = BiasDatasetBuilder.from_split_dataframes(train, testing=test, cat_features=["b", "sex"], random_seed=5)
    pd.testing.assert_frame_equal(train, originals[0])
    pd.testing.assert_frame_equal(test, originals[1])
    assert b.protected_name == name
    assert b.protected_training_data.tolist() == train_values and b.protected_testing_data.tolist() == test_values
    assert len(b.protected_validation_data) == 0 and b.protected_validation_data.dtype == np.int64
    assert name not in b.feature_names


def test_split_retained_protected_column():
    df = frame(10)
    b = BiasDatasetBuilder.from_split_dataframes(
        df.iloc[:7], df.iloc[7:], cat_features=["b", "sex"], protected_feature="sex", retain_protected_feature=True
    )
    assert "sex" in b.feature_names and "sex" in b.categorical_features
    assert b.protected_validation_data.tolist() == df["sex"].iloc[7:].tolist()


def test_digit_texts_become_numbers_on_the_split_route_only():
    df = frame(8).assign(sex=["0", "1"] * 4)
    split = BiasDatasetBuilder.from_split_dataframes(df, cat_features=["b"], protected_feature="sex")
    assert split.protected_training_data.tolist() == [0, 1] * 4
    words = BiasDatasetBuilder.from_split_dataframes(df.assign(sex="w"), cat_features=["b"], protected_feature="sex")
    assert words.protected_training_data.tolist() == ["w"] * 8
    whole = BiasDatasetBuilder.from_dataframe(df, cat_features=["b"], protected_feature="sex")
    assert whole.protected_data.tolist() == ["0", "1"] * 4


def test_array_factories():
    data = frame(10).assign(sex=lambda d: (d["sex"] == "m").astype(float))[["a", "sex", "target"]].to_numpy()
    b = BiasDatasetBuilder.from_nparray(data, ["a", "sex", "target"], cat_features=[], protected_feature="sex")
    assert b.protected_name == "sex" and b.feature_names == ["a"] and b.splits == (0.6, 0.2, 0.2)
    b = BiasDatasetBuilder.from_split_nparrays(data[:6], data[6:8], data[8:], ["a", "sex", "target"], cat_features=[])
    name, _ = expected_synthetic(2, 0)
    assert b.protected_name == name and b.feature_names == ["a", "sex"]
    b = BiasDatasetBuilder.from_split_nparrays(
        data[:6], data[6:8], data[8:], ["a", "sex", "target"], cat_features=[], protected_feature="sex"
    )
    assert b.feature_names == ["a"] and len(b.protected_testing_data) == 2


def test_factories_return_the_calling_class():
    class Sub(BiasDatasetBuilder):
        pass

    data = np.arange(12.0).reshape(4, 3)
    assert type(Sub.from_dataframe(frame(), cat_features=["b"], protected_feature="sex")) is Sub
    assert type(Sub.from_split_dataframes(frame(), cat_features=["b"], protected_feature="sex")) is Sub
    assert type(Sub.from_nparray(data, ["a", "p", "t"], cat_features=[], protected_feature="p")) is Sub
    assert type(Sub.from_split_nparrays(data, data, data, ["a", "p", "t"], cat_features=[])) is Sub
