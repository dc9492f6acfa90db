import pytest

from vemo_ostrel.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend
from vemo_ostrel.core.datasets.abstract_recommender_dataset import RecommenderDatasetBackend
from vemo_ostrel.core.datasets.backend import DataBackend


def test_members_and_lookup():
    assert list(DataBackend) == [DataBackend.PANDAS, DataBackend.SPARK]
    assert DataBackend(0) is DataBackend.PANDAS
    assert DataBackend(1) is DataBackend.SPARK
    assert DataBackend["SPARK"] is DataBackend.SPARK
    assert DataBackend.SPARK.value == 1
    with pytest.raises(ValueError):
        DataBackend(2)
    with pytest.raises(KeyError):
        DataBackend["POLARS"]


def test_members_are_not_their_integers_nor_other_backend_enums():
    assert DataBackend.PANDAS != 0
    assert DataBackend.SPARK != 1
    assert DataBackend.PANDAS != RecommenderDatasetBackend.PANDAS
    assert DataBackend.PANDAS != EmbeddingsDatasetBackend.PANDAS
    assert {DataBackend.PANDAS: "p"}[DataBackend.PANDAS] == "p"


def test_text_form_used_in_messages():
    assert str(DataBackend.SPARK) == "DataBackend.SPARK"
    assert f"No feature outlier handler for {DataBackend.SPARK}." == "No feature outlier handler for DataBackend.SPARK."
