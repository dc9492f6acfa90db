import copy
import datetime
import json

import pytest

pytest.importorskip("pyspark")

from vemo_ostrel.core.config import vemo_config  # noqa: E402
from vemo_ostrel.core.db import events  # noqa: E402
from vemo_ostrel.spark.datasets import SimpleSparkDataset  # noqa: E402
from vemo_ostrel.spark.datasets.builders import simple_dataset_builder as sdb  # noqa: E402
from vemo_ostrel.spark.datasets.builders.simple_dataset_builder import (  # noqa: E402
    DatasetError,
    SimpleSparkDatasetBuilder,
)


ROWS = [
    ("a", 1, 0.5, 10, "x", 0.1),
    ("b", 2, 1.5, 20, "y", 0.9),
    ("a", 3, 2.5, 30, "x", 0.2),
    ("c", 4, 3.5, 40, "y", 0.8),
    ("b", 5, 4.5, 50, "x", 0.7),
    ("a", 6, 5.5, 60, "y", 0.3),
]
COLUMNS = ["colour", "count", "size", "ident", "label", "score"]


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(ROWS, COLUMNS)


# ---------------------------------------------------------------- state, splits and roles


def test_new_builder_and_reset_restore_every_field_but_the_seed():
    builder = SimpleSparkDatasetBuilder()
    fresh = copy.deepcopy(vars(builder))
    assert fresh == {
        "random_seed": None,
        "feature_data": None,
        "name": "",
        "training_data": None,
        "validation_data": None,
        "test_data": None,
        "feature_names": [],
        "categorical_features": [],
        "continuous_features": [],
        "date_features": [],
        "id_features": [],
        "target_name": "",
        "prediction_name": None,
        "target_categorical": True,
        "splits": (),
    }
    chained = (
        builder.add_name("n")
        .add_target_name("t")
        .add_prediction_name("p")
        .add_feature_names(["a", "b"])
        .add_feature_data("frame")
        .add_feature_training_data("tr")
        .add_feature_validation_data("va")
        .add_feature_test_data("te")
        .add_train_test_valid_splits((1, 1, 2), 7)
        .add_categorical_features(["a"])
        .set_continuous_target()
    )
    assert chained is builder
    assert builder.reset() is builder
    assert vars(builder) == dict(fresh, random_seed=7)
    # Every list is a new one: filling one builder's list leaves another's alone.
    other = SimpleSparkDatasetBuilder()
    builder.feature_names.append("z")
    assert other.feature_names == []


@pytest.mark.parametrize(
    "shares, stored",
    [
        ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)),
        ((3, 1, 1), [0.6, 0.2, 0.2]),
        ((0.7, 0.2, 0.1), [0.7000000000000001, 0.20000000000000004, 0.10000000000000002]),
        ((), []),
    ],
)
def test_split_shares_are_normalised_only_when_they_do_not_add_up_to_one(shares, stored):
    builder = SimpleSparkDatasetBuilder().add_train_test_valid_splits(shares, 5)
    assert builder.splits == stored
    assert type(builder.splits) is type(stored)
    assert builder.random_seed == 5


def test_split_shares_default_and_zero_sum():
    builder = SimpleSparkDatasetBuilder().add_train_test_valid_splits()
    assert (builder.splits, builder.random_seed) == ((0.6, 0.2, 0.2), 2)
    with pytest.raises(ZeroDivisionError):
        builder.add_train_test_valid_splits((0.0, 0.0, 0.0), 9)
    assert (builder.splits, builder.random_seed) == ((0.6, 0.2, 0.2), 2)


