import hashlib

import pandas as pd
import pytest

from vemo_ostrel.core.datasets.abstract_recommender_dataset import (
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from vemo_ostrel.core.datasets.pandas import PandasRecommenderDataset
from vemo_ostrel.core.datasets.utils import hash_pandas_df
from vemo_ostrel.core.utils import load_sample

R, M = RecommenderDataSegment.RECOMMENDATIONS, RecommenderDataSegment.METADATA


def scores():
    return pd.DataFrame(
        {
            "user_id": ["u2", "u1", "u2", "u3"],
            "item_id": ["i1", "i2", "i3", "i1"],
            "recommendation_score": [0.9, 0.8, 0.1, 0.5],
            "engagement_score": [1.0, 0.0, 0.0, 1.0],
        }
    )


def metadata():
    return pd.DataFrame({"genre": ["a", "b", "c", "b"], "item_id": ["i1", "i2", "i3", "i2"],
                         "year": [2000, 2001, 2002, 2003]})


class TestCreation:
    def test_defaults_and_subclass(self):
        class Derived(PandasRecommenderDataset):
            pass

        dataset = Derived.create_from_denormalized(scores(), metadata())
        assert type(dataset) is Derived
        assert dataset.name == "PandasRecommenderDataset"
        assert dataset.backend is RecommenderDatasetBackend.PANDAS
        assert (dataset.user_identifier, dataset.item_identifier) == ("user_id", "item_id")

    def test_missing_columns(self):
        with pytest.raises(ValueError) as error:
            PandasRecommenderDataset.create_from_denormalized(scores().drop(columns=["user_id", "item_id"]), None)
        message = str(error.value)
        assert message.startswith("Missing required columns in denormalized data: {")
        assert sorted(message[message.index("{") + 1:-1].split(", ")) == ["'item_id'", "'user_id'"]
        with pytest.raises(ValueError, match="^Item metadata does not contain column 'item_id'$"):
            PandasRecommenderDataset.create_from_denormalized(scores(), metadata().drop(columns="item_id"))

    def test_no_metadata(self):
        dataset = PandasRecommenderDataset.create_from_denormalized(scores(), None)
        assert dataset.item_metadata is None
        with pytest.raises(TypeError):
            dataset.checksum
        with pytest.raises(ValueError, match="Unable to find item i1"):
            dataset.item_metadata_for("i1")

    def test_custom_columns(self):
        frame = scores().rename(columns={"user_id": "who", "recommendation_score": "r"})
        dataset = PandasRecommenderDataset.create_from_denormalized(frame, None, user_col="who",
                                                                    recommendation_score_col="r")
        assert list(dataset.recommendation_scores.columns) == ["who", "item_id", "r"]


class TestViews:
    def test_users_and_items(self):
        dataset = PandasRecommenderDataset(scores(), metadata())
        assert dataset.users.tolist() == ["u2", "u1", "u3"]
        assert dataset.users.index.tolist() == [0, 1, 2]
        assert dataset.number_of_users == 3
        assert dataset.items.tolist() == ["i1", "i2", "i3"]
        assert dataset.number_of_items == 3

    def test_scores(self):
        frame = scores().assign(extra=[1, 2, 3, 4])
        dataset = PandasRecommenderDataset(frame, metadata())
        assert list(dataset.recommendation_scores.columns) == ["user_id", "item_id", "recommendation_score"]
        assert list(dataset.engagement_scores.columns) == ["user_id", "item_id", "engagement_score"]
        assert dataset.recommendation_scores_for("u2")["item_id"].tolist() == ["i1", "i3"]
        assert dataset.engagement_scores_for("u2").index.tolist() == [0, 2]
        nobody = dataset.recommendation_scores_for("nobody")
        assert nobody.empty and list(nobody.columns) == ["user_id", "item_id", "recommendation_score"]

    def test_metadata(self):
        dataset = PandasRecommenderDataset(scores(), metadata())
        row = dataset.item_metadata_for("i2")
        assert row.index.tolist() == ["genre", "year"] and row.tolist() == ["b", 2001]
        with pytest.raises(ValueError, match="^Unable to find item i9$") as error:
            dataset.item_metadata_for("i9")
        assert error.value.__cause__ is not None
        assert dataset.item_metadata_dimensions.tolist() == ["genre", "year"]
        assert dataset.item_metadata is dataset._item_metadata
        broken = PandasRecommenderDataset(scores(), metadata().drop(columns="item_id"))
        with pytest.raises(ValueError):
            broken.item_metadata_dimensions


class TestChecksums:
    def test_texts(self):
        frame, meta = scores(), metadata()
        dataset = PandasRecommenderDataset(frame, meta)
        h_scores, h_meta = hash_pandas_df(frame), hash_pandas_df(meta)
        assert dataset.checksum == {R: format(h_scores, "x"), M: str(h_meta)}
        assert list(dataset.checksum) == [R, M]
        assert dataset.overall_checksum == format(h_scores + h_meta, "x")
        assert dataset.id == "dataset_" + dataset.overall_checksum[:8]

    def test_empty_frames(self):
        dataset = PandasRecommenderDataset(scores().iloc[:0], metadata().iloc[:0])
        assert dataset.checksum == {R: "0", M: "0"}
        assert dataset.overall_checksum == "0" and dataset.id == "dataset_0"

    def test_hex_against_decimal_and_unreduced_sum(self):
        # Pick one-cell frames whose digests sum to at least 2**128.
        texts = sorted((str(i) for i in range(400)), key=lambda t: int(hashlib.md5(t.encode()).hexdigest(), 16))
        a, b = texts[-2:]
        dataset = PandasRecommenderDataset(pd.DataFrame({"x": [a]}), pd.DataFrame({"item_id": [b]}))
        total = hash_pandas_df(pd.DataFrame({"x": [a]})) + hash_pandas_df(pd.DataFrame({"x": [b]}))
        assert total >= 1 << 128
        assert dataset.overall_checksum == format(total, "x") and len(dataset.overall_checksum) == 33
        assert dataset.id == "dataset_" + dataset.overall_checksum[:8]

    def test_reads_follow_changes_of_the_callers_frame(self):
        frame = scores()
        dataset = PandasRecommenderDataset(frame, metadata())
        before = dataset.checksum[R]
        frame.loc[0, "engagement_score"] = 0.5
        assert dataset.checksum[R] != before
        assert dataset.checksum[R] == format(hash_pandas_df(frame), "x")


def test_recommender_sample():
    interactions, items = load_sample("recommender"), load_sample("recommender_items")
    dataset = PandasRecommenderDataset.create_from_denormalized(interactions, items)
    assert dataset.number_of_users == interactions["user_id"].nunique()
    assert dataset.number_of_items == interactions["item_id"].nunique()
    assert set(dataset.items) <= set(items["item_id"])
    assert dataset.item_metadata_dimensions.tolist() == ["category", "price", "popularity"]
    # The extra timestamp column is covered by the scores checksum.
    assert dataset.checksum[R] != format(hash_pandas_df(interactions.drop(columns="timestamp")), "x")
    assert dataset.checksum[R] == format(hash_pandas_df(interactions), "x")
    assert dataset.id.startswith("dataset_") and len(dataset.id) == 16
