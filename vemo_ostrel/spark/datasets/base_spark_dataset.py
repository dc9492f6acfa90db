"""The dataset interface on Spark DataFrames, shared by the Spark simple and bias datasets."""

import math
import uuid
from collections import OrderedDict
from datetime import date, datetime, timezone
from decimal import ROUND_HALF_EVEN, Decimal
from numbers import Number
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import pandas as pd
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F
from pyspark.sql.types import StringType, StructType

from vemo_ostrel.core.datasets import AbstractDataset, DataBackend, DatasetSegment
from vemo_ostrel.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vemo_ostrel.core.datasets.dataset_error import DatasetError
from vemo_ostrel.core.datasets.utils import ensure_mutual_exclusion
from vemo_ostrel.spark.calculation_handlers import number_of
from vemo_ostrel.spark.datasets.utils import computeNumericHistogram, floating_type_names, numeric_type_names, quote_name

__all__ = ["BaseSparkDatasetMixin"]

MEMO_SIZE = 128
FEATURE_CAP = 1_000_000
# A numeric column with at most this many distinct whole values gets one bucket per value.
MAX_ENCODED_DISTINCT_VALUES = 100
MEDIAN_ACCURACY = 10000
QUANTILE_ACCURACY = 1000000


def _col(name: str):
    return F.col(quote_name(name))


# --------------------------------------------------------------------------
# Class-level memos
# --------------------------------------------------------------------------

# How many memo entries, over all memos, hold each dataset (by identity).
_residency: Dict[int, int] = {}


def _enter(dataset) -> None:
    ident = id(dataset)
    count = _residency.get(ident, 0)
    if count == 0:
        dataset._keep_persisted()
    _residency[ident] = count + 1


def _leave(dataset) -> None:
    ident = id(dataset)
    count = _residency.get(ident, 0) - 1
    if count > 0:
        _residency[ident] = count
        return
    _residency.pop(ident, None)
    # The last entry holding the dataset is gone: release its cached rows.
    dataset._release_persisted()


class _SparkMemo:
    """Least-recently-used memo of one member, shared by every dataset of the class.

    Keyed by the dataset's identity and the arguments as passed; an entry keeps
    its dataset alive until it is dropped, and a dataset that no memo holds any
    more has its combined frame unpersisted.
    """

    def __init__(self, maxsize: int):
        self.maxsize = maxsize
        self._entries: "OrderedDict[tuple, tuple]" = OrderedDict()

    def __len__(self) -> int:
        return len(self._entries)

    def call(self, method, dataset, args: tuple, kwargs: dict):
        key = (id(dataset), args, tuple(kwargs.items()))
        stored = self._entries.get(key)
        if stored is not None:
            self._entries.move_to_end(key)
            return stored[1]
        value = method(dataset, *args, **kwargs)
        self._entries[key] = (dataset, value)
        _enter(dataset)
        while len(self._entries) > self.maxsize:
            _, (dropped, _) = self._entries.popitem(last=False)
            _leave(dropped)
        return value


def _memoised(method):
    memo = _SparkMemo(MEMO_SIZE)

    def wrapper(self, *args, **kwargs):
        return memo.call(method, self, args, kwargs)

    wrapper.__name__ = method.__name__
    wrapper.__qualname__ = method.__qualname__
    wrapper.__doc__ = method.__doc__
    wrapper.memo = memo
    return wrapper


def _memoised_property(getter):
    return property(_memoised(getter))


# --------------------------------------------------------------------------
# Small helpers
# --------------------------------------------------------------------------


def _list_text(names: Iterable[str]) -> str:
    return "[" + ", ".join(repr(name) for name in names) + "]"


def _set_text(names: Iterable[str]) -> str:
    return "{" + ", ".join(repr(name) for name in names) + "}"


def _refuse_backtick_names(names: Iterable[Any]) -> None:
    # Callers' conditions quote column names in backticks; a name holding one
    # could not be quoted safely in them.
    for name in names:
        if isinstance(name, str) and "`" in name:
            raise DatasetError(f"Column name {name!r} contains a backtick, which column names may not hold.")