def test_role_operations_keep_roles_apart_and_refill_the_opposite_role():
    b = SimpleSparkDatasetBuilder().add_feature_names(["a", "b", "c", "d"])
    b.add_categorical_features(["a"])
    assert (b.categorical_features, set(b.continuous_features)) == (["a"], {"b", "c", "d"})
    b.add_id_features(["d"])
    assert (b.id_features, set(b.continuous_features), b.categorical_features) == (["d"], {"b", "c"}, ["a"])
    b.add_continuous_features(["a"])
    assert (b.continuous_features, set(b.categorical_features), b.id_features) == (["a"], {"b", "c"}, ["d"])
    b.add_date_features(["b"])
    assert (b.date_features, set(b.categorical_features)) == (["b"], {"c"})
    # Repeats: kept by the categorical role, dropped by the continuous one.
    b.add_categorical_features(["a", "a"])
    assert b.categorical_features == ["a", "a"]
    b.add_continuous_features(["c", "c"])
    assert b.continuous_features == ["c"]
    # An empty categorical list makes every feature that is not id or date continuous.
    b.add_categorical_features([])
    assert (b.categorical_features, set(b.continuous_features)) == ([], {"a", "c"})


@pytest.mark.parametrize(
    "operation", ["add_categorical_features", "add_continuous_features", "add_id_features", "add_date_features"]
)
def test_role_operations_refuse_names_that_are_not_features(operation):
    b = SimpleSparkDatasetBuilder().add_feature_names(["a", "b"]).add_categorical_features(["a"])
    before = {k: list(v) for k, v in vars(b).items() if k.endswith("_features")}
    with pytest.raises(DatasetError) as caught:
        getattr(b, operation)(["a", "x"])
    assert str(caught.value) == "The features {'x'} are not in the set"
    assert {k: list(v) for k, v in vars(b).items() if k.endswith("_features")} == before


# ---------------------------------------------------------------- build


def _builder(frame, **fields):
    b = SimpleSparkDatasetBuilder().add_feature_names(COLUMNS[:-1]).add_target_name("score")
    b.add_categorical_features(["colour", "label"])
    for key, value in fields.items():
        setattr(b, key, value)
    return b


def test_build_checks_that_some_split_holds_rows(frame):
    empty = frame.limit(0)
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        _builder(frame, feature_data=frame).build()
    with pytest.raises(DatasetError, match="No training, test or validation data"):
        _builder(frame, training_data=empty, validation_data=empty, test_data=empty).build()
    dataset = _builder(frame, training_data=empty, test_data=frame).build()
    assert isinstance(dataset, SimpleSparkDataset)
    assert dataset.name == ""
    assert dataset.prediction_name is None
    assert dataset._testing_data.count() == len(ROWS)


@pytest.mark.parametrize("shares", [(0.5, 0.5), (0.25, 0.25, 0.25, 0.25)])
def test_build_needs_three_split_shares(frame, shares):
    b = _builder(frame, feature_data=frame, training_data=frame).add_train_test_valid_splits(shares, 1)
    with pytest.raises(ValueError, match="3"):
        b.build()
    assert (b.training_data, b.validation_data, b.test_data) == (frame, None, None)


def test_build_splits_feature_data_over_given_splits(frame):
    b = _builder(frame, feature_data=frame, training_data=frame.limit(1)).add_train_test_valid_splits((1, 0, 0), 3)
    b.add_name("whole").add_prediction_name(None)
    first = b.build()
    assert b.training_data is not frame
    assert first.name == "whole"
    assert first._training_data.count() == len(ROWS)
    assert first.number_of_samples == len(ROWS)
    assert b.build() is not first


# ---------------------------------------------------------------- frame factories


def test_one_frame_factory_settles_target_roles_and_builder(frame):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="")
    assert b.target_name == "score" and b.feature_names == COLUMNS[:-1]
    assert (b.feature_data, b.splits, b.random_seed) == (frame, (0.6, 0.2, 0.2), 2)
    # Text columns are categorical; 6 distinct integers in 6 rows are continuous; the target is a double.
    assert b.categorical_features == ["colour", "label"]
    assert set(b.continuous_features) == {"count", "size", "ident"}
    assert b.target_categorical is False and b.prediction_name is None and b.name == ""


