import json

import pytest

pytest.importorskip("pyspark")

from vemo_ostrel.core.biasparams import BiasParams  # noqa: E402
from vemo_ostrel.core.config import vemo_config  # noqa: E402
from vemo_ostrel.core.db import events  # noqa: E402
from vemo_ostrel.spark.datasets import BiasSparkDataset  # noqa: E402
from vemo_ostrel.spark.datasets.builders import simple_dataset_builder as sdb  # noqa: E402
from vemo_ostrel.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder  # noqa: E402
from vemo_ostrel.spark.datasets.builders.simple_dataset_builder import (  # noqa: E402
    DatasetError,
    SimpleSparkDatasetBuilder,
)

ROWS = [("f", "a", 1.0, 0), ("m", "b", 2.0, 1), ("f", "a", 3.0, 1), ("m", "b", 4.0, 0)]
COLUMNS = ["sex", "group", "size", "outcome"]


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(ROWS, COLUMNS)


def test_bias_builder_state_and_build(frame):
    b = BiasSparkDatasetBuilder()
    assert (b.protected_name, b.retain_protected_feature, b.random_seed) == (None, False, None)
    assert b.add_protected_name("sex").set_retain_protected_feature(True) is b
    b.add_feature_names(COLUMNS[:-1]).add_target_name("outcome").add_categorical_features(["sex", "group"])
    b.add_feature_test_data(frame).add_name("bias")
    dataset = b.build()
    assert isinstance(dataset, BiasSparkDataset)
    assert (dataset.protected_name, dataset._retain_protected_feature, dataset.name) == ("sex", True, "bias")
    assert dataset._testing_data is frame
    assert b.reset() is b
    assert (b.protected_name, b.retain_protected_feature, b.feature_names, b.test_data) == (None, False, [], None)
    b.add_feature_data(frame)
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        b.build()
    # An absent protected name reaches the dataset, which refuses it.
    b.add_feature_names(COLUMNS[:-1]).add_target_name("outcome").add_categorical_features(["sex", "group"])
    b.add_feature_training_data(frame)
    with pytest.raises(ValueError, match="^Protected name not provided$"):
        b.build()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: BiasSparkDatasetBuilder.from_spark_dataframe(f, target_feature="nope"), "Target feature nope not present in dataframe."),
        (lambda f: BiasSparkDatasetBuilder.from_spark_dataframe(f), "No protected feature specified. You might want to use a SimpleDataset."),
        (lambda f: BiasSparkDatasetBuilder.from_split_spark_dataframes(f), "No protected feature specified. You might want to use a SimpleDataset."),
        (lambda f: BiasSparkDatasetBuilder.from_spark_dataframe(f, protected_feature="race"), "Protected feature race not present in dataframe."),
        (lambda f: BiasSparkDatasetBuilder.from_split_spark_dataframes(f, None, f.drop("sex"), protected_feature="sex"), "Protected feature sex not present in testing dataframe."),
    ],
)
def test_bias_frame_factories_check_the_protected_column(frame, call, message):
    with pytest.raises(DatasetError) as caught:
        call(frame)
    assert str(caught.value) == message


@pytest.mark.parametrize("factory", ["from_spark_dataframe", "from_split_spark_dataframes"])
@pytest.mark.parametrize(
    "retain, cats, expected",
    [(False, ["sex"], []), (True, ["sex"], ["sex"]), (False, None, ["group", "sex"])],
)
def test_bias_frame_factories_fill_a_bias_builder(frame, factory, retain, cats, expected):
    cats_before = None if cats is None else list(cats)
    b = getattr(BiasSparkDatasetBuilder, factory)(
        frame, predicted_feature="nowhere", cat_features=cats, protected_feature="sex", retain_protected_feature=retain
    )
    assert isinstance(b, BiasSparkDatasetBuilder)
    assert cats == cats_before
    assert sorted(b.categorical_features) == expected
    assert (b.protected_name, b.retain_protected_feature, b.prediction_name) == ("sex", retain, "nowhere")
    assert b.target_name == "outcome" and "sex" in b.feature_names


@pytest.fixture
def recorder(record_frame_factories):
    return record_frame_factories(BiasSparkDatasetBuilder)


def test_bias_one_call_factories(recorder, monkeypatch):
    created = []
    monkeypatch.setattr(sdb, "handle_event", lambda *args: created.append(args))
    params = BiasParams(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)
    with pytest.raises(DatasetError, match="cannot be the same"):
        BiasSparkDatasetBuilder.dataset("f", label="y", prediction="y")
    assert recorder.calls == []
    assert BiasSparkDatasetBuilder.dataset("f", bias_params=params, prediction="p") is recorder.dataset
    assert created == [(events.Events.DATASET_CREATED, recorder.dataset)]
    BiasSparkDatasetBuilder.datasets("tr", "va", bias_params=params, remove_protected_from_features=False, register_creation=False)
    BiasSparkDatasetBuilder.dataset("f")
    assert len(created) == 2
    first, second, third = recorder.calls
    assert first == dict(
        spark_df="f", splits=(0.8, 0.2, 0.0), random_seed=2, target_feature=None, predicted_feature="p",
        cat_features=None, cont_features=None, id_features=None, date_features=None, protected_feature="sex",
        retain_protected_feature=False, convert_date_cols=False, datetime_format="", dataset_name=None,
    )
    assert (second["training"], second["validation"], second["testing"]) == ("tr", "va", None)
    assert (second["protected_feature"], second["retain_protected_feature"]) == ("sex", True)
    assert third["protected_feature"] is None


def test_bias_params_factory(tmp_path):
    given = BiasParams(protected="a", privileged=None, unprivileged=None, positive_outcome_label=None, negative_outcome_label=None)
    assert BiasSparkDatasetBuilder.bias_params(given, protected="b") is given
    assert BiasSparkDatasetBuilder.bias_params() == BiasParams(None, None, None, None, None)
    path = tmp_path / "c.json"
    section = {"protected": "sex", "privileged": "m", "unprivileged": "f", "positive_outcome_label": 1, "negative_outcome_label": 0}
    path.write_text(json.dumps({"dataset": {"bias_params": section, "protected": "ignored"}}))
    with vemo_config(str(path)):
        assert BiasSparkDatasetBuilder.bias_params() == BiasParams(**section)
        assert BiasSparkDatasetBuilder.bias_params(None, protected="x").protected == "x"


def test_builders_package_surface():
    import vemo_ostrel.spark.datasets as package
    from vemo_ostrel.spark.datasets import builders

    assert builders.__all__ == ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
    assert package.__all__ == [
        "SimpleSparkDataset",
        "BiasSparkDataset",
        "SimpleSparkDatasetBuilder",
        "BiasSparkDatasetBuilder",
        "SparkRecommenderDataset",
        "SparkEmbeddingsDataset",
        "SparkTimeSeriesDataset",
    ]
    assert package.BiasSparkDatasetBuilder is BiasSparkDatasetBuilder
    assert issubclass(BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder)
