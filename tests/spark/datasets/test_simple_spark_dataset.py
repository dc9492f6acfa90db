import pytest

pytest.importorskip("pyspark")

from vemo_ostrel.core.datasets.abstract_dataset import DatasetSegment  # noqa: E402
from vemo_ostrel.spark.datasets import simple_spark_dataset as ssd  # noqa: E402
from vemo_ostrel.spark.datasets.simple_spark_dataset import (  # noqa: E402
    SimpleSparkDataset,
    SimpleSparkPredictionCache,
)
from vemo_ostrel.spark.datasets.utils import hash_df  # noqa: E402

COLUMNS = ["colour", "size", "y", "p"]
TRAINING = [("red", 1.0, 0, 0), ("blue", 2.0, 1, 1), ("red", 3.0, 1, 0), ("green", 4.0, 0, 0)]
VALIDATION = [("blue", 5.0, 1, 1), ("red", 6.0, 0, 1), ("red", 7.0, 1, 1)]
TESTING = [("green", 8.0, 0, 0), ("blue", 9.0, 1, 1), ("red", 10.0, 0, 0)]
ZERO = "0" * 16


def make(spark, rows=(TRAINING, VALIDATION, TESTING), prediction="p", is_algorithmic=True, **kwargs):
    frames = [spark.createDataFrame(list(r), COLUMNS) if r is not None else None for r in rows]
    features = ["colour", "size"] + ([prediction] if prediction else [])
    arguments = dict(
        training_data=frames[0],
        validation_data=frames[1],
        testing_data=frames[2],
        feature_names=features,
        categorical_features=["colour"] + ([prediction] if prediction else []),
        continuous_features=["size"],
        target_name="y",
        prediction_name=prediction,
        name="base",
        history=[("made", "here", {})],
        # Hashing costs Spark jobs: only the checksum tests ask for it.
        is_algorithmic=is_algorithmic,
    )
    arguments.update(kwargs)
    return SimpleSparkDataset(**arguments)


@pytest.fixture(scope="module")
def dataset(spark):
    return make(spark)


# ---------------------------------------------------------------- checksums


@pytest.mark.parametrize(
    "hashes, record, overall",
    [
        ((1, -1, 0), ["0000000000000001", "f" * 16, ZERO], ZERO),
        ((2**63 - 1, 2**63 - 1, 0), ["7" + "f" * 15, "7" + "f" * 15, ZERO], "f" * 15 + "e"),
        ((255, 0, 0), ["00000000000000ff", ZERO, ZERO], "00000000000000ff"),
    ],
)
def test_checksums_reduce_signed_hashes_to_64_bits(monkeypatch, hashes, record, overall):
    frames = ("training", "validation", "testing")
    monkeypatch.setattr(ssd, "hash_df", dict(zip(frames, hashes)).__getitem__)
    got, got_overall = ssd.split_checksums(frames, is_algorithmic=False)
    assert list(got) == ["training_data", "validation_data", "testing_data"]
    assert list(got.values()) == record and got_overall == overall
    assert ssd.split_checksums(frames, is_algorithmic=True) == (dict.fromkeys(got, ZERO), ZERO)


def test_checksums_hash_each_split_in_any_row_order(spark):
    hashed = make(spark, is_algorithmic=False)
    values = [int(v, 16) for v in hashed.checksum.values()]
    expected = [hash_df(f) & (2**64 - 1) for f in (hashed._training_data, hashed._validation_data, hashed._testing_data)]
    assert values == expected and ZERO not in hashed.checksum.values()
    assert int(hashed.overall_checksum, 16) == sum(values) % 2**64
    reordered = make(spark, rows=(TRAINING[::-1], VALIDATION, None), is_algorithmic=False)
    assert reordered.checksum["training_data"] == hashed.checksum["training_data"]
    assert reordered.checksum["testing_data"] == ZERO
    algorithmic = make(spark)
    assert list(algorithmic.checksum.values()) == [ZERO] * 3 and algorithmic.overall_checksum == ZERO
    # A filtered dataset is never hashed.
    assert hashed.filter("size > 1").overall_checksum == ZERO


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
def test_filter_keeps_matching_rows_of_chosen_splits(dataset, segment, counts):
    filtered = dataset.filter("colour = 'red'", segment)
    frames = (filtered._training_data, filtered._validation_data, filtered._testing_data)
    assert tuple(f.count() for f in frames) == counts
    assert all(f.columns == ["colour", "size", "y"] for f in frames)
    assert filtered.name == "base|colour = 'red'"
    assert filtered.history == dataset.history
    assert list(filtered.checksum.values()) == [ZERO] * 3 and filtered.overall_checksum == ZERO
    assert type(filtered) is SimpleSparkDataset


