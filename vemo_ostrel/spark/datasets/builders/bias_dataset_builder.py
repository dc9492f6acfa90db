"""Step-by-step and one-call construction of bias Spark datasets."""

from typing import Any, List, Optional, Sequence

from pyspark.sql import DataFrame

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from vemo_ostrel.spark.datasets import BiasSparkDataset
from vemo_ostrel.spark.datasets.builders.simple_dataset_builder import (
    SPLIT_NAMES,
    DatasetError,
    SimpleSparkDatasetBuilder,
    announce,
    check_prediction,
    frame_factory_arguments,
    frame_target,
)

NO_PROTECTED = "No protected feature specified. You might want to use a SimpleDataset."


def _categories_without_protected(cat_features, protected_feature, retain_protected_feature):
    if cat_features is None:
        return None
    categories = list(cat_features)
    if not retain_protected_feature and protected_feature in categories:
        categories.remove(protected_feature)
    return categories


def _with_bias_settings(builder, predicted_feature, protected_feature, retain_protected_feature):
    if predicted_feature is not None:
        builder.add_prediction_name(predicted_feature)
    if not isinstance(builder, BiasSparkDatasetBuilder):
        raise RuntimeError("Problem with the builder")
    return builder.add_protected_name(protected_feature).set_retain_protected_feature(retain_protected_feature)


def _protected_of(bias_params) -> Optional[str]:
    return None if bias_params is None else bias_params.protected


class BiasSparkDatasetBuilder(SimpleSparkDatasetBuilder):
    def reset(self):
        super().reset()
        self.protected_name: Optional[str] = None
        self.retain_protected_feature = False
        return self

    def build(self) -> BiasSparkDataset:
        self._split_and_check()
        return BiasSparkDataset(
            **self._dataset_arguments(),
            protected_name=self.protected_name,
            retain_protected_feature=self.retain_protected_feature,
            name=self.name,
        )

    def add_protected_name(self, protected_name: str):
        self.protected_name = protected_name
        return self

    def set_retain_protected_feature(self, retain_protected_feature: bool):
        self.retain_protected_feature = retain_protected_feature
        return self

    @classmethod
    def from_spark_dataframe(
        cls,
        spark_df: DataFrame,
        splits: Sequence[float] = (0.6, 0.2, 0.2),
        target_feature: Optional[str] = None,
        predicted_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        dataset_name: Optional[str] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        random_seed: int = 2,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        target = frame_target(spark_df.columns, target_feature)
        if protected_feature is None:
            raise DatasetError(NO_PROTECTED)
        if protected_feature not in spark_df.columns:
            raise DatasetError(f"Protected feature {protected_feature} not present in dataframe.")
        builder = super().from_spark_dataframe(
            spark_df=spark_df,
            splits=splits,
            target_feature=target,
            cat_features=_categories_without_protected(cat_features, protected_feature, retain_protected_feature),
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
        )
        return _with_bias_settings(builder, predicted_feature, protected_feature, retain_protected_feature)

    @classmethod
    def from_split_spark_dataframes(
        cls,
        training: Optional[DataFrame] = None,
        validation: Optional[DataFrame] = None,
        testing: Optional[DataFrame] = None,
        target_feature: Optional[str] = None,
        predicted_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        if protected_feature is None:
            raise DatasetError(NO_PROTECTED)
        for frame, split in zip((training, validation, testing), SPLIT_NAMES):
            if frame is not None and protected_feature not in frame.columns:
                raise DatasetError(f"Protected feature {protected_feature} not present in {split} dataframe.")
        builder = super().from_split_spark_dataframes(
            training=training,
            validation=validation,
            testing=testing,
            target_feature=target_feature,
            cat_features=_categories_without_protected(cat_features, protected_feature, retain_protected_feature),
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
        )
        return _with_bias_settings(builder, predicted_feature, protected_feature, retain_protected_feature)

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: DataFrame,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        train_valid_test_splits: Sequence[float] = (0.8, 0.2, 0.0),
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        remove_protected_from_features: bool = True,
        random_seed: int = 2,
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> BiasSparkDataset:
        check_prediction(label, prediction)
        builder = BiasSparkDatasetBuilder.from_spark_dataframe(
            spark_df=features,
            splits=train_valid_test_splits,
            random_seed=random_seed,
            predicted_feature=prediction,
            protected_feature=_protected_of(bias_params),
            retain_protected_feature=not remove_protected_from_features,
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
        validation_features: Optional[DataFrame] = None,
        testing_features: Optional[DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        remove_protected_from_features: bool = True,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> BiasSparkDataset:
        check_prediction(label, prediction)
        builder = BiasSparkDatasetBuilder.from_split_spark_dataframes(
            training=training_features,
            validation=validation_features,
            testing=testing_features,
            predicted_feature=prediction,
            protected_feature=_protected_of(bias_params),
            retain_protected_feature=not remove_protected_from_features,
            **frame_factory_arguments(
                label, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
            ),
        )
        return announce(builder.build(), register_creation)

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def bias_params(
        cls,
        bias_params: Optional[BiasParams] = None,
        protected: Optional[str] = None,
        privileged: Any = None,
        unprivileged: Any = None,
        positive_outcome_label: Any = None,
        negative_outcome_label: Any = None,
    ) -> BiasParams:
        if bias_params is not None:
            return bias_params
        return BiasParams(
            protected=protected,
            privileged=privileged,
            unprivileged=unprivileged,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
        )
