"""Define Abstract Dataset class"""

from abc import ABCMeta, abstractmethod
from enum import Enum
from numbers import Number
from typing import Any, Dict, Generic, Iterable, List, Optional, Sequence, Tuple, TypeVar, Union

from .backend import DataBackend
from .dataprofile import DataProfile, FeatureDataProfile, FeatureType

T = TypeVar("T")
S = TypeVar("S")


class DatasetSegment(Enum):
    ALL = 0
    TRAINING = 1
    VALIDATION = 2
    TESTING = 3


class PredictionCache(Generic[T, S], metaclass=ABCMeta):
    # Back-ends that keep the cache as one table return column names instead of
    # columns from the get_* lookups; callers must accept both.

    @abstractmethod
    def get_data(self, condition: str) -> T:
        pass

    @abstractmethod
    def get_target(self, condition: str = "") -> Union[S, str]:
        pass

    @abstractmethod
    def get_protected(self, condition: str = "") -> Optional[Union[S, str]]:
        pass

    @abstractmethod
    def get_predicted(self, condition: str = "") -> Union[S, str]:
        pass


class AbstractDataset(Generic[T, S], metaclass=ABCMeta):
    """
    Abstract dataset class
    """

    # Identity and back-end

    @property
    @abstractmethod
    def data_backend(self) -> DataBackend:
        """The back-end that holds the dataset's data."""

    @property
    @abstractmethod
    def overall_checksum(self) -> str:
        """One checksum over all of the dataset's data, as hexadecimal text."""

    @property
    @abstractmethod
    def checksum(self) -> Dict[str, str]:
        """One hexadecimal checksum per stored part of the data, keyed by part name."""

    @property
    @abstractmethod
    def history(self) -> List[Tuple[str, str, dict]]:
        """The dataset's history entries."""

    @property
    @abstractmethod
    def id(self) -> str:
        """The dataset's unique identifier."""

    @property
    @abstractmethod
    def name(self) -> str:
        """The dataset's name."""

    # Sizes

    @property
    @abstractmethod
    def number_of_features(self) -> int:
        """Number of features, id and date features included."""

    @property
    @abstractmethod
    def number_of_id_features(self) -> int:
        """Number of id features."""

    @property
    @abstractmethod
    def number_of_date_features(self) -> int:
        """Number of date features."""

    @property
    @abstractmethod
    def number_of_samples(self) -> int:
        """Number of rows of the three splits together."""

    @property
    @abstractmethod
    def number_of_training_samples(self) -> int:
        """Number of training rows."""

    @property
    @abstractmethod
    def number_of_validation_samples(self) -> int:
        """Number of validation rows."""

    @property
    @abstractmethod
    def number_of_testing_samples(self) -> int:
        """Number of testing rows."""

    # Tables and columns per split

    @property
    @abstractmethod
    def all_features(self) -> T:
        """Every feature column, id and date features included, over all rows."""

    @property
    @abstractmethod
    def features(self) -> T:
        """The feature columns (no id or date features) over all rows."""

    @property
    @abstractmethod
    def id_features(self) -> T:
        """The id feature columns over all rows."""

    @property
    @abstractmethod
    def date_features(self) -> T:
        """The date feature columns over all rows."""

    @property
    @abstractmethod
    def features_training(self) -> T:
        """The feature columns of the training rows."""

    @property
    @abstractmethod
    def id_features_training(self) -> T:
        """The id feature columns of the training rows."""

    @property
    @abstractmethod
    def date_features_training(self) -> T:
        """The date feature columns of the training rows."""

    @property
    @abstractmethod
    def target_training(self) -> S:
        """The target of the training rows."""

    @property
    @abstractmethod
    def features_validation(self) -> T:
        """The feature columns of the validation rows."""

    @property
    @abstractmethod
    def id_features_validation(self) -> T:
        """The id feature columns of the validation rows."""

    @property
    @abstractmethod
    def date_features_validation(self) -> T:
        """The date feature columns of the validation rows."""

    @property
    @abstractmethod
    def target_validation(self) -> S:
        """The target of the validation rows."""

    @property
    @abstractmethod
    def features_testing(self) -> T:
        """The feature columns of the testing rows."""

    @property
    @abstractmethod
    def id_features_testing(self) -> T:
        """The id feature columns of the testing rows."""

    @property
    @abstractmethod
    def date_features_testing(self) -> T:
        """The date feature columns of the testing rows."""

    @property
    @abstractmethod
    def target_testing(self) -> S:
        """The target of the testing rows."""

    @property
    @abstractmethod
    def target(self) -> S:
        """The target over all rows."""

    @property
    @abstractmethod
    def prediction_name(self) -> Optional[str]:
        """Name of the prediction column, or None without predictions."""

    @property
    @abstractmethod
    def has_predictions(self) -> bool:
        """Whether the dataset holds predictions."""

    @property
    @abstractmethod
    def prediction(self) -> S:
        """The predictions over all rows."""

    @property
    @abstractmethod
    def prediction_training(self) -> S:
        """The predictions of the training rows."""

    @property
    @abstractmethod
    def prediction_validation(self) -> S:
        """The predictions of the validation rows."""

    @property
    @abstractmethod
    def prediction_testing(self) -> S:
        """The predictions of the testing rows."""

    @property
    @abstractmethod
    def target_categorical(self) -> bool:
        """Whether the target is categorical."""

    @property
    @abstractmethod
    def prediction_categorical(self) -> bool:
        """Whether the prediction is categorical."""

    # Role lists and names

    @property
    @abstractmethod
    def categorical_features(self) -> Tuple[str, ...]:
        """Names of the categorical features; assigning a sequence replaces them."""

    @categorical_features.setter
    @abstractmethod
    def categorical_features(self, value: Sequence[str]):
        pass

    @property
    @abstractmethod
    def continuous_features(self) -> Tuple[str, ...]:
        """Names of the continuous features; assigning a sequence replaces them."""

    @continuous_features.setter
    @abstractmethod
    def continuous_features(self, value: Sequence[str]):
        pass

    @property
    @abstractmethod
    def target_name(self) -> str:
        """Name of the target."""

    @property
    @abstractmethod
    def all_feature_names(self) -> Tuple[str, ...]:
        """Names of all features stored in the dataset."""

    @property
    @abstractmethod
    def feature_names(self) -> Tuple[str, ...]:
        """Names of the features, excluding id and date features."""

    @property
    @abstractmethod
    def id_feature_names(self) -> Tuple[str, ...]:
        """Names of the id features."""

    @property
    @abstractmethod
    def date_feature_names(self) -> Tuple[str, ...]:
        """Names of the date features."""

    # Single-feature data

    @abstractmethod
    def feature(self, name: str, mask: str = "") -> S:
        """Values of feature `name` over the rows that `mask` selects."""

    @abstractmethod
    def feature_training(self, name: str, mask: str = "") -> S:
        """Values of feature `name` over the training rows that `mask` selects."""

    @abstractmethod
    def feature_validation(self, name: str, mask: str = "") -> S:
        """Values of feature `name` over the validation rows that `mask` selects."""

    @abstractmethod
    def feature_testing(self, name: str, mask: str = "") -> S:
        """Values of feature `name` over the testing rows that `mask` selects."""

    # Filtering

    @abstractmethod
    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "AbstractDataset[T,S]":
        """A new dataset whose rows of `dataset_segment` are reduced to those satisfying `condition`."""

    @abstractmethod
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        """Number of rows of `dataset_segment` that satisfy `condition`."""

    # Role tests

    @abstractmethod
    def is_target_categorical(self) -> bool:
        """Whether the target is categorical."""

    @abstractmethod
    def is_numerical(self, afeature: str) -> bool:
        """Whether column `afeature` has a numeric data type."""

    @abstractmethod
    def is_categorical_feature(self, afeature: str) -> bool:
        """Whether `afeature` is a categorical feature."""

    @abstractmethod
    def is_continuous_feature(self, afeature: str) -> bool:
        """Whether `afeature` is a continuous feature."""

    @abstractmethod
    def is_target_continuous(self) -> bool:
        """Whether the target is continuous."""

    @abstractmethod
    def is_id_feature(self, afeature: str) -> bool:
        """Whether `afeature` is an id feature."""

    @abstractmethod
    def is_date_feature(self, afeature: str) -> bool:
        """Whether `afeature` is a date feature."""

    @abstractmethod
    def get_restricted_features(self) -> Tuple[str, ...]:
        """Columns that are not features but may appear in the role lists (the target)."""

    # Profiles and histogram

    @abstractmethod
    def get_feature_profile(self, afeature: str, feature_vals: List[Any], atype: FeatureType) -> FeatureDataProfile:
        """Profile of `afeature` computed from `feature_vals` taken as a feature of kind `atype`."""

    @abstractmethod
    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        """Profile of the whole dataset, per group of `group_by` values when given."""

    @abstractmethod
    def histogram(self, feature_name: str, bins: int = 15):
        """Histogram of feature `feature_name` with `bins` bins."""

    # Segment data and statistics

    @abstractmethod
    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        """Distinct values of column `name` in the selected rows."""

    @abstractmethod
    def get_segment_data(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Union[T, S]:
        """Values of column `name` (a feature or the target) in the selected rows."""

    @abstractmethod
    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        """Whether all values of `name` in the selected rows are the same."""

    @abstractmethod
    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        """Median of `name` in the selected rows."""

    @abstractmethod
    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        """Mean of `name` in the selected rows."""

    @abstractmethod
    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Number]:
        """Quantiles of `name` in the selected rows, one per fraction of `quantile_vals`."""

    @abstractmethod
    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        """Smallest value of `name` in the selected rows."""

    @abstractmethod
    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        """Largest value of `name` in the selected rows."""

    @abstractmethod
    def feature_combined_std(
        self,
        other_dataset: "AbstractDataset[T, S]",
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        """Standard deviation of `name` over the selected rows of both datasets as one sample."""

    # Comparisons and data checks

    @abstractmethod
    def compare_feature(self, other_dataset: "AbstractDataset[T, S]", afeature: str) -> bool:
        """Whether both datasets hold equal values of `afeature`, row by row."""

    @abstractmethod
    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        """Rows where `gt_feature` is not greater than `lt_feature`, identified by `ids`."""

    @abstractmethod
    def check_duplicate_row_violations(
        self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        """Rows repeating another row over `duplicate_features_subset`, identified by `ids`."""

    @abstractmethod
    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        """Rows whose `id_feature` is missing, identified by `primary_ids`."""

    # Metric parameters and prediction cache

    @abstractmethod
    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        """(features, predictions or None, target, excluded features or None) of the validation rows."""

    @abstractmethod
    def cache_predictions(self, predictions: T, prediction_name: str, condition: str) -> None:
        """Keep the validation `predictions` selected by `condition` as the prediction cache."""

    def get_predictions_cache(self) -> Optional[PredictionCache[T, S]]:
        """The prediction cache filled by `cache_predictions`, or None."""
        return None