def _record_id(names: Sequence[str]):
    """Text column naming each row by the values of ``names``: name=value pairs joined by "|"."""
    if not names:
        return F.lit(None).cast(StringType())
    # A "%" in a name is literal text of the format, not a conversion.
    fmt = "|".join(name.replace("%", "%%") + "=%s" for name in names)
    return F.format_string(fmt, *[_col(name) for name in names])


def _drop_missing(frame: DataFrame) -> DataFrame:
    """``frame`` without the rows that hold a null, or a NaN in a floating
    column; by column expressions, which unlike the frame's ``na.drop`` read
    names holding a dot."""
    floating = floating_type_names()
    keep = None
    for field in frame.schema.fields:
        column = _col(field.name)
        present = column.isNotNull()
        if field.dataType.typeName() in floating:
            present = present & ~F.isnan(column)
        keep = present if keep is None else keep & present
    return frame if keep is None else frame.filter(keep)


def _category_order(value: Any):
    # Missing values sort after every present one (None last of all).
    if value is None:
        return (2, 0)
    if isinstance(value, float) and math.isnan(value):
        return (1, 0)
    return (0, value)


def _posix_seconds(value: Any) -> float:
    if isinstance(value, datetime):
        return value.timestamp()
    if isinstance(value, date):
        return datetime(value.year, value.month, value.day, tzinfo=timezone.utc).timestamp()
    if isinstance(value, Number):
        return float(value)
    return math.inf


def _edge_label(edge: Any) -> str:
    if isinstance(edge, Decimal):
        return str(edge.quantize(Decimal("0.01"), rounding=ROUND_HALF_EVEN))
    return repr(round(float(edge), 2))


def _code_labels(edges: List[Any], bins: int) -> List[str]:
    labels = []
    for i in range(bins):
        value = edges[0] if i == 0 else edges[i] + (edges[i + 1] - edges[i]) / 2
        labels.append(str(round(value) if not isinstance(value, Decimal) else int(value.to_integral_value(ROUND_HALF_EVEN))))
    return labels


def _is_whole(value: Any) -> bool:
    try:
        return value == int(value)
    except (OverflowError, ValueError):
        return False


