"""Tabular Spark dataset with a protected attribute, and its prediction cache."""

from typing import Any, List, Optional, Sequence, Tuple

from pyspark.sql import DataFrame

from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vemo_ostrel.core.datasets.bias_dataset import BiasDataset
from vemo_ostrel.core.datasets.utils import Cache
from vemo_ostrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vemo_ostrel.spark.datasets.simple_spark_dataset import (
    SparkPredictionCacheBase,
    column,
    filter_arguments,
    filtered_predictions,
    same_values,
    split_checksums,
)

# Filtered prediction frames of every bias cache, keyed by (cache, condition).
_PREDICTION_MEMO = Cache(maxlen=128)


class BiasSparkPredictionCache(SparkPredictionCacheBase):
    def __init__(self, df: DataFrame, target_label: str, protected_label: str, predicted_label: str):
        self.set_cache(df, target_label, protected_label, predicted_label)

    def get_data(self, condition: str = "") -> DataFrame:
        key = (self, condition)
        if key in _PREDICTION_MEMO:
            return _PREDICTION_MEMO[key]
        frame = self._filtered(condition)
        _PREDICTION_MEMO[key] = frame
        return frame

    def get_protected(self, condition: str = "") -> str:
        return self._protected_label

    def set_cache(self, df: DataFrame, target_label: str, protected_label: str, predicted_label: str) -> None:
        # Frames memoised for the old contents must not answer for the new ones.
        for key in _PREDICTION_MEMO:
            if key[0] is self:
                del _PREDICTION_MEMO[key]
        self._store_frame(df)
        self._target_label = target_label
        self._protected_label = protected_label
        self._predicted_label = predicted_label


class BiasSparkDataset(BaseSparkDatasetMixin, BiasDataset[DataFrame, DataFrame]):
    """Implementation of the BiasDataset class using spark dataframes"""

    def __init__(
        self,
        training_data: Optional[DataFrame] = None,
        validation_data: Optional[DataFrame] = None,
        testing_data: Optional[DataFrame] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        protected_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        retain_protected_feature: bool = False,
        is_algorithmic: bool = False,
    ):
        super().__init__(
            training_data=training_data,
            validation_data=validation_data,
            testing_data=testing_data,
            feature_names=feature_names,
            categorical_features=categorical_features,
            continuous_features=continuous_features,
            id_features=id_features,
            date_features=date_features,
            history=history,
            target_name=target_name,
            prediction_name=prediction_name,
            target_categorical=target_categorical,
            name=name,
        )
        if protected_name is None:
            raise ValueError("Protected name not provided")
        for frame, split in (
            (self._training_data, "training"),
            (self._validation_data, "validation"),
            (self._testing_data, "testing"),
        ):
            if protected_name not in frame.columns:
                raise ValueError(f"Protected name not present in {split} data.")
        self._protected_name = protected_name
        if not retain_protected_feature:
            if self.protected_name not in self._non_id_date_features:
                raise ValueError(
                    f"Protected feature {self.protected_name!r} is not a model feature (an id or date feature, the "
                    "target or the prediction), so it cannot be kept out of the features; retain it or name another."
                )
            self._non_id_date_features.remove(self.protected_name)
        self._checksum, self._overall_checksum = split_checksums(
            (self._training_data, self._validation_data, self._testing_data), is_algorithmic
        )
        self._retain_protected_feature = retain_protected_feature
        self._prediction_cache: Optional[BiasSparkPredictionCache] = None

    @property
    def protected_name(self) -> str:
        return self._protected_name

    @property
    def protected_training(self) -> DataFrame:
        return self._training_data.select(column(self.protected_name))

    @property
    def protected_validation(self) -> DataFrame:
        return self._validation_data.select(column(self.protected_name))

    @property
    def protected_testing(self) -> DataFrame:
        return self._testing_data.select(column(self.protected_name))

    @property
    def protected(self) -> DataFrame:
        return self._all_data.select(column(self.protected_name))

    def get_restricted_features(self) -> Tuple[str, ...]:
        restricted = super().get_restricted_features()
        if self._retain_protected_feature:
            return restricted
        return tuple(restricted) + (self.protected_name,)

    def compare_feature(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature == self.protected_name:
            if not isinstance(other_dataset, BiasDataset):
                return False
            return same_values(self.protected, other_dataset.protected)
        if afeature != self.target_name:
            return same_values(self.feature(afeature), other_dataset.feature(afeature))
        return same_values(self.target, other_dataset.target)

    def get_metric_calculation_params(self, condition: str = "") -> Tuple[DataFrame, Optional[str], str, List[str]]:
        names = list(self._non_id_date_features)
        # A retained protected feature is already among the model features.
        extra = [self.target_name, self.protected_name]
        if self.has_predictions:
            extra.append(self.prediction_name)
        names += [name for name in extra if name not in names]
        data = self._validation_data if condition == "" else self._validation_data.filter(condition)
        return (
            data.select(*[column(name) for name in names]),
            self.prediction_name,
            self.target_name,
            [self.protected_name],
        )

    def get_protected_metric_calculation_params(self, condition: str = "") -> Any:
        return self.protected_name

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "BiasSparkDataset":
        return BiasSparkDataset(
            protected_name=self.protected_name,
            retain_protected_feature=self._retain_protected_feature,
            **filter_arguments(self, condition, dataset_segment, extra_features=(self.protected_name,)),
        )

    def get_segment_data(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> DataFrame:
        if name != self.protected_name:
            return super().get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        if dataset_segment == DatasetSegment.TRAINING:
            whole, frame = self.protected_training, self._training_data
        elif dataset_segment == DatasetSegment.VALIDATION:
            whole, frame = self.protected_validation, self._validation_data
        elif dataset_segment == DatasetSegment.TESTING:
            whole, frame = self.protected_testing, self._testing_data
        else:
            whole, frame = self.protected, self._all_data
        if mask == "":
            return whole
        return frame.filter(mask).select(column(self.protected_name))

    def cache_predictions(self, predictions: DataFrame, prediction_name: str, condition: str) -> None:
        frame = filtered_predictions(predictions, condition)
        if self._prediction_cache is None:
            self._prediction_cache = BiasSparkPredictionCache(
                frame, self.target_name, self.protected_name, prediction_name
            )
        else:
            self._prediction_cache.set_cache(frame, self.target_name, self.protected_name, prediction_name)

    def get_predictions_cache(self) -> Optional[BiasSparkPredictionCache]:
        return self._prediction_cache
