"""The bias pandas dataset (with one protected attribute) and its prediction cache."""

from typing import Dict, Iterable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.core.datasets._row_hash import hash_pandas_df
from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vemo_ostrel.core.datasets.bias_dataset import BiasDataset
from vemo_ostrel.core.datasets.dataprofile import DataProfile, FeatureType
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import (
    SPLIT_SUFFIXES,
    BasePandasDatasetMixin,
    _greater,
    _memoised,
    _refuse_backtick_names,
    numpy_backed,
    query_eval,
)
from vemo_ostrel.core.datasets.pandas.simple_pandas_dataset import (
    MASK_128,
    BasePandasPredictionCache,
    _filtered_parts,
    _hex,
    _record_checksums,
)

__all__ = ["BiasPandasDataset", "BiasPandasPredictionCache"]

DEFAULT_PROTECTED_NAME = "protected"


def _by_position(values: pd.Series, mask) -> pd.Series:
    """Entries of ``values`` where the row mask holds, matched by position;
    rows beyond the shorter of the two select nothing."""
    truth = np.asarray(mask, dtype=bool)[: len(values)]
    return values.iloc[np.flatnonzero(truth)]


class BiasPandasPredictionCache(BasePandasPredictionCache):
    """Prediction cache of the bias pandas dataset; conditions are segment clauses read by ``query_eval``."""

    def __init__(self, df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str):
        self._eval_cache = None
        self.set_cache(df, target_label, protected_label, predicted_label)

    def set_cache(self, df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str) -> None:
        self._protected_label = protected_label
        self._store(df, target_label, predicted_label)

    def _evaluate(self, condition: str) -> np.ndarray:
        return np.asarray(query_eval(self._cache, condition), dtype=bool)

    def get_protected(self, condition: str = "") -> pd.Series:
        return self.get_data(condition)[self._protected_label]


