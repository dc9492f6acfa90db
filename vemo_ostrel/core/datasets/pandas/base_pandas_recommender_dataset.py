"""The pandas recommender dataset: user-item scores and item metadata."""

from typing import Dict, Optional

import pandas as pd

from vemo_ostrel.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from vemo_ostrel.core.datasets.utils import hash_pandas_df

__all__ = ["PandasRecommenderDataset"]


class PandasRecommenderDataset(AbstractRecommenderDataset[pd.DataFrame, pd.Series]):
    """Pandas implementation of the AbstractRecommenderDataset."""

    def __init__(
        self,
        user_item_engagement_scores: pd.DataFrame,
        item_metadata: pd.DataFrame,
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ):
        # The caller's frames are kept as they are: later changes to them show in every read.
        self._user_item_engagement_scores = user_item_engagement_scores
        self._item_metadata = item_metadata
        self._user_col = user_col
        self._item_col = item_col
        self._recommendation_score_col = recommendation_score_col
        self._engagement_score_col = engagement_score_col

    @classmethod
    def create_from_denormalized(
        cls,
        denormalized_data: pd.DataFrame,
        item_metadata: Optional[pd.DataFrame],
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ) -> "PandasRecommenderDataset":
        """Create a pandas recommender dataset from denormalized data."""
        required = {user_col, item_col, recommendation_score_col, engagement_score_col}
        if not required.issubset(set(denormalized_data.columns)):
            missing = required - set(denormalized_data.columns)
            raise ValueError(f"Missing required columns in denormalized data: {missing}")
        if item_metadata is not None and item_col not in item_metadata.columns:
            raise ValueError(f"Item metadata does not contain column '{item_col}'")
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
        return RecommenderDatasetBackend.PANDAS

    def _frame_hashes(self):
        return hash_pandas_df(self._user_item_engagement_scores), hash_pandas_df(self._item_metadata)

    @property
    def overall_checksum(self) -> str:
        scores, metadata = self._frame_hashes()
        # Not reduced to 128 bits: the text may have 33 digits.
        return format(scores + metadata, "x")

    @property
    def checksum(self) -> Dict[RecommenderDataSegment, str]:
        scores, metadata = self._frame_hashes()
        return {
            RecommenderDataSegment.RECOMMENDATIONS: format(scores, "x"),
            RecommenderDataSegment.METADATA: str(metadata),
        }

    @property
    def id(self) -> str:
        return "dataset_" + self.overall_checksum[:8]

    @property
    def name(self) -> str:
        return "PandasRecommenderDataset"

    @property
    def user_identifier(self) -> str:
        return self._user_col

    @property
    def item_identifier(self) -> str:
        return self._item_col

    @property
    def users(self) -> pd.Series:
        return self._user_item_engagement_scores[self._user_col].drop_duplicates().reset_index(drop=True)

    @property
    def items(self) -> pd.Series:
        return self._user_item_engagement_scores[self._item_col].drop_duplicates().reset_index(drop=True)

    @property
    def number_of_users(self) -> int:
        return len(self.users)

    @property
    def number_of_items(self) -> int:
        return len(self.items)

    def _score_columns(self, score_col: str):
        return [self._user_col, self._item_col, score_col]

    def _rows_of(self, user: str, score_col: str) -> pd.DataFrame:
        scores = self._user_item_engagement_scores
        return scores.loc[scores[self._user_col] == user, self._score_columns(score_col)]

    @property
    def recommendation_scores(self) -> pd.DataFrame:
        return self._user_item_engagement_scores[self._score_columns(self._recommendation_score_col)]

    def recommendation_scores_for(self, user: str) -> pd.DataFrame:
        return self._rows_of(user, self._recommendation_score_col)

    @property
    def engagement_scores(self) -> pd.DataFrame:
        return self._user_item_engagement_scores[self._score_columns(self._engagement_score_col)]

    def engagement_scores_for(self, user: str) -> pd.DataFrame:
        return self._rows_of(user, self._engagement_score_col)

    @property
    def item_metadata(self) -> Optional[pd.DataFrame]:
        return self._item_metadata

    def item_metadata_for(self, item: str) -> pd.Series:
        try:
            metadata = self._item_metadata
            row = metadata.loc[metadata[self._item_col] == item].iloc[0]
            return row.drop(labels=self._item_col)
        except Exception as error:
            raise ValueError(f"Unable to find item {item}") from error

    @property
    def item_metadata_dimensions(self) -> pd.Series:
        names = list(self._item_metadata.columns)
        names.remove(self._item_col)
        return pd.Series(names, dtype=object)