def test_one_frame_factory_with_caller_lists(frame):
    cats = ["label", "colour"]
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(
        frame,
        splits=(0.5, 0.5, 0.0),
        target_feature="label",
        prediction_feature="nowhere",
        cat_features=cats,
        cont_features=["colour"],
        id_features=["ident"],
        dataset_name="d",
        random_seed=4,
    )
    # The target left the caller's list (in a copy), so it is categorical without a guess.
    assert cats == ["label", "colour"]
    assert b.target_categorical is True and b.target_name == "label"
    # cont_features is ignored when cat_features is given; an id list sorts the categories.
    assert (b.categorical_features, b.id_features) == (["colour"], ["ident"])
    assert set(b.continuous_features) == {"count", "size", "score"}
    assert (b.prediction_name, b.name, b.splits, b.random_seed) == ("nowhere", "d", (0.5, 0.5, 0.0), 4)


def test_one_frame_factory_derives_categories_from_continuous_list(frame):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="count", cont_features=["size"])
    assert set(b.categorical_features) == {"colour", "ident", "label", "score"}
    assert b.continuous_features == ["size"]
    assert b.target_categorical is False


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: SimpleSparkDatasetBuilder.from_spark_dataframe(f, target_feature="nope"), "Target feature nope not present in dataframe."),
        (lambda f: SimpleSparkDatasetBuilder.from_split_spark_dataframes(f, target_feature=""), "Target feature  not present in dataframe."),
        (lambda f: SimpleSparkDatasetBuilder.from_spark_dataframe(f, id_features=["score"]), "The features {'score'} are not in the set"),
        (lambda f: SimpleSparkDatasetBuilder.from_split_spark_dataframes(f, f.select("size", "size")), "Duplicate columns in validation dataframe."),
        (lambda f: SimpleSparkDatasetBuilder.from_split_spark_dataframes(f, f, f.withColumnRenamed("size", "width")), "Testing dataframe contains columns not in training dataframe"),
        (lambda f: SimpleSparkDatasetBuilder.from_split_spark_dataframes(f, f.withColumnRenamed("size", "width")), "Validation dataframe contains columns not in training dataframe"),
    ],
)
def test_frame_factories_refuse_bad_frames(frame, call, message):
    with pytest.raises(DatasetError) as caught:
        call(frame)
    assert str(caught.value) == message


def test_split_factory_fills_absent_splits_and_lines_columns_up_by_name(frame, spark):
    shuffled = frame.select(*reversed(COLUMNS))
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        validation=frame, testing=shuffled, cat_features=["colour", "label"], dataset_name="s"
    )
    # Lined up by position, the testing split's text would land in the target and make it categorical.
    assert b.target_name == "score" and b.target_categorical is False
    assert b.training_data.columns == COLUMNS and b.training_data.count() == 0
    assert b.test_data is shuffled and b.validation_data is frame
    dataset = b.build()
    # The testing split's columns came in reverse order; the whole data still lines them up.
    assert dataset.compare_feature(dataset, "colour")
    assert sorted(r.colour for r in dataset.feature("colour").collect()) == sorted([r[0] for r in ROWS] * 2)


def test_split_factory_with_prediction_builds_a_dataset(frame):
    # The prediction column is counted among the columns the dataset checks.
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(frame, frame, target_feature="count", prediction_feature="score")
    assert "score" not in b.categorical_features
    dataset = b.build()
    assert dataset.prediction_name == "score" and dataset.has_predictions
    assert "score" not in dataset.all_feature_names
    with pytest.raises(ValueError):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(frame, prediction_feature="nowhere", cat_features=["score"])


def test_convert_date_columns(spark):
    df = spark.createDataFrame([("2024-01-02", "02/01/2024", "k")], ["iso", "dmy", "key"])
    assert SimpleSparkDatasetBuilder.convert_date_columns(df, ["iso"]) is df
    assert SimpleSparkDatasetBuilder.convert_date_columns(df, None, convert_date_cols=True) is df
    converted = SimpleSparkDatasetBuilder.convert_date_columns(df, ["iso", "missing"], convert_date_cols=True)
    patterned = SimpleSparkDatasetBuilder.convert_date_columns(df, ["dmy"], True, "dd/MM/yyyy")
    assert converted.first().iso == datetime.datetime(2024, 1, 2)
    assert patterned.first().dmy == datetime.datetime(2024, 1, 2)
    assert converted.columns == df.columns