def test_filter_of_a_dataset_with_predictions_drops_them_and_chains(dataset):
    # A dataset with a prediction column used to fail its own column checks when filtered.
    filtered = dataset.filter("size > 2")
    assert (filtered.prediction_name, filtered.has_predictions) == (None, False)
    assert filtered.all_feature_names == ("colour", "size")
    assert set(filtered.categorical_features) == {"colour"}
    again = filtered.filter("y = 1")
    assert again.name == "base|size > 2|y = 1"
    assert again.number_of_samples == 4


def test_filter_with_an_unknown_segment_selects_nothing(dataset):
    with pytest.raises(ValueError, match="Expected training, validation or test data."):
        dataset.filter("y = 1", "everything")


# ---------------------------------------------------------------- compare_feature


def test_compare_feature(spark, dataset):
    reordered = make(spark, rows=(TESTING, TRAINING[::-1], VALIDATION))
    changed = make(spark, rows=(TRAINING, VALIDATION, [("red", 8.0, 0, 0), ("blue", 9.0, 1, 1), ("red", 10.0, 0, 0)]))
    smaller = make(spark, rows=(TRAINING, VALIDATION, None))
    assert dataset.compare_feature(reordered, "colour")
    assert dataset.compare_feature(reordered, "y")
    assert dataset.compare_feature(changed, "size")
    assert not dataset.compare_feature(changed, "colour")
    assert not dataset.compare_feature(smaller, "colour")
    # Same distinct values, other multiplicities: blue twice instead of red twice.
    twisted = make(spark, rows=(TRAINING, VALIDATION, [("green", 8.0, 1, 0), ("blue", 9.0, 1, 1), ("red", 10.0, 1, 0)]))
    assert not dataset.compare_feature(twisted, "y")


# ---------------------------------------------------------------- prediction cache


def test_cache_predictions_creates_then_refills_one_cache(spark, dataset):
    local = make(spark)
    assert local.get_predictions_cache() is None
    predictions = local._validation_data
    local.cache_predictions(predictions, "p", "")
    cache = local.get_predictions_cache()
    assert isinstance(cache, SimpleSparkPredictionCache)
    assert cache.get_data() is cache.get_data("") and cache.get_data().count() == 3
    assert (cache.get_target("x"), cache.get_predicted("y = 1"), cache.get_protected(), cache.get_protected("c")) == (
        "y", "p", None, None
    )
    local.cache_predictions(predictions, "size", "colour = 'red'")
    assert local.get_predictions_cache() is cache
    assert cache.get_data().count() == 2 and cache.get_predicted() == "size"
    first, second = cache.get_data("size > 6"), cache.get_data("size > 6")
    assert first is not second and first.collect() == second.collect() == [("red", 7.0, 1, 1)]


def test_refill_unpersists_only_frames_the_cache_marked(spark):
    mine = spark.createDataFrame(TRAINING, COLUMNS)
    theirs = spark.createDataFrame(VALIDATION, COLUMNS).cache()
    cache = SimpleSparkPredictionCache(mine, "y", "p")
    assert mine.storageLevel.useMemory
    cache.set_cache(theirs, "y", "p")
    assert not mine.storageLevel.useMemory
    cache.set_cache(theirs, "y", "p")
    cache.set_cache(mine, "y", "p")
    # The caller had cached this frame: it stays cached.
    assert theirs.storageLevel.useMemory
    mine.unpersist()
    theirs.unpersist()


def test_cache_condition_naming_a_missing_column_fails_in_spark(dataset):
    from pyspark.errors import AnalysisException

    cache = SimpleSparkPredictionCache(dataset._training_data, "y", "p")
    with pytest.raises(AnalysisException):
        cache.get_data("nowhere = 1")
