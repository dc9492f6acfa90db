"""Step-by-step and one-call construction of simple Spark datasets."""

from typing import Iterable, List, Optional, Sequence

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from vemo_ostrel.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from vemo_ostrel.core.datasets.simple_dataset import SimpleDataset
from vemo_ostrel.core.datasets.utils import ensure_mutual_exclusion
from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.spark.datasets import SimpleSparkDataset
from vemo_ostrel.spark.datasets.utils import guess_cont_cat_col as spark_guess_cont_cat_col
from vemo_ostrel.spark.datasets.utils import quote_name

SPLIT_NAMES = ("training", "validation", "testing")


class DatasetError(Exception):
    """Base class for dataset errors"""


def _without_first(names: Iterable[str], name) -> list:
    names = list(names)
    if name in names:
        names.remove(name)
    return names


def _without(names: Iterable[str], excluded: Iterable[str]) -> list:
    """Distinct ``names`` not in ``excluded``, sorted."""
    return sorted(set(names) - set(excluded))


def check_target(columns: Sequence[str], target_feature) -> None:
    if target_feature not in columns:
        raise DatasetError(f"Target feature {target_feature} not present in dataframe.")


def frame_target(columns: Sequence[str], target_feature) -> str:
    """The target of a one-frame factory: the last column unless a name is given."""
    if target_feature is None or target_feature == "":
        return columns[-1]
    check_target(columns, target_feature)
    return target_feature


def _categories(data: DataFrame, target: str, cat_features, cont_features, id_features, date_features, drop=()):
    """(working categorical list, the target's categorical list) of a frame factory."""
    working = list(cat_features) if cat_features is not None else None
    if working is not None and target in working:
        working.remove(target)
        target_categories = [target]
    else:
        target_categories = spark_guess_cont_cat_col(data.select(F.col(quote_name(target))))[0]
    if cat_features is None:
        if cont_features is None:
            working = list(spark_guess_cont_cat_col(data)[0])
        else:
            excluded = set(cont_features)
            working = [name for name in dict.fromkeys(data.columns) if name not in excluded]
        for name in (target, *drop):
            working = _without_first(working, name)
    if id_features is not None:
        working = _without(working, id_features)
    if date_features is not None:
        working = _without(working, date_features)
    return working, target_categories


def _check_split_columns(splits) -> None:
    """Refuse repeated names within a split, and validation or testing names that differ from training's."""
    reference = None
    for frame, split in zip(splits, SPLIT_NAMES):
        if frame is None:
            continue
        if len(set(frame.columns)) != len(frame.columns):
            raise DatasetError(f"Duplicate columns in {split} dataframe.")
        if reference is None:
            reference = frame.columns
            continue
        if len(frame.columns) == len(reference) and set(frame.columns) != set(reference):
            raise DatasetError(f"{split.capitalize()} dataframe contains columns not in training dataframe")