# ---------------------------------------------------------------- one-call factories


@pytest.fixture
def recorder(record_frame_factories):
    return record_frame_factories(SimpleSparkDatasetBuilder)


@pytest.fixture
def created(monkeypatch):
    seen = []
    monkeypatch.setattr(sdb, "handle_event", lambda *args: seen.append(args))
    return seen


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: SimpleSparkDatasetBuilder.dataset("f", label="y", prediction="y"), DatasetError, "The prediction column cannot be the same as the target/label column"),
        (lambda: SimpleSparkDatasetBuilder.dataset("f", target="t", label="y", prediction="y"), DatasetError, "The prediction column cannot"),
        (lambda: SimpleSparkDatasetBuilder.dataset("f", target="t"), ValueError, "For a spark dataset the target should be in the same dataframe as the features"),
        (lambda: SimpleSparkDatasetBuilder.datasets(validation_target="t", label="y", prediction="y"), ValueError, "For a spark dataset the validation target should"),
        (lambda: SimpleSparkDatasetBuilder.datasets(training_target="t", testing_target="t"), ValueError, "For a spark dataset the training target should"),
        (lambda: SimpleSparkDatasetBuilder.datasets(testing_target="t"), ValueError, "For a spark dataset the testing target should"),
    ],
)
def test_one_call_factories_check_arguments_before_any_work(recorder, created, call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error and str(caught.value).startswith(message)
    assert recorder.calls == [] and created == []


def test_one_call_factories_pass_arguments_and_announce(recorder, created):
    class Sub(SimpleSparkDatasetBuilder):
        pass

    result = Sub.dataset("frame", label="y", prediction="p", name="n")
    assert result is recorder.dataset
    assert created == [(events.Events.DATASET_CREATED, recorder.dataset)]
    assert recorder.calls[0] == dict(
        spark_df="frame", splits=(0.8, 0.2, 0.0), random_seed=2, target_feature="y", prediction_feature="p",
        cat_features=None, cont_features=None, id_features=None, date_features=None,
        convert_date_cols=False, datetime_format="", dataset_name="n",
    )
    SimpleSparkDatasetBuilder.datasets("tr", None, "va", None, "te", register_creation=False, cat_col=["c"])
    assert len(created) == 1
    assert recorder.calls[1] == dict(
        training="tr", validation="va", testing="te", target_feature=None, prediction_feature=None,
        cat_features=["c"], cont_features=None, id_features=None, date_features=None,
        convert_date_cols=False, datetime_format="", dataset_name=None,
    )


def test_one_call_factories_take_missing_arguments_from_the_dataset_section(recorder, created, tmp_path):
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"dataset": {"label": "y", "train_valid_test_splits": [0.5, 0.5, 0.0]}}))
    with vemo_config(str(path)):
        SimpleSparkDatasetBuilder.dataset("f")
        SimpleSparkDatasetBuilder.dataset("f", label=None)
        SimpleSparkDatasetBuilder.datasets("tr")
    assert [c["target_feature"] for c in recorder.calls] == ["y", None, "y"]
    assert recorder.calls[0]["splits"] == [0.5, 0.5, 0.0]
    path.write_text(json.dumps({"dataset": {"target": "t"}}))
    with vemo_config(str(path)), pytest.raises(ValueError, match="target should be in the same dataframe"):
        SimpleSparkDatasetBuilder.dataset("f")


def test_frame_factory_reads_dotted_names_as_names(spark):
    df = spark.createDataFrame([("2024-01-02", 1.0, 0), ("2024-01-03", 2.0, 1)], ["day.start", "size", "the.label"])
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(
        df, cat_features=["size"], date_features=["day.start"], convert_date_cols=True
    )
    assert b.target_name == "the.label" and b.target_categorical is False
    assert b.feature_data.first()["day.start"] == datetime.datetime(2024, 1, 2)
