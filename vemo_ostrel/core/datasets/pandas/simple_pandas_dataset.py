"""The simple pandas dataset (no protected attribute) and its prediction cache."""

from collections import OrderedDict
from collections.abc import Mapping
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.core.datasets._row_hash import MASK_128
from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import (
    SPLIT_SUFFIXES,
    BasePandasDatasetMixin,
    _evaluate_condition,
)
from vemo_ostrel.core.datasets.simple_dataset import SimpleDataset

__all__ = ["SimplePandasDataset", "SimplePandasPredictionCache"]

# Entries of the memo of condition lookups, shared by all caches of one class.
QUERY_MEMO_SIZE = 128


def _hex(value: int) -> str:
    return format(value, "x")


def _rows_where(part, mask: pd.Series):
    """Rows of ``part`` whose label the mask marks true; labels the mask lacks are dropped."""
    keep = mask.reindex(part.index, fill_value=False).to_numpy(dtype=bool)
    return part.loc[keep]


def _filtered_parts(
    splits: Sequence[Tuple[DatasetSegment, pd.DataFrame, Dict[str, Any]]],
    condition: str,
    dataset_segment: DatasetSegment,
) -> Dict[str, Any]:
    """Constructor parts of a filtered dataset.

    ``splits`` holds per split its segment, its combined frame (on which the
    condition is evaluated) and its parts by constructor keyword. A split the
    condition does not apply to is kept whole.
    """
    parts: Dict[str, Any] = {}
    for segment, combined, split_parts in splits:
        if dataset_segment == DatasetSegment.ALL or dataset_segment == segment:
            mask = _evaluate_condition(combined, condition)
            split_parts = {key: _rows_where(part, mask) for key, part in split_parts.items()}
        parts.update(split_parts)
    return parts


def _record_checksums(checksum: Dict[str, str], parts: Sequence[Tuple[str, int]]) -> int:
    """Writes each named part's hash into ``checksum`` as hexadecimal text and returns their sum."""
    total = 0
    for key, value in parts:
        total += value
        checksum[key] = _hex(value)
    return total


class BasePandasPredictionCache(PredictionCache[pd.DataFrame, pd.Series]):
    """Validation predictions of a pandas dataset, looked up by segment condition.

    Subclasses give the evaluator of conditions that the dataset's condition
    cache does not hold, and own one memo of lookups per class.
    """

    _query_memo: "OrderedDict[Tuple[Any, str], pd.DataFrame]"

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        cls._query_memo = OrderedDict()

    def _store(self, df: pd.DataFrame, target_label: str, predicted_label: str) -> None:
        self._cache = df.reset_index(drop=True)
        self._target_label = target_label
        self._predicted_label = predicted_label
        self._forget_lookups()

    def set_eval_cache(self, eval_cache: Optional[Mapping]) -> None:
        self._eval_cache = eval_cache
        self._forget_lookups()

    def _forget_lookups(self) -> None:
        memo = type(self)._query_memo
        for key in [key for key in memo if key[0] is self]:
            del memo[key]

    def _evaluate(self, condition: str) -> np.ndarray:
        raise NotImplementedError

    def get_cache_query(self, condition: str) -> pd.DataFrame:
        memo = type(self)._query_memo
        key = (self, condition)
        if key in memo:
            memo.move_to_end(key)
            return memo[key]
        rows = None
        if self._eval_cache is not None and condition in self._eval_cache:
            mask = self._eval_cache.get(condition)
            # The condition cache covers every validation row; a cache narrowed
            # by cache_predictions holds fewer rows, and its masks would not line up.
            if len(mask) == len(self._cache):
                rows = np.asarray(mask, dtype=bool)
        if rows is None:
            rows = self._evaluate(condition)
        result = self._cache[rows]
        memo[key] = result
        if len(memo) > QUERY_MEMO_SIZE:
            memo.popitem(last=False)
        return result

    def get_data(self, condition: str = "") -> pd.DataFrame:
        if condition == "":
            return self._cache
        return self.get_cache_query(condition)

    def get_target(self, condition: str = "") -> pd.Series:
        return self.get_data(condition)[self._target_label]

    def get_predicted(self, condition: str = "") -> pd.Series:
        return self.get_data(condition)[self._predicted_label]


