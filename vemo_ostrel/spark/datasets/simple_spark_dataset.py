"""Tabular Spark dataset without a protected attribute, and its prediction cache."""

from typing import List, Optional, Sequence, Tuple

from pyspark.sql import Column, DataFrame
from pyspark.sql import functions as F

from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vemo_ostrel.core.datasets.simple_dataset import SimpleDataset
from vemo_ostrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vemo_ostrel.spark.datasets.utils import hash_df, quote_name

_LOW_64_BITS = (1 << 64) - 1


def _hex64(value: int) -> str:
    return format(value & _LOW_64_BITS, "016x")


def split_checksums(splits, is_algorithmic: bool) -> Tuple[dict, str]:
    """The per-split checksum record and the overall checksum of three split frames."""
    record = {}
    total = 0
    for key, frame in zip(("training_data", "validation_data", "testing_data"), splits):
        value = 0 if is_algorithmic or frame is None else hash_df(frame)
        total += value
        record[key] = _hex64(value)
    return record, _hex64(total)


def column(name: str) -> Column:
    return F.col(quote_name(name))


def filter_arguments(dataset, condition: str, dataset_segment: DatasetSegment, extra_features=()) -> dict:
    """Constructor arguments of the dataset holding the rows of ``dataset`` that meet ``condition``.

    The splits that ``dataset_segment`` selects are filtered, the others absent. The new
    dataset has no prediction column: it leaves the frames, and the role lists keep only
    the names that stay features, so the new dataset's column checks hold.
    """
    feature_names = list(dataset.all_feature_names)
    feature_names += [name for name in extra_features if name not in feature_names]
    kept = set(feature_names)
    prediction = dataset.prediction_name
    wanted = (
        (dataset._training_data, DatasetSegment.TRAINING),
        (dataset._validation_data, DatasetSegment.VALIDATION),
        (dataset._testing_data, DatasetSegment.TESTING),
    )
    splits = []
    for frame, segment in wanted:
        if dataset_segment not in (DatasetSegment.ALL, segment):
            splits.append(None)
            continue
        if prediction is not None:
            frame = frame.drop(prediction)
        splits.append(frame.filter(condition))
    return dict(
        training_data=splits[0],
        validation_data=splits[1],
        testing_data=splits[2],
        feature_names=feature_names,
        categorical_features=[name for name in dataset.categorical_features if name in kept],
        continuous_features=[name for name in dataset.continuous_features if name in kept],
        date_features=[name for name in dataset.date_feature_names if name in kept],
        id_features=[name for name in dataset.id_feature_names if name in kept],
        history=dataset.history,
        target_name=dataset.target_name,
        name=dataset.name + "|" + condition,
        target_categorical=dataset.target_categorical,
        is_algorithmic=True,
    )


def same_values(mine: DataFrame, theirs: DataFrame) -> bool:
    """True when ``mine`` holds no row beyond those of ``theirs`` (duplicates counted)."""
    # asks Spark for one row at most instead of bringing the whole difference to the driver
    return mine.exceptAll(theirs).isEmpty()


def filtered_predictions(predictions: DataFrame, condition: str) -> DataFrame:
    return predictions.filter(condition) if condition != "" else predictions


class SparkPredictionCacheBase(PredictionCache[DataFrame, DataFrame]):
    """The cached predictions frame and the names of its target and prediction columns."""

    _cache: Optional[DataFrame] = None
    _cached_here = False

    def _store_frame(self, df: DataFrame) -> None:
        # A frame that a refill replaces leaves Spark's cache, unless its owner had cached it.
        previous = self._cache
        if df is not previous:
            if previous is not None and self._cached_here:
                previous.unpersist()
            level = df.storageLevel
            self._cached_here = not (level.useMemory or level.useDisk)
        self._cache = df.cache()

    def _filtered(self, condition: str) -> DataFrame:
        if condition == "":
            return self._cache
        return self._cache.filter(condition)

    def get_target(self, condition: str = "") -> str:
        return self._target_label

    def get_predicted(self, condition: str = "") -> str:
        return self._predicted_label


class SimpleSparkPredictionCache(SparkPredictionCacheBase):
    def __init__(self, df: DataFrame, target_label: str, predicted_label: str):
        self.set_cache(df, target_label, predicted_label)

    def get_data(self, condition: str = "") -> DataFrame:
        return self._filtered(condition)

    def get_protected(self, condition: str = "") -> None:
        pass

    def set_cache(self, df: DataFrame, target_label: str, predicted_label: str) -> None:
        self._store_frame(df)
        self._target_label = target_label
        self._predicted_label = predicted_label


class SimpleSparkDataset(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    """Implementation of the Simple dataset class using spark dataframes"""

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
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        is_algorithmic: bool = False,
    ):
        super().__init__(
            training_data=training_data,
            validation_data=validation_data,
            testing_data=testing_data,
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
        )
        self._checksum, self._overall_checksum = split_checksums(
            (self._training_data, self._validation_data, self._testing_data), is_algorithmic
        )
        self._prediction_cache: Optional[SimpleSparkPredictionCache] = None

    def compare_feature(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature != self.target_name:
            return same_values(self.feature(afeature), other_dataset.feature(afeature))
        return same_values(self.target, other_dataset.target)

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "SimpleSparkDataset":
        return SimpleSparkDataset(**filter_arguments(self, condition, dataset_segment))

    def cache_predictions(self, predictions: DataFrame, prediction_name: str, condition: str) -> None:
        frame = filtered_predictions(predictions, condition)
        if self._prediction_cache is None:
            self._prediction_cache = SimpleSparkPredictionCache(frame, self.target_name, prediction_name)
        else:
            self._prediction_cache.set_cache(frame, self.target_name, prediction_name)

    def get_predictions_cache(self) -> Optional[SimpleSparkPredictionCache]:
        return self._prediction_cache