class SimpleSparkDatasetBuilder:
    """A builder for the SimpleDataset class"""

    def __init__(self):
        # No seed until split proportions are given; reset keeps whichever seed is set.
        self.random_seed: Optional[int] = None
        self.reset()

    def reset(self):
        self.feature_data: Optional[DataFrame] = None
        self.name = ""
        self.training_data: Optional[DataFrame] = None
        self.validation_data: Optional[DataFrame] = None
        self.test_data: Optional[DataFrame] = None
        self.feature_names: List[str] = []
        self.categorical_features: List[str] = []
        self.continuous_features: List[str] = []
        self.date_features: List[str] = []
        self.id_features: List[str] = []
        self.target_name = ""
        self.prediction_name: Optional[str] = None
        self.target_categorical = True
        self.splits: Sequence[float] = ()
        return self

    def add_name(self, dataset_name: str):
        self.name = dataset_name
        return self

    def add_target_name(self, target_name: str):
        self.target_name = target_name
        return self

    def add_prediction_name(self, prediction_name: str):
        self.prediction_name = prediction_name
        return self

    def add_feature_names(self, feature_names: List[str]):
        self.feature_names = feature_names
        return self

    def add_feature_training_data(self, training_data: DataFrame):
        self.training_data = training_data
        return self

    def add_feature_validation_data(self, validation_data: DataFrame):
        self.validation_data = validation_data
        return self

    def add_feature_test_data(self, test_data: DataFrame):
        self.test_data = test_data
        return self

    def add_feature_data(self, feature_data: DataFrame):
        self.feature_data = feature_data
        return self

    def add_train_test_valid_splits(self, train_valid_test_splits: Sequence[float] = (0.6, 0.2, 0.2), random_seed=2):
        # Plain left-to-right addition: the stored shares depend on its rounding.
        total = 0
        for share in train_valid_test_splits:
            total += share
        if total != 1.0:
            self.splits = [share / total for share in train_valid_test_splits]
        else:
            self.splits = train_valid_test_splits
        self.random_seed = random_seed
        return self

    def _set_role(self, own: list, names: List[str], others: list, complement: Optional[list] = None, distinct=False):
        missing = set(names) - set(self.feature_names)
        if missing:
            raise DatasetError(f"The features {missing} are not in the set")
        own[:] = list(dict.fromkeys(names)) if distinct else list(names)
        ensure_mutual_exclusion(own, others)
        if complement is not None:
            taken = set(own) | set(self.id_features) | set(self.date_features)
            complement[:] = [name for name in dict.fromkeys(self.feature_names) if name not in taken]
        return self

    def add_continuous_features(self, continuous_features: List[str]):
        return self._set_role(
            self.continuous_features,
            continuous_features,
            [self.categorical_features, self.id_features, self.date_features],
            complement=self.categorical_features,
            distinct=True,
        )

    def add_categorical_features(self, categorical_features: List[str]):
        return self._set_role(
            self.categorical_features,
            categorical_features,
            [self.continuous_features, self.id_features, self.date_features],
            complement=self.continuous_features,
        )

    def add_id_features(self, id_features: List[str]):
        return self._set_role(
            self.id_features, id_features, [self.continuous_features, self.categorical_features, self.date_features]
        )

    def add_date_features(self, date_features: List[str]):
        return self._set_role(
            self.date_features, date_features, [self.continuous_features, self.categorical_features, self.id_features]
        )

    def set_categorical_target(self):
        self.target_categorical = True
        return self

    def set_continuous_target(self):
        self.target_categorical = False
        return self

    def _split_and_check(self) -> None:
        if len(self.splits) > 0 and self.feature_data is not None:
            # Spark takes the weights as doubles only: shares such as (1, 0, 0) are integers.
            parts = self.feature_data.randomSplit([float(share) for share in self.splits], self.random_seed)
            if len(parts) != 3:
                raise ValueError(
                    f"Expected 3 frames (training, validation, testing) from the split, got {len(parts)}: "
                    "give three split proportions."
                )
            self.training_data, self.validation_data, self.test_data = parts
        for frame in (self.training_data, self.validation_data, self.test_data):
            if frame is not None and frame.count() != 0:
                return
        raise DatasetError("No training, test or validation data provided.")

    def _dataset_arguments(self) -> dict:
        return dict(
            training_data=self.training_data,
            validation_data=self.validation_data,
            testing_data=self.test_data,
            feature_names=self.feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            id_features=self.id_features,
            date_features=self.date_features,
            target_name=self.target_name,
            prediction_name=self.prediction_name,
            target_categorical=self.target_categorical,
        )

    def build(self) -> SimpleDataset:
        self._split_and_check()
        return SimpleSparkDataset(**self._dataset_arguments(), name=self.name)

    @classmethod
    def from_spark_dataframe(
        cls,
        spark_df: DataFrame,
        splits: Sequence[float] = (0.6, 0.2, 0.2),
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        dataset_name: Optional[str] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        random_seed: int = 2,
    ):
        target = frame_target(spark_df.columns, target_feature)
        working, target_categories = _categories(
            spark_df, target, cat_features, cont_features, id_features, date_features
        )
        feature_names = _without_first(spark_df.columns, target)
        if date_features is not None and convert_date_cols:
            spark_df = cls.convert_date_columns(
                spark_df, date_features=date_features, convert_date_cols=convert_date_cols, datetime_format=datetime_format
            )
        builder = (
            cls()
            .add_feature_names(feature_names)
            .add_target_name(target)
            .add_feature_data(spark_df)
            .add_train_test_valid_splits(splits, random_seed)
            .add_id_features(id_features if id_features is not None else [])
            .add_date_features(date_features if date_features is not None else [])
            .add_categorical_features(working)
        )
        if prediction_feature is not None:
            builder.add_prediction_name(prediction_feature)
        if not target_categories:
            builder.set_continuous_target()
        if dataset_name is not None:
            builder.add_name(dataset_name)
        return builder

    @classmethod
    def from_split_spark_dataframes(
        cls,
        training: Optional[DataFrame] = None,
        validation: Optional[DataFrame] = None,
        testing: Optional[DataFrame] = None,
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
    ):
        splits = [training, validation, testing]
        _check_split_columns(splits)
        session = SparkSession.getActiveSession()
        schema = next((frame.schema for frame in splits if frame is not None), None)
        splits = [frame if frame is not None else session.createDataFrame([], schema=schema) for frame in splits]
        training, validation, testing = splits
        # By name: splits holding the same columns in another order still line up. Splits
        # with other column counts are let through, for the dataset's count check to name them.
        whole = training.unionByName(validation, allowMissingColumns=True).unionByName(
            testing, allowMissingColumns=True
        )
        if target_feature is None:
            target = str(training.columns[-1])
        else:
            check_target(training.columns, target_feature)
            target = target_feature
        drop = (prediction_feature,) if prediction_feature is not None else ()
        working, target_categories = _categories(
            whole, target, cat_features, cont_features, id_features, date_features, drop=drop
        )
        # The prediction column stays among the feature names, as in the one-frame factory:
        # the dataset counts it there and leaves it out of the model features itself.
        feature_names = _without_first(training.columns, target)
        if prediction_feature is not None and prediction_feature not in feature_names:
            raise ValueError(f"Prediction feature {prediction_feature} not present in dataframe.")
        if date_features is not None and convert_date_cols:
            training, testing, validation = (
                cls.convert_date_columns(
                    frame,
                    date_features=date_features,
                    convert_date_cols=convert_date_cols,
                    datetime_format=datetime_format,
                )
                for frame in (training, testing, validation)
            )
        builder = (
            cls()
            .add_feature_names(feature_names)
            .add_target_name(target)
            .add_prediction_name(prediction_feature)
            .add_feature_training_data(training)
            .add_feature_validation_data(validation)
            .add_feature_test_data(testing)
            .add_id_features(id_features if id_features is not None else [])
            .add_date_features(date_features if date_features is not None else [])
            .add_categorical_features(working)
        )
        if not target_categories:
            builder.set_continuous_target()
        if dataset_name is not None:
            builder.add_name(dataset_name)
        return builder

    @staticmethod
    def convert_date_columns(
        df: DataFrame, date_features: Optional[List[str]], convert_date_cols: bool = False, datetime_format: str = ""
    ) -> DataFrame:
        result = df
        if date_features is None or not convert_date_cols:
            return result
        for name in df.columns:
            if name not in date_features:
                continue
            source = F.col(quote_name(name))
            converted = F.to_timestamp(source) if datetime_format == "" else F.to_timestamp(source, datetime_format)
            result = result.withColumn(name, converted)
        return result

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: DataFrame,
        target: Optional[DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        train_valid_test_splits: Sequence[float] = (0.8, 0.2, 0.0),
        random_seed: int = 2,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        check_prediction(label, prediction)
        if target is not None:
            raise ValueError("For a spark dataset the target should be in the same dataframe as the features")
        builder = SimpleSparkDatasetBuilder.from_spark_dataframe(
            spark_df=features,
            splits=train_valid_test_splits,
            random_seed=random_seed,
            prediction_feature=prediction,
            **frame_factory_arguments(
                label, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
            ),
        )
        return announce(builder.build(), register_creation)

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(
        cls,
        training_features: Optional[DataFrame] = None,
        training_target: Optional[DataFrame] = None,
        validation_features: Optional[DataFrame] = None,
        validation_target: Optional[DataFrame] = None,
        testing_features: Optional[DataFrame] = None,
        testing_target: Optional[DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        for split, split_target in zip(SPLIT_NAMES, (training_target, validation_target, testing_target)):
            if split_target is not None:
                raise ValueError(
                    f"For a spark dataset the {split} target should be in the same dataframe as the features"
                )
        check_prediction(label, prediction)
        builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
            training=training_features,
            validation=validation_features,
            testing=testing_features,
            prediction_feature=prediction,
            **frame_factory_arguments(
                label, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
            ),
        )
        return announce(builder.build(), register_creation)


def frame_factory_arguments(
    label, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
) -> dict:
    """The frame-factory arguments that every one-call factory passes alike."""
    return dict(
        target_feature=label,
        cat_features=cat_col,
        cont_features=cont_col,
        id_features=id_col,
        date_features=date_col,
        convert_date_cols=convert_date_cols,
        datetime_format=datetime_format,
        dataset_name=name,
    )


def check_prediction(label, prediction) -> None:
    if prediction is not None and prediction == label:
        raise DatasetError("The prediction column cannot be the same as the target/label column")


def announce(dataset, register_creation: bool):
    if register_creation:
        handle_event(Events.DATASET_CREATED, dataset)
    return dataset
