import pytest

pytest.importorskip("pyspark")

from vemo_ostrel.core.datasets.abstract_dataset import DatasetSegment  # noqa: E402
from vemo_ostrel.spark.datasets import bias_spark_dataset as bsd  # noqa: E402
from vemo_ostrel.spark.datasets.bias_spark_dataset import BiasSparkDataset, BiasSparkPredictionCache  # noqa: E402
from vemo_ostrel.spark.datasets.simple_spark_dataset import SimpleSparkDataset  # noqa: E402

COLUMNS = ["sex", "colour", "size", "y", "p"]
TRAINING = [("f", "red", 1.0, 0, 0), ("m", "blue", 2.0, 1, 1), ("f", "red", 3.0, 1, 0), ("m", "green", 4.0, 0, 0)]
VALIDATION = [("m", "blue", 5.0, 1, 1), ("f", "red", 6.0, 0, 1), ("f", "red", 7.0, 1, 1)]
TESTING = [("m", "green", 8.0, 0, 0), ("f", "blue", 9.0, 1, 1)]
ZERO = "0" * 16


def frames(spark, rows=(TRAINING, VALIDATION, TESTING), columns=COLUMNS):
    return [spark.createDataFrame(list(r), columns) if r is not None else None for r in rows]


def make(spark, rows=(TRAINING, VALIDATION, TESTING), prediction="p", retain=False, is_algorithmic=True, **kwargs):
    training, validation, testing = frames(spark, rows)
    features = ["sex", "colour", "size"] + ([prediction] if prediction else [])
    arguments = dict(
        training_data=training,
        validation_data=validation,
        testing_data=testing,
        feature_names=features,
        categorical_features=["sex", "colour"] + ([prediction] if prediction else []),
        continuous_features=["size"],
        target_name="y",
        protected_name="sex",
        prediction_name=prediction,
        name="base",
        retain_protected_feature=retain,
        # Hashing costs Spark jobs: only the checksum tests ask for it.
        is_algorithmic=is_algorithmic,
    )
    arguments.update(kwargs)
    return BiasSparkDataset(**arguments)


@pytest.fixture(scope="module")
def dataset(spark):
    return make(spark)


@pytest.fixture(scope="module")
def retained(spark):
    return make(spark, retain=True)


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(protected_name=None), "^Protected name not provided$"),
        (dict(protected_name=""), r"^Protected name not present in training data\.$"),
        (dict(id_features=["sex"]), "sex"),
        (dict(feature_names=None), "No feature names specified."),
    ],
)
def test_constructor_refuses_a_bad_protected_column(spark, change, message):
    with pytest.raises(ValueError, match=message):
        make(spark, **change)


def test_constructor_with_training_only(spark):
    only = make(spark, rows=(TRAINING, None, None), is_algorithmic=False)
    assert only.overall_checksum == only.checksum["training_data"]
    assert only.checksum["validation_data"] == only.checksum["testing_data"] == ZERO
    assert only.checksum["training_data"] != ZERO
    assert only.filter("size > 1").overall_checksum == ZERO
    assert only.protected_validation.columns == ["sex"] and only.protected_validation.count() == 0
    # An id protected column is no model feature, but may be retained.
    assert make(spark, rows=(TRAINING, None, None), id_features=["sex"], retain=True).protected_name == "sex"
    algorithmic = make(spark, is_algorithmic=True)
    assert list(algorithmic.checksum.values()) == [ZERO] * 3 and algorithmic.overall_checksum == ZERO
    assert make(spark, retain=None)._retain_protected_feature is None


def test_protected_column_leaves_the_model_features_unless_retained(dataset, retained):
    assert dataset.get_restricted_features() == ("y", "p", "sex")
    assert retained.get_restricted_features() == ("y", "p")
    assert "sex" not in dataset.all_feature_names and "sex" in retained.all_feature_names
    assert dataset.features_training.columns == ["colour", "size"]
    assert retained.features_training.columns == ["sex", "colour", "size"]
    assert dataset.protected_training.columns == ["sex"]
    assert sorted(r.sex for r in dataset.protected.collect()) == sorted(r[0] for r in TRAINING + VALIDATION + TESTING)


# ---------------------------------------------------------------- comparison, parameters, segment data


def test_compare_feature(spark, dataset):
    reordered = make(spark, rows=(TESTING, VALIDATION, TRAINING[::-1]))
    flipped = make(spark, rows=(TRAINING, VALIDATION, [("f", "green", 8.0, 0, 0), ("f", "blue", 9.0, 1, 1)]))
    simple = SimpleSparkDataset(
        *frames(spark), feature_names=["sex", "colour", "size", "p"], categorical_features=["sex", "colour", "p"],
        continuous_features=["size"], target_name="y", prediction_name="p",
    )
    assert dataset.compare_feature(reordered, "sex")
    assert not dataset.compare_feature(flipped, "sex")
    assert dataset.compare_feature(flipped, "colour") and dataset.compare_feature(flipped, "y")
    assert not dataset.compare_feature(simple, "sex")
    assert not dataset.compare_feature(make(spark, rows=(TRAINING, None, None)), "colour")


