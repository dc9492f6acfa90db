"""Spark embeddings, recommender and time-series datasets."""
import pytest

pytest.importorskip("pyspark")

from pyspark.sql import functions as F  # noqa: E402

from vemo_ostrel.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend  # noqa: E402
from vemo_ostrel.core.datasets.abstract_recommender_dataset import (  # noqa: E402
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from vemo_ostrel.spark.datasets import base_spark_recommender_dataset, base_spark_timeseries_dataset  # noqa: E402
from vemo_ostrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset  # noqa: E402
from vemo_ostrel.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset  # noqa: E402
from vemo_ostrel.spark.datasets.base_spark_timeseries_dataset import SparkTimeSeriesDataset  # noqa: E402
from vemo_ostrel.spark.datasets.utils import hash_df  # noqa: E402


def test_embeddings(spark):
    frame = spark.createDataFrame([(1, 0.5, 2.0), (2, 1.5, 3.0), (2, 9.0, 9.0)], "item_id long, b double, a double")
    dataset = SparkEmbeddingsDataset(frame)
    assert (dataset.name, dataset.item_identifier, dataset.backend) == ("anonymous", "item_id", EmbeddingsDatasetBackend.SPARK)
    assert dataset.embedding_values.columns == ["item_id", "embedding"]
    assert list(dataset.embedding_values_for(1)) == [0.5, 2.0]  # the frame's column order, not the names'
    assert dataset.number_of_items == 3 and dataset.items.columns == ["item_id"]
    assert dataset.checksum == str(hash_df(dataset.data)) and dataset.id == "dataset_" + dataset.checksum[:8]
    with pytest.raises(ValueError, match='^No item with id "7" in the dataset.$'):
        dataset.embedding_values_for(7)
    # An identifier is compared as a value, never read as an expression.
    texts = SparkEmbeddingsDataset(spark.createDataFrame([("x' or '1'='1", 1.0)], "key string, v double"), "", "key")
    assert texts.name == "" and list(texts.embedding_values_for("x' or '1'='1")) == [1.0]
    with pytest.raises(ValueError):
        texts.embedding_values_for("' or 1=1 or '")
    empty = SparkEmbeddingsDataset(frame.limit(0))
    assert (empty.checksum, empty.id, empty.number_of_items) == ("0", "dataset_0", 0)


@pytest.fixture(scope="module")
def scores(spark):
    return spark.createDataFrame(
        [("u1", "i1", 0.9, 1.0, "x"), ("u1", "i2", 0.1, 0.0, "y"), ("u2", "i1", 0.5, 1.0, "z")],
        "user_id string, item_id string, recommendation_score double, engagement_score double, extra string",
    )


@pytest.fixture(scope="module")
def metadata(spark):
    return spark.createDataFrame([("i1", "red", 3), ("i1", "blue", 4), ("i2", "red", 5)], "item_id string, colour string, size long")


def test_recommender_members(scores, metadata):
    dataset = SparkRecommenderDataset.create_from_denormalized(scores, metadata)
    assert (dataset.backend, dataset.name) == (RecommenderDatasetBackend.SPARK, "SparkRecommenderDataset")
    assert dataset.recommendation_scores.columns == ["user_id", "item_id", "recommendation_score"]
    assert dataset.engagement_scores_for("u1").count() == 2
    assert dataset.recommendation_scores_for("nobody").count() == 0
    assert (dataset.number_of_users, dataset.number_of_items) == (2, 2)
    assert dataset.item_metadata_for("i1").count() == 2 and dataset.item_metadata_for("' or '1'='1").count() == 0
    assert [r[0] for r in dataset.item_metadata_dimensions.collect()] == ["colour", "size"]
    assert dataset.item_metadata_dimensions.schema.fields[0].nullable is False
    with pytest.raises(ValueError, match=r"^Missing required columns in denormalized data: \{'engagement_score'\}$"):
        SparkRecommenderDataset.create_from_denormalized(scores.drop("engagement_score"), metadata)
    broken = SparkRecommenderDataset(scores.drop("user_id"), metadata.drop("item_id"))
    with pytest.raises(ValueError, match="^Unable to find user u1$") as raised:
        broken.recommendation_scores_for("u1")
    assert raised.value.__cause__ is not None
    with pytest.raises(ValueError, match="^Unable to find item i1$"):
        broken.item_metadata_for("i1")


@pytest.mark.parametrize(
    "scores_hash, metadata_hash, recommendations, meta, overall, ident",
    [
        (-31, 255, "-1f", "255", "e0", "dataset_e0"),
        (0, 0, "0", "0", "0", "dataset_0"),
        # The sum leaves the signed 64-bit range and is not wrapped.
        (2**63 - 1, 2**63 - 1, "7fffffffffffffff", str(2**63 - 1), "fffffffffffffffe", "dataset_ffffffff"),
        (-(2**40), 0, "-10000000000", "0", "-10000000000", "dataset_-1000000"),
    ],
)
def test_recommender_checksums(monkeypatch, scores, metadata, scores_hash, metadata_hash, recommendations, meta, overall, ident):
    monkeypatch.setattr(base_spark_recommender_dataset, "hash_df", lambda df: scores_hash if df is scores else metadata_hash)
    dataset = SparkRecommenderDataset(scores, metadata)
    assert dataset.checksum == {RecommenderDataSegment.RECOMMENDATIONS: recommendations, RecommenderDataSegment.METADATA: meta}
    assert (dataset.overall_checksum, dataset.id) == (overall, ident)


def test_recommender_checksum_is_row_order_free(spark, scores, metadata):
    reordered = SparkRecommenderDataset(scores.orderBy(F.desc("recommendation_score")), metadata)
    assert reordered.checksum == SparkRecommenderDataset(scores, metadata).checksum


@pytest.mark.parametrize("value, overall, ident", [(-255, "-ff", "ts_-ff"), (0, "0", "ts_0"), (-(2**40), "-10000000000", "ts_-1000000")])
def test_timeseries_identity(monkeypatch, spark, value, overall, ident):
    monkeypatch.setattr(base_spark_timeseries_dataset, "hash_df", lambda df: value)
    dataset = SparkTimeSeriesDataset(spark.range(1))
    assert (dataset.overall_checksum, dataset.id, dataset.checksum()) == (overall, ident, {"full_data": overall})


def test_timeseries_members(spark):
    data = spark.createDataFrame([(1, 2.0), (2, 3.0)], "timestamp long, value double")
    dataset = SparkTimeSeriesDataset(data)
    assert (dataset.name, dataset.time_identifier, dataset.value_identifier) == ("SparkTimeSeriesDataset", "timestamp", "value")
    assert (dataset.id_identifier, dataset.predictions, dataset.backend) == (None, None, "SPARK_TIMESERIES")
    other = SparkTimeSeriesDataset(data, "other", predictions=data.limit(1))
    assert other.overall_checksum == dataset.overall_checksum == format(hash_df(data), "x")