class BaseSparkDatasetMixin:
    """
    Spark Dataset Mixin
    """

    spark_numeric_types = numeric_type_names()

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
        predictions_categorical: bool = True,
    ):
        if feature_names is None:
            raise ValueError("No feature names specified.")
        categorical_features = [] if categorical_features is None else categorical_features
        continuous_features = [] if continuous_features is None else continuous_features
        date_features = [] if date_features is None else date_features
        id_features = [] if id_features is None else id_features
        self._history = history if history is not None else []

        given = [frame for frame in (training_data, validation_data, testing_data) if frame is not None]
        if not given:
            raise ValueError("Expected training, validation or test data.")
        schema = given[0].schema
        session = SparkSession.getActiveSession()
        if session is None:
            raise ValueError("Unable to create spark session.")
        self.empty_pred = session.createDataFrame([], StructType([]))
        if training_data is None:
            training_data = session.createDataFrame([], schema=schema)
        if validation_data is None:
            validation_data = session.createDataFrame([], schema=schema)
        if testing_data is None:
            testing_data = session.createDataFrame([], schema=schema)

        if target_name is None:
            target_name = training_data.columns[-1]
        splits = ((training_data, "training"), (validation_data, "validation"), (testing_data, "test"))
        for column in [target_name] + ([prediction_name] if prediction_name is not None else []):
            for frame, label in splits:
                if column not in frame.columns:
                    raise ValueError(f"{column} not in {label} data")
        _refuse_backtick_names(list(feature_names) + [target_name, prediction_name])
        for frame in (training_data, validation_data, testing_data):
            _refuse_backtick_names(frame.columns)

        feature_set = set(feature_names)
        for names, before, after in (
            (categorical_features, 'Categorical feature "', '" not present in features.'),
            (continuous_features, 'Continuous feature" ', '" not present in features.'),
            (date_features, 'Date feature" ', '" not present in features.'),
            (id_features, 'ID feature" ', '" not present in features.'),
        ):
            for role_name in set(names):
                if role_name not in feature_set:
                    raise ValueError(before + role_name + after)

        both = list(set(categorical_features) & set(continuous_features))
        if both:
            raise ValueError("Features " + _list_text(both) + " are bothcategorical and continuous.")
        id_or_date = set(id_features) | set(date_features)
        categorical_features = list(set(categorical_features) - id_or_date)
        continuous_features = list(set(continuous_features) - id_or_date)

        feature_count = len(training_data.columns) - 1 - (1 if prediction_name is not None else 0)
        if feature_count > FEATURE_CAP:
            print("The training dataset has " + str(feature_count) + " features")
            candidates = [c for c in training_data.columns if c != prediction_name and c != target_name]
            kept = candidates[:FEATURE_CAP]
            selected = kept + [target_name] + ([prediction_name] if prediction_name is not None else [])
            # The prediction column stays a feature name, as it is without the cap.
            feature_names = kept + ([prediction_name] if prediction_name is not None else [])
            training_data, validation_data, testing_data = (
                frame.select([_col(c) for c in selected]) for frame in (training_data, validation_data, testing_data)
            )
            retained = set(feature_names)
            categorical_features = sorted(retained & set(categorical_features))
            continuous_features = sorted(retained & set(continuous_features))
            id_features = sorted(retained & set(id_features))
            date_features = sorted(retained & set(date_features))
            print(
                "The training dataset has more than "
                + str(FEATURE_CAP)
                + " features.We included only the first "
                + str(FEATURE_CAP)
                + " features in the dataset"
            )

        self._training_data = training_data
        self._validation_data = validation_data
        self._testing_data = testing_data
        self._feature_names = list(feature_names)
        self._categorical_features = list(categorical_features)
        self._continuous_features = list(continuous_features)
        self._date_features = list(date_features)
        self._id_features = list(id_features)
        self._target_categorical = target_categorical
        self._target_name = target_name
        self._prediction_name = prediction_name
        self._prediction_categorical = predictions_categorical

        self._id = str(uuid.uuid4())
        self._name = name if name is not None else self._id
        self._overall_checksum = ""
        self._checksum: Dict[str, str] = {}

        roled = (
            set(self._categorical_features) | set(self._continuous_features) | set(self._id_features) | set(self._date_features)
        )
        unspecified = {feature for feature in self._feature_names if feature not in roled}
        if unspecified:
            raise ValueError("Category of features " + _set_text(unspecified) + " not specified.")

        train_columns = self._training_data.columns
        valid_columns = self._validation_data.columns
        test_columns = self._testing_data.columns
        if len(self._feature_names) + 1 != len(train_columns):
            raise ValueError(
                f"Expecting {len(train_columns) - 1} feature names but you provided {len(self._feature_names)}."
            )
        if len(train_columns) != len(valid_columns):
            raise ValueError(
                f"Expecting {len(train_columns)} features in validationdata but you provided {len(valid_columns)}."
            )
        if len(train_columns) != len(test_columns):
            raise ValueError(f"Expecting {len(train_columns)} features in testdata but you provided {len(test_columns)}.")
        # The union matches columns by name, so the splits must hold the same names.
        if set(valid_columns) != set(train_columns):
            raise ValueError("Validation dataframe contains columns not in training dataframe")
        if set(test_columns) != set(train_columns):
            raise ValueError("Testing dataframe contains columns not in training dataframe")

        combined = self._training_data.unionByName(self._validation_data).unionByName(self._testing_data)
        partitions = self._validation_data.rdd.getNumPartitions()
        self._all_data = combined.coalesce(partitions).persist()
        self._persisted = True

        self._non_id_date_features = [
            feature
            for feature in self._feature_names
            if feature not in self._id_features
            and feature not in self.date_feature_names
            and feature != self._target_name
            and feature != self._prediction_name
        ]

    # Persistence of the combined frame, kept while the class-level memos hold the dataset

    def _keep_persisted(self) -> None:
        if not getattr(self, "_persisted", True):
            self._all_data.persist()
            self._persisted = True

    def _release_persisted(self) -> None:
        if getattr(self, "_persisted", False):
            self._all_data.unpersist()
            self._persisted = False

    # Identity

    @property
    def data_backend(self) -> DataBackend:
        return DataBackend.SPARK

    @property
    def overall_checksum(self) -> str:
        return self._overall_checksum

    @property
    def checksum(self) -> Dict[str, str]:
        return self._checksum

    @property
    def history(self) -> List[Tuple[str, str, dict]]:
        return self._history

    @property
    def id(self) -> str:
        return self._id

    @property
    def name(self) -> str:
        return self._name

    @property
    def target_name(self) -> str:
        return self._target_name

    @property
    def prediction_name(self) -> Optional[str]:
        return self._prediction_name

    @property
    def has_predictions(self) -> bool:
        return self._prediction_name is not None

    def to_dataframe(self) -> pd.DataFrame:
        return self._all_data.toPandas()

    # Counts

    @property
    def number_of_features(self) -> int:
        return len(self.feature_names)

    @property
    def number_of_id_features(self) -> int:
        return len(self._id_features)

    @property
    def number_of_date_features(self) -> int:
        return len(self._date_features)

    @_memoised_property
    def number_of_samples(self) -> int:
        return self._all_data.count()

    @_memoised_property
    def number_of_training_samples(self) -> int:
        return self._training_data.count()

    @_memoised_property
    def number_of_validation_samples(self) -> int:
        return self._validation_data.count()

    @_memoised_property
    def number_of_testing_samples(self) -> int:
        return self._testing_data.count()

    # Role frames

    @staticmethod
    def _select(frame: DataFrame, names: Sequence[str]) -> DataFrame:
        return frame.select([_col(name) for name in names])

    @property
    def all_features(self) -> DataFrame:
        return self._select(self._all_data, self.all_feature_names)

    @property
    def features(self) -> DataFrame:
        return self._select(self._all_data, self._non_id_date_features)

    @property
    def id_features(self) -> DataFrame:
        return self._select(self._all_data, self._id_features)

    @property
    def date_features(self) -> DataFrame:
        return self._select(self._all_data, self._date_features)

    @property
    def features_training(self) -> DataFrame:
        return self._select(self._training_data, self._non_id_date_features)

    @property
    def id_features_training(self) -> DataFrame:
        return self._select(self._training_data, self._id_features)

    @property
    def date_features_training(self) -> DataFrame:
        return self._select(self._training_data, self._date_features)

    @property
    def target_training(self) -> DataFrame:
        return self._select(self._training_data, [self._target_name])

    @property
    def features_validation(self) -> DataFrame:
        return self._select(self._validation_data, self._non_id_date_features)

    @property
    def id_features_validation(self) -> DataFrame:
        return self._select(self._validation_data, self._id_features)

    @property
    def date_features_validation(self) -> DataFrame:
        return self._select(self._validation_data, self._date_features)

    @property
    def target_validation(self) -> DataFrame:
        return self._select(self._validation_data, [self._target_name])

    @property
    def features_testing(self) -> DataFrame:
        return self._select(self._testing_data, self._non_id_date_features)

    @property
    def id_features_testing(self) -> DataFrame:
        return self._select(self._testing_data, self._id_features)

    @property
    def date_features_testing(self) -> DataFrame:
        return self._select(self._testing_data, self._date_features)

    @property
    def target_testing(self) -> DataFrame:
        return self._select(self._testing_data, [self._target_name])

    @property
    def target(self) -> DataFrame:
        return self._select(self._all_data, [self._target_name])

    def _prediction_of(self, frame: DataFrame) -> DataFrame:
        if self.has_predictions and self._prediction_name is not None:
            return self._select(frame, [self._prediction_name])
        return self.empty_pred

    @property
    def prediction(self) -> DataFrame:
        return self._prediction_of(self._all_data)

    @property
    def prediction_training(self) -> DataFrame:
        return self._prediction_of(self._training_data)

    @property
    def prediction_validation(self) -> DataFrame:
        return self._prediction_of(self._validation_data)

    @property
    def prediction_testing(self) -> DataFrame:
        return self._prediction_of(self._testing_data)

    # Roles

    @property
    def prediction_categorical(self) -> bool:
        if not self.has_predictions:
            return self.target_categorical
        return self._prediction_categorical

    @property
    def categorical_features(self) -> Tuple[str, ...]:
        return tuple(self._categorical_features)

    @categorical_features.setter
    def categorical_features(self, value: Sequence[str]):
        self._categorical_features, self._continuous_features = self._assign_role(value)
        ensure_mutual_exclusion(self._categorical_features, [self._id_features, self._date_features])

    @property
    def continuous_features(self) -> Tuple[str, ...]:
        return tuple(self._continuous_features)

    @continuous_features.setter
    def continuous_features(self, value: Sequence[str]):
        self._continuous_features, self._categorical_features = self._assign_role(value)
        ensure_mutual_exclusion(self._continuous_features, [self._id_features, self._date_features])

    def _assign_role(self, value: Sequence[str]) -> Tuple[List[str], List[str]]:
        """(the assigned role list, the opposite role list) for ``value``."""
        assigned = set(value)
        restricted = set(self.get_restricted_features())
        unknown = assigned - (set(self._feature_names) | restricted)
        if unknown:
            raise ValueError("Feature(s) " + _set_text(unknown) + " not in dataset features.")
        assigned -= restricted
        opposite = {
            name
            for name in self._feature_names
            if name not in assigned and name not in self._id_features and name not in self._date_features
        }
        return list(assigned), list(opposite)

    @property
    def all_feature_names(self) -> Tuple[str, ...]:
        restricted = self.get_restricted_features()
        return tuple(name for name in self._feature_names if name not in restricted)

    @property
    def feature_names(self) -> Tuple[str, ...]:
        restricted = self.get_restricted_features()
        return tuple(
            name
            for name in self._feature_names
            if name not in self._id_features and name not in self._date_features and name not in restricted
        )

    @property
    def id_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._id_features)

    @property
    def date_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._date_features)

    @property
    def target_categorical(self) -> bool:
        return self.is_target_categorical()

    def is_target_categorical(self) -> bool:
        return self._target_categorical

    def is_target_continuous(self) -> bool:
        return not self._target_categorical

    def is_numerical(self, afeature: str) -> bool:
        for field in self._all_data.schema.fields:
            if field.name == afeature:
                return field.dataType.typeName() in self.spark_numeric_types
        return False

    def is_categorical_feature(self, afeature: str) -> bool:
        return afeature in self._categorical_features

    def is_continuous_feature(self, afeature: str) -> bool:
        return afeature in self._continuous_features

    def is_id_feature(self, afeature: str) -> bool:
        return afeature in self._id_features

    def is_date_feature(self, afeature: str) -> bool:
        return afeature in self._date_features

    def get_restricted_features(self) -> Tuple[str, ...]:
        if self.prediction_name is not None:
            return (self._target_name, self.prediction_name)
        return (self._target_name,)

    # Column values

    def feature(self, name: str, mask: str = "") -> DataFrame:
        if mask == "":
            return self._select(self._all_data, [name])
        try:
            return self._select(self._all_data.filter(mask), [name])
        except Exception as error:
            raise ValueError(f'Problem with mask "{mask}" for feature "{name}"') from error

    @staticmethod
    def _masked_column(frame: DataFrame, name: str, mask: str) -> DataFrame:
        if mask != "":
            frame = frame.filter(mask)
        return frame.select(_col(name))

    def feature_training(self, name: str, mask: str = "") -> DataFrame:
        return self._masked_column(self._training_data, name, mask)

    def feature_validation(self, name: str, mask: str = "") -> DataFrame:
        return self._masked_column(self._validation_data, name, mask)

    def feature_testing(self, name: str, mask: str = "") -> DataFrame:
        return self._masked_column(self._testing_data, name, mask)

    def _segment_frame(self, dataset_segment: DatasetSegment) -> DataFrame:
        if dataset_segment == DatasetSegment.TRAINING:
            return self._training_data
        if dataset_segment == DatasetSegment.VALIDATION:
            return self._validation_data
        if dataset_segment == DatasetSegment.TESTING:
            return self._testing_data
        return self._all_data

    # Segment data, filters and categories

    @_memoised
    def get_segment_data(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> DataFrame:
        if name != self.target_name:
            if dataset_segment == DatasetSegment.TRAINING:
                return self.feature_training(name, mask)
            if dataset_segment == DatasetSegment.VALIDATION:
                return self.feature_validation(name, mask)
            if dataset_segment == DatasetSegment.TESTING:
                return self.feature_testing(name, mask)
            return self.feature(name, mask)
        if mask == "":
            if dataset_segment == DatasetSegment.TRAINING:
                return self.target_training
            if dataset_segment == DatasetSegment.VALIDATION:
                return self.target_validation
            if dataset_segment == DatasetSegment.TESTING:
                return self.target_testing
            return self.target
        return self._segment_frame(dataset_segment).filter(mask).select(_col(self.target_name))

    @_memoised
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        frame = self._segment_frame(dataset_segment)
        if condition != "":
            frame = frame.filter(condition)
        return frame.count()

    def get_metric_calculation_params(self, condition: str = "") -> Tuple[DataFrame, Optional[str], str, None]:
        columns = list(self._non_id_date_features) + [self.target_name]
        if self.has_predictions:
            columns.append(self.prediction_name)
        frame = self._validation_data
        if condition != "":
            frame = frame.filter(condition)
        return self._select(frame, columns), self.prediction_name, self.target_name, None

    def _segment(self, name: str, dataset_segment: DatasetSegment, mask: str) -> DataFrame:
        return self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)

    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        rows = self._segment(name, dataset_segment, mask).dropDuplicates().limit(2).collect()
        return len(rows) == 1

    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        rows = self._segment(name, dataset_segment, mask).dropDuplicates().collect()
        return tuple(sorted((row[0] for row in rows), key=_category_order))

    # Statistics

    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return self._segment(name, dataset_segment, mask).select(F.min(_col(name))).first()[0]

    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        return self._segment(name, dataset_segment, mask).select(F.max(_col(name))).first()[0]

    def feature_combined_std(
        self,
        other_dataset: AbstractDataset[DataFrame, DataFrame],
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        own = self._segment(name, dataset_segment, mask)
        other = other_dataset.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        # booleans are spread as the numbers 0 and 1 (Spark's deviation takes no boolean), dates and times
        # as their nanoseconds, the numbers the drift measures read
        both = own.union(other)
        return both.select(F.stddev(number_of(name, both.schema.fields[0].dataType))).first()[0]

    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        frame = self._segment(name, dataset_segment, mask)
        value = frame.select(F.percentile_approx(_col(name), [0.5], MEDIAN_ACCURACY).alias("median")).first()["median"]
        return math.nan if value is None else value[0]

    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        value = self._segment(name, dataset_segment, mask).select(F.mean(_col(name)).alias("mean")).first()["mean"]
        return math.nan if value is None else value

    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Number]:
        frame = self._segment(name, dataset_segment, mask)
        rows = frame.select(
            F.percentile_approx(_col(name), list(quantile_vals), QUANTILE_ACCURACY).alias("quantiles")
        ).collect()
        values = rows[0]["quantiles"]
        if values is None:
            return [math.nan] * len(quantile_vals)
        return list(values)

    # Profiles

    def get_feature_profile(self, feature: str, feature_vals: DataFrame, atype: FeatureType) -> FeatureDataProfile:
        samples = self.number_of_samples
        minimum = maximum = math.inf
        distinct = samples
        if atype != FeatureType.Continuous:
            distinct = _drop_missing(feature_vals).drop_duplicates().count()
        if atype == FeatureType.Continuous or atype == FeatureType.Date:
            row = feature_vals.select(F.min(_col(feature)), F.max(_col(feature))).first()
            if row is not None and row[0] is not None:
                if atype == FeatureType.Continuous:
                    minimum, maximum = row[0], row[1]
                else:
                    minimum, maximum = _posix_seconds(row[0]), _posix_seconds(row[1])
        missing = feature_vals.count() - _drop_missing(feature_vals).count()
        # A dataset without rows has nothing missing rather than a zero division.
        percentage = missing / samples if samples else 0.0
        return FeatureDataProfile(
            feature=feature,
            type=atype,
            distinct_values=distinct,
            minimum=minimum,
            maximum=maximum,
            missing_values=missing,
            missing_values_percentage=percentage,
            condition=None,
        )

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        if group_by is not None:
            raise NotImplementedError("Group By not implemented for Spark")
        profile = DataProfile(name=self.name, hash=self.overall_checksum)
        if self.number_of_samples == 0:
            return profile
        for feature_name in self.all_feature_names:
            if self.is_categorical_feature(feature_name):
                kind = FeatureType.Categorical
            elif self.is_continuous_feature(feature_name):
                kind = FeatureType.Continuous
            elif self.is_id_feature(feature_name):
                kind = FeatureType.ID
            else:
                kind = FeatureType.Date
            profile.add_feature_profile(self.get_feature_profile(feature_name, self.feature(feature_name), kind))
        target_kind = FeatureType.Categorical if self._target_categorical else FeatureType.Continuous
        profile.add_feature_profile(self.get_feature_profile(self._target_name, self.target, target_kind))
        if self.has_predictions:
            prediction_kind = FeatureType.Categorical if self._prediction_categorical else FeatureType.Continuous
            profile.add_feature_profile(self.get_feature_profile(self._prediction_name, self.prediction, prediction_kind))
        return profile

    # Histogram

    def histogram(self, feature_name: str, bins: int = 15):
        columns = self._all_data.columns
        if feature_name not in columns:
            raise ValueError("No feature, protected feature or target " + str(feature_name) + " in dataset.")
        datatype = self._all_data.schema.fields[columns.index(feature_name)].dataType.typeName()
        feature_df = _drop_missing(self._all_data.select(_col(feature_name)))
        if datatype not in self.spark_numeric_types:
            counted = feature_df.groupBy(_col(feature_name)).count().orderBy(F.col("count").desc()).toPandas()
            labels = [str(value) for value in counted.iloc[:, 0]]
            return labels, [int(count) for count in counted["count"]]
        values = [row[0] for row in feature_df.distinct().limit(MAX_ENCODED_DISTINCT_VALUES + 1).collect()]
        is_encoded = len(values) <= MAX_ENCODED_DISTINCT_VALUES and all(_is_whole(value) for value in values)
        bin_count = len(values) if is_encoded else bins
        edges, counts = computeNumericHistogram(feature_df, feature_name, bin_count)
        if is_encoded:
            return _code_labels(edges, bin_count), counts
        return [_edge_label(edge) for edge in edges], counts

    # Integrity checks

    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        if primary_ids is None:
            primary_ids = list(set(self.id_feature_names) - {id_feature})
        naming = list(primary_ids) if primary_ids else sorted(n for n in self.all_feature_names if n != id_feature)
        found = self.all_features.filter(_col(id_feature).isNull()).withColumn("missing_record_id", _record_id(naming))
        return found.toPandas().iterrows()

    def _valid_ids(self, ids: Optional[Sequence[str]]) -> List[str]:
        ids = list(self.id_feature_names if ids is None else ids)
        for name in ids:
            if name not in self.id_feature_names:
                raise ValueError(f"{name} is not a valid id feature.")
        return ids

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        for name in (gt_feature, lt_feature):
            if name not in self.all_feature_names and name != self.target_name:
                raise ValueError(f"Feature or target {name} does not exist.")
        ids = self._valid_ids(ids)
        output = ["order_violation_id", lt_feature, gt_feature] + ids
        naming = ids if ids else sorted(n for n in self.all_feature_names if n not in (lt_feature, gt_feature))
        found = (
            self._all_data.withColumn("order_violation_id", _record_id(naming))
            .where(_col(lt_feature) > _col(gt_feature))
            .select([_col(name) for name in output])
        )
        return found.toPandas().iterrows()

    def check_duplicate_row_violations(
        self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        ids = self._valid_ids(ids)
        feature_names = list(self.all_feature_names)
        if duplicate_features_subset is not None:
            compared = sorted(set(duplicate_features_subset))
        else:
            compared = sorted(name for name in set(feature_names) if name not in ids)
        naming = ids if ids else sorted(n for n in feature_names if n not in compared)
        # The target may be compared too (the duplicate-row scan names it by default):
        # it then joins the feature columns of the result.
        shown = feature_names + [name for name in compared if name not in feature_names]
        rows = self._select(self._all_data, shown)
        if not compared:
            # Nothing to compare: no row can be told a duplicate of another.
            return rows.limit(0).withColumn("duplicate_record_id", _record_id(naming)).toPandas().iterrows()
        keys = [_col(name) for name in compared]
        counts = rows.groupBy(keys).agg((F.count("*") > 1).cast("int").alias("is_duplicate"))
        found = (
            rows.join(counts, compared, "inner")
            .filter(F.col("is_duplicate") > 0)
            .select([_col(name) for name in shown])
            .orderBy(keys)
            .withColumn("duplicate_record_id", _record_id(naming))
        )
        return found.toPandas().iterrows()