@pytest.mark.parametrize("which", ["dataset", "retained"])
def test_metric_calculation_params(request, which):
    ds = request.getfixturevalue(which)
    data, prediction, target, protected = ds.get_metric_calculation_params()
    assert (prediction, target, protected) == ("p", "y", ["sex"])
    # A retained protected column is selected once.
    expected = ["colour", "size", "y", "sex", "p"] if which == "dataset" else ["sex", "colour", "size", "y", "p"]
    assert data.columns == expected and data.count() == 3
    assert ds.get_metric_calculation_params("size > 5")[0].count() == 2
    assert ds.get_protected_metric_calculation_params("anything") == "sex"


def test_segment_data_of_the_protected_column(dataset):
    assert dataset.get_segment_data("sex", DatasetSegment.VALIDATION).collect() == dataset.protected_validation.collect()
    masked = dataset.get_segment_data("sex", DatasetSegment.VALIDATION, "size > 5")
    assert masked.columns == ["sex"] and [r.sex for r in masked.collect()] == ["f", "f"]
    assert dataset.get_segment_data("sex", mask="colour = 'green'").count() == 2
    assert dataset.get_segment_data("sex", DatasetSegment.TESTING).count() == 2
    assert dataset.get_segment_data("colour", DatasetSegment.TRAINING, "size < 2").collect() == [("red",)]


# ---------------------------------------------------------------- filter


@pytest.mark.parametrize(
    "segment, counts",
    [
        (DatasetSegment.ALL, (2, 2, 1)),
        (DatasetSegment.TRAINING, (2, 0, 0)),
        (DatasetSegment.VALIDATION, (0, 2, 0)),
        (DatasetSegment.TESTING, (0, 0, 1)),
    ],
)
@pytest.mark.parametrize("which", ["dataset", "retained"])
def test_filter(request, which, segment, counts):
    # Datasets with predictions, and those that retain their protected column, used to fail here.
    ds = request.getfixturevalue(which)
    filtered = ds.filter("sex = 'f'", segment)
    splits = (filtered._training_data, filtered._validation_data, filtered._testing_data)
    assert tuple(f.count() for f in splits) == counts
    assert filtered.name == "base|sex = 'f'" and filtered.history == ds.history
    assert (filtered.prediction_name, filtered.protected_name) == (None, "sex")
    assert filtered._retain_protected_feature == ds._retain_protected_feature
    assert list(filtered.checksum.values()) == [ZERO] * 3
    assert type(filtered) is BiasSparkDataset
    assert filtered.get_restricted_features()[-1:] == (("y",) if which == "retained" else ("sex",))


def test_filter_twice_chains_names(dataset):
    twice = dataset.filter("sex = 'f'").filter("size > 2")
    assert twice.name == "base|sex = 'f'|size > 2"
    assert twice.number_of_samples == 4


# ---------------------------------------------------------------- prediction cache


def test_cache_predictions_and_the_bias_memo(spark, dataset):
    local = make(spark)
    assert local.get_predictions_cache() is None
    local.cache_predictions(local._validation_data, "p", "")
    cache = local.get_predictions_cache()
    assert isinstance(cache, BiasSparkPredictionCache)
    assert (cache.get_target(), cache.get_protected("x"), cache.get_predicted()) == ("y", "sex", "p")
    first = cache.get_data("size > 5")
    assert cache.get_data("size > 5") is first and first.count() == 2
    other = BiasSparkPredictionCache(local._training_data, "y", "sex", "p")
    assert other.get_data("size > 5") is not first and other.get_data("size > 5").count() == 0
    # A refill answers from the new contents, not from frames memoised for the old ones.
    local.cache_predictions(local._testing_data, "p", "colour = 'blue'")
    assert local.get_predictions_cache() is cache
    assert [r["size"] for r in cache.get_data("size > 5").collect()] == [9.0]
    assert cache.get_data("") is cache.get_data()


def test_bias_memo_drops_the_least_recently_used_entry(monkeypatch, dataset):
    monkeypatch.setattr(bsd, "_PREDICTION_MEMO", bsd.Cache(maxlen=128))
    cache = BiasSparkPredictionCache(dataset._training_data, "y", "sex", "p")
    kept = cache.get_data("size > 0")
    for i in range(127):
        cache.get_data(f"size > {i + 1}")
    assert cache.get_data("size > 0") is kept
    for i in range(128):
        cache.get_data(f"size < {i}")
    assert cache.get_data("size > 0") is not kept


def test_names_with_dots_and_quotes_are_read_as_names(spark):
    rows = [("f", "red", 1.0, 0), ("m", "blue", 2.0, 1), ("f", "blue", 3.0, 1)]
    columns = ["the.sex", "it's", "size", "y"]
    ds = BiasSparkDataset(
        training_data=spark.createDataFrame(rows, columns),
        validation_data=spark.createDataFrame(rows, columns),
        feature_names=columns[:-1],
        categorical_features=columns[:2],
        continuous_features=["size"],
        target_name="y",
        protected_name="the.sex",
        is_algorithmic=True,
    )
    assert [r[0] for r in ds.protected_validation.collect()] == ["f", "m", "f"]
    assert ds.get_segment_data("the.sex", DatasetSegment.VALIDATION, "size > 1").count() == 2
    assert ds.get_metric_calculation_params()[0].columns == ["it's", "size", "y", "the.sex"]