class BiasPandasDataset(BasePandasDatasetMixin, BiasDataset[pd.DataFrame, pd.Series]):
    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        protected_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        protected_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        protected_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        col: Optional[Dict[str, List[str]]] = None,
        distances_train: Optional[np.ndarray] = None,
        indices_train: Optional[np.ndarray] = None,
        distances_valid: Optional[np.ndarray] = None,
        indices_valid: Optional[np.ndarray] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        target_categorical: bool = True,
        protected_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        prediction_categorical: bool = True,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        name: Optional[str] = None,
        is_algorithmic: bool = False,
    ):
        if col is None:
            raise ValueError("col must not be None")
        if history is None:
            history = []
        feature_names = col["features_col"]
        categorical_features = col["cat_col"]
        continuous_features = col["cont_col"]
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
            id_features=id_features,
            date_features=date_features,
            target_name=target_name,
            prediction_name=prediction_name,
            target_categorical=target_categorical,
            prediction_categorical=prediction_categorical,
            name=name,
        )
        self._protected_name = DEFAULT_PROTECTED_NAME if protected_name is None else protected_name
        _refuse_backtick_names([self._protected_name])
        self._protected_train = self._protected_part(protected_train)
        self._protected_valid = self._protected_part(protected_valid)
        self._protected_test = self._protected_part(protected_test)
        self.col = col
        self.distances_train = distances_train
        self.indices_train = indices_train
        self.distances_valid = distances_valid
        self.indices_valid = indices_valid

        self._compute_checksums(is_algorithmic)
        self._history = list(history)
        self._history.append((self.id, "" if self.name is None else self.name, self._checksum))
        self._prediction_cache: Optional[BiasPandasPredictionCache] = None

    def _split_table(self, segment: DatasetSegment) -> pd.DataFrame:
        table = super()._split_table(segment)
        protected = {
            DatasetSegment.TRAINING: self._protected_train,
            DatasetSegment.VALIDATION: self._protected_valid,
            DatasetSegment.TESTING: self._protected_test,
        }.get(segment)
        if protected is not None:
            # Label alignment: a protected part of another length than its split
            # leaves rows without a value, or values without a row.
            table[self._protected_name] = protected
        return table

    def _protected_part(self, part: Optional[pd.Series]) -> pd.Series:
        if part is None:
            return pd.Series(name=self._protected_name, dtype="int64")
        return numpy_backed(part.reset_index(drop=True))

    def _compute_checksums(self, is_algorithmic: bool) -> None:
        self._checksum = {}
        if is_algorithmic:
            # The feature entries count 0; unlike them, no series entries are written.
            zeros = [(f"x_{split}", 0) for split in SPLIT_SUFFIXES]
            self._overall_checksum = _hex(_record_checksums(self._checksum, zeros))
            return
        hashes = self._split_hashes(["x", "y", "prediction"] if self.has_predictions else ["x", "y"])
        protected = (self._protected_train, self._protected_valid, self._protected_test)
        for split, part in zip(SPLIT_SUFFIXES, protected):
            hashes[("protected", split)] = hash_pandas_df(part.to_frame())
        order = [("x", split) for split in SPLIT_SUFFIXES]
        order += [(kind, split) for split in SPLIT_SUFFIXES for kind in ("y", "protected")]
        if self.has_predictions:
            order += [("prediction", split) for split in SPLIT_SUFFIXES]
        parts = [(f"{kind}_{split}", hashes[(kind, split)]) for kind, split in order]
        self._overall_checksum = _hex(_record_checksums(self._checksum, parts) & MASK_128)

    # Protected attribute

    @property
    def protected_name(self) -> str:
        return self._protected_name

    @property
    def protected_training(self) -> pd.Series:
        return self._protected_train

    @property
    def protected_validation(self) -> pd.Series:
        return self._protected_valid

    @property
    def protected_testing(self) -> pd.Series:
        return self._protected_test

    @property
    def protected(self) -> pd.Series:
        return pd.concat([self._protected_train, self._protected_valid, self._protected_test], axis=0)

    def _protected_in_row_order(self) -> pd.Series:
        """The protected values of all splits, labelled by whole-data position."""
        return pd.concat([self._protected_train, self._protected_valid, self._protected_test], ignore_index=True)

    # Whole-data views

    def to_dataframe(self) -> pd.DataFrame:
        frame = super().to_dataframe()
        frame[self._protected_name] = self._protected_in_row_order()
        return frame.convert_dtypes()

    def _whole_frame_column(self, feature_name):
        if feature_name == self._protected_name:
            # Aligned by label with the whole frame's rows, as to_dataframe sets it.
            return self._protected_in_row_order().reindex(self._all_data.index)
        return super()._whole_frame_column(feature_name)

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        profile = super().generate_data_profile(group_by)
        protected_profile = self.get_feature_profile(
            self._protected_name, self._protected_in_row_order().tolist(), FeatureType.Categorical
        )
        # A protected attribute kept among the features already has a whole-data
        # profile; the protected one takes its place, as in to_dataframe.
        for position, existing in enumerate(profile.feature_profiles):
            if existing == protected_profile:
                profile.feature_profiles[position] = protected_profile
                return profile
        profile.add_feature_profile(protected_profile)
        return profile

    @_memoised
    def get_segment_data(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        if name != self._protected_name:
            return super().get_segment_data(name, dataset_segment, mask)
        rows = None if mask == "" else self.get_eval(dataset_segment, mask)
        if dataset_segment == DatasetSegment.TRAINING:
            values = self._protected_train
        elif dataset_segment == DatasetSegment.VALIDATION:
            values = self._protected_valid
        elif dataset_segment == DatasetSegment.TESTING:
            values = self._protected_test
        else:
            values = self.protected
        return values if rows is None else _by_position(values, rows)

    def compare_feature(self, other_dataset: AbstractDataset[pd.DataFrame, pd.Series], afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature == self._protected_name:
            if not isinstance(other_dataset, BiasDataset):
                return False
            mine, theirs = self.protected, other_dataset.protected
        elif afeature != self.target_name:
            mine, theirs = self.feature(afeature), other_dataset.feature(afeature)
        else:
            mine, theirs = self.target, other_dataset.target
        if len(mine) != len(theirs):
            return False
        return bool(np.all(np.equal(mine.to_numpy(), theirs.to_numpy())))

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        known = set(self.all_feature_names) | {self._protected_name, self.target_name}
        for compared in (gt_feature, lt_feature):
            if compared not in known:
                raise ValueError("Feature or target " + str(compared) + " does not exist.")
        table = self._all_features.copy()
        table[self.target_name] = self._all_target
        table[self._protected_name] = self._protected_in_row_order()

        id_names = list(self.id_feature_names if ids is None else ids)
        valid_ids = set(self.id_feature_names)
        for id_name in id_names:
            if id_name not in valid_ids:
                raise ValueError(str(id_name) + " is not a valid id feature.")

        offending = _greater(table[lt_feature], table[gt_feature])
        picked = table.loc[offending, [lt_feature, gt_feature]].copy()
        if id_names:
            record_ids = None
            for id_name in id_names:
                texts = table.loc[offending, id_name].astype(str).to_numpy(dtype=object)
                record_ids = texts if record_ids is None else record_ids + "-" + texts
        else:
            record_ids = np.flatnonzero(offending)
        picked["order_violation_id"] = record_ids
        return picked.iterrows()

    # Metric inputs

    def get_protected_metric_calculation_params(self, mask: str = "") -> pd.Series:
        if mask == "":
            return self._protected_valid.reset_index(drop=True)
        rows = query_eval(self._x_valid, mask)
        return _by_position(self._protected_valid, rows).reset_index(drop=True)

    # Derived datasets and predictions

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "BiasPandasDataset":
        splits = [
            (
                DatasetSegment.TRAINING,
                self._all_training,
                {"x_train": self._x_train, "y_train": self._y_train, "protected_train": self._protected_train},
            ),
            (
                DatasetSegment.VALIDATION,
                self._all_validation,
                {"x_valid": self._x_valid, "y_valid": self._y_valid, "protected_valid": self._protected_valid},
            ),
            (
                DatasetSegment.TESTING,
                self._all_testing,
                {"x_test": self._x_test, "y_test": self._y_test, "protected_test": self._protected_test},
            ),
        ]
        parts = _filtered_parts(splits, condition, dataset_segment)
        col = {
            "features_col": list(self.all_feature_names),
            "cat_col": list(self.categorical_features),
            "cont_col": list(self.continuous_features),
        }
        return BiasPandasDataset(
            **parts,
            col=col,
            date_features=list(self.date_feature_names),
            id_features=list(self.id_feature_names),
            history=self.history,
            name=str(self.name) + "|" + str(condition),
            protected_name=self._protected_name,
            target_name=self.target_name,
            target_categorical=self.target_categorical,
            is_algorithmic=True,
        )

    def cache_predictions(self, predictions: pd.DataFrame, prediction_name: str, condition: str = "") -> None:
        if condition != "":
            predictions = predictions[np.asarray(query_eval(predictions, condition), dtype=bool)]
        if self._prediction_cache is None:
            cache = BiasPandasPredictionCache(predictions, self.target_name, self._protected_name, prediction_name)
            self._prediction_cache = cache
            cache.set_eval_cache(self._eval_cache[DatasetSegment.VALIDATION])
        else:
            self._prediction_cache.set_cache(predictions, self.target_name, self._protected_name, prediction_name)

    def get_predictions_cache(self) -> Optional[BiasPandasPredictionCache]:
        return self._prediction_cache
