"""Spark implementation of AbstractRecommenderDataset class."""

from typing import Dict

from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from pyspark.sql.types import StringType, StructField, StructType

from vemo_ostrel.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from vemo_ostrel.spark.datasets.utils import hash_df, quote_name, signed_hex

__all__ = ["SparkRecommenderDataset"]


def _col(name: str):
    return F.col(quote_name(name))


def _rows_with(frame: DataFrame, key_col: str, key) -> DataFrame:
    # Spark would quietly resolve a dropped column through the frame's lineage.
    if key_col not in frame.columns:
        raise KeyError(key_col)
    # A column-equals-value condition: the key is never read as an expression.
    return frame.filter(_col(key_col) == F.lit(key))


class SparkRecommenderDataset(AbstractRecommenderDataset[DataFrame, DataFrame]):
    def __init__(
        self,
        user_item_engagement_scores: DataFrame,
        item_metadata: DataFrame,
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ):
        self._user_item_engagement_scores = user_item_engagement_scores
        self._item_metadata = item_metadata
        self._user_col = user_col
        self._item_col = item_col
        self._recommendation_score_col = recommendation_score_col
        self._engagement_score_col = engagement_score_col

    @classmethod
    def create_from_denormalized(
        cls,
        denormalized_data: DataFrame,
        item_metadata: DataFrame,
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ) -> "SparkRecommenderDataset":
        required = {user_col, item_col, recommendation_score_col, engagement_score_col}
        missing = required - set(denormalized_data.columns)
        if missing:
            raise ValueError(f"Missing required columns in denormalized data: {missing}")
        return cls(
            user_item_engagement_scores=denormalized_data,
            item_metadata=item_metadata,
            user_col=user_col,
            item_col=item_col,
            recommendation_score_col=recommendation_score_col,
            engagement_score_col=engagement_score_col,
        )

    @property
    def backend(self) -> RecommenderDatasetBackend:
        return RecommenderDatasetBackend.SPARK

    @property
    def overall_checksum(self) -> str:
        # Plain integers: the sum of two signed 64-bit hashes may need more bits.
        return signed_hex(hash_df(self._user_item_engagement_scores) + hash_df(self._item_metadata))

    @property
    def checksum(self) -> Dict[RecommenderDataSegment, str]:
        return {
            RecommenderDataSegment.RECOMMENDATIONS: signed_hex(hash_df(self._user_item_engagement_scores)),
            RecommenderDataSegment.METADATA: str(hash_df(self._item_metadata)),
        }

    @property
    def id(self) -> str:
        return "dataset_" + self.overall_checksum[:8]

    @property
    def name(self) -> str:
        return "SparkRecommenderDataset"

    @property
    def user_identifier(self) -> str:
        return self._user_col

    @property
    def item_identifier(self) -> str:
        return self._item_col

    @property
    def users(self) -> DataFrame:
        return self._user_item_engagement_scores.select(_col(self._user_col)).distinct()

    @property
    def items(self) -> DataFrame:
        return self._user_item_engagement_scores.select(_col(self._item_col)).distinct()

    @property
    def number_of_users(self) -> int:
        return self.users.count()

    @property
    def number_of_items(self) -> int:
        return self.items.count()

    def _scores(self, score_col: str) -> DataFrame:
        return self._user_item_engagement_scores.select(
            _col(self.user_identifier), _col(self.item_identifier), _col(score_col)
        )

    def _scores_for(self, user: str, score_col: str) -> DataFrame:
        try:
            rows = _rows_with(self._user_item_engagement_scores, self._user_col, user)
            return rows.select(_col(self.user_identifier), _col(self.item_identifier), _col(score_col))
        except Exception as error:
            raise ValueError(f"Unable to find user {user}") from error

    @property
    def recommendation_scores(self) -> DataFrame:
        return self._scores(self._recommendation_score_col)

    def recommendation_scores_for(self, user: str) -> DataFrame:
        return self._scores_for(user, self._recommendation_score_col)

    @property
    def engagement_scores(self) -> DataFrame:
        return self._scores(self._engagement_score_col)

    def engagement_scores_for(self, user: str) -> DataFrame:
        return self._scores_for(user, self._engagement_score_col)

    @property
    def item_metadata(self) -> DataFrame:
        return self._item_metadata

    def item_metadata_for(self, item: str) -> DataFrame:
        try:
            return _rows_with(self._item_metadata, self._item_col, item)
        except Exception as error:
            raise ValueError(f"Unable to find item {item}") from error

    @property
    def item_metadata_dimensions(self) -> DataFrame:
        names = self._item_metadata.columns[1:]
        schema = StructType([StructField("item_metadata_dimensions", StringType(), False)])
        return self._item_metadata.sparkSession.createDataFrame([(name,) for name in names], schema=schema)