class SimplePandasPredictionCache(BasePandasPredictionCache):
    """Prediction cache of the simple pandas dataset; conditions are pandas query expressions."""

    def __init__(self, df: pd.DataFrame, target_label: str, predicted_label: str):
        self._eval_cache = None
        self.set_cache(df, target_label, predicted_label)

    def set_cache(self, df: pd.DataFrame, target_label: str, predicted_label: str) -> None:
        self._store(df, target_label, predicted_label)

    def _evaluate(self, condition: str) -> np.ndarray:
        return _evaluate_condition(self._cache, condition).to_numpy(dtype=bool)

    def get_protected(self, condition: str = "") -> None:
        return None


class SimplePandasDataset(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
    """Implementation of the Simple dataset class using pandas and numpy"""

    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        prediction_categorical: bool = True,
        is_algorithmic: bool = False,
    ):
        super().__init__(
            x_train=x_train,
            y_train=y_train,
            prediction_train=prediction_train,
            x_valid=x_valid,
            y_valid=y_valid,
            prediction_valid=prediction_valid,
            x_test=x_test,
            y_test=y_test,
            prediction_test=prediction_test,
            feature_names=feature_names,
            categorical_features=categorical_features,
            continuous_features=continuous_features,
            date_features=date_features,
            id_features=id_features,
            history=history,
            target_name=target_name,
            prediction_name=prediction_name,
            name=name,
            target_categorical=target_categorical,
            prediction_categorical=prediction_categorical,
        )
        kinds = ["x", "y", "prediction"] if self.has_predictions else ["x", "y"]
        # Every part of an algorithmic dataset counts 0.
        hashes = {} if is_algorithmic else self._split_hashes(kinds)
        parts = [(f"{kind}_{split}", hashes.get((kind, split), 0)) for kind in kinds for split in SPLIT_SUFFIXES]
        self._overall_checksum = _hex(_record_checksums(self._checksum, parts) & MASK_128)
        self._prediction_cache: Optional[SimplePandasPredictionCache] = None

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "SimplePandasDataset":
        splits = [
            (DatasetSegment.TRAINING, self._all_training, {"x_train": self._x_train, "y_train": self._y_train}),
            (DatasetSegment.VALIDATION, self._all_validation, {"x_valid": self._x_valid, "y_valid": self._y_valid}),
            (DatasetSegment.TESTING, self._all_testing, {"x_test": self._x_test, "y_test": self._y_test}),
        ]
        parts = _filtered_parts(splits, condition, dataset_segment)
        return SimplePandasDataset(
            **parts,
            feature_names=self.all_feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            date_features=self.date_feature_names,
            id_features=self.id_feature_names,
            history=self.history,
            name=str(self.name) + "|" + str(condition),
            target_name=self.target_name,
            target_categorical=self.target_categorical,
            is_algorithmic=True,
        )

    def compare_feature(self, other_dataset: AbstractDataset[pd.DataFrame, pd.Series], afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature != self.target_name:
            mine, theirs = self.feature(afeature), other_dataset.feature(afeature)
        else:
            mine, theirs = self.target, other_dataset.target
        return bool(np.all(np.equal(mine.to_numpy(), theirs.to_numpy())))

    def cache_predictions(self, predictions: pd.DataFrame, prediction_name: str, condition: str) -> None:
        if condition != "":
            predictions = predictions.loc[_evaluate_condition(predictions, condition).to_numpy(dtype=bool)]
        if self._prediction_cache is None:
            cache = SimplePandasPredictionCache(predictions, self.target_name, prediction_name)
            cache.set_eval_cache(self._eval_cache[DatasetSegment.VALIDATION])
            self._prediction_cache = cache
        else:
            self._prediction_cache.set_cache(predictions, self.target_name, prediction_name)

    def get_predictions_cache(self) -> Optional[SimplePandasPredictionCache]:
        return self._prediction_cache
