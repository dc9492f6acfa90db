import logging
from typing import List, Optional, Tuple

import numpy as np
import pandas as pd
from numpy.random import RandomState

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from vemo_ostrel.core.datasets.bias_dataset import BiasDataset
from vemo_ostrel.core.datasets.builders.simple_dataset_builder import (
    DatasetError,
    SimpleDatasetBuilder,
    _array_frame,
    _factory_arguments,
    _fill_absent,
    _has_duplicate_columns,
    _refuse_mixed_types,
    _side_by_side,
    _split_array_frames,
    _split_parts,
)
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset

logger = logging.getLogger(__name__)


def _synthetic_protected_name(generator: RandomState) -> str:
    name = "protected_feature" + f"{generator.randint(1, 1000):04d}"
    logger.warning(
        "No protected feature given: the random 0/1 column %r stands in as the protected attribute; "
        "name the real one through the bias parameters.",
        name,
    )
    return name


def _synthetic_values(generator: RandomState, n_rows: int) -> np.ndarray:
    return generator.choice([0, 1], n_rows)


def _without_column(frame: pd.DataFrame, name) -> pd.DataFrame:
    # Deleting from a shallow copy keeps the other columns' data uncopied (labels are unique here).
    rest = frame.copy(deep=False)
    del rest[name]
    return rest


def _protected_of(bias_params) -> Optional[str]:
    if bias_params is None:
        return None
    if not isinstance(bias_params, BiasParams):
        raise ValueError(
            f"bias_params must be a BiasParams record naming the protected column, not {type(bias_params).__name__}."
        )
    return bias_params.protected


def _as_numbers(series: pd.Series) -> pd.Series:
    try:
        return pd.to_numeric(series)
    except ValueError:
        return series


class BiasDatasetBuilder(SimpleDatasetBuilder):
    def reset(self):
        """Reset the builder."""
        super().reset()
        self.protected_data = pd.Series(dtype=np.int64)
        self.protected_name = None
        self.retain_protected_feature = False
        # The per-split parts go too, so a reset builder cannot carry an
        # earlier dataset's protected values into the next one.
        self.protected_training_data = None
        self.protected_validation_data = None
        self.protected_testing_data = None
        return self

    def _rows_at(self, positions: np.ndarray) -> dict:
        rows = super()._rows_at(positions)
        rows["protected"] = self.protected_data.iloc[positions]
        return rows

    def _given_parts(self) -> dict:
        parts = super()._given_parts()
        parts["protected_train"] = self.protected_training_data
        parts["protected_valid"] = self.protected_validation_data
        parts["protected_test"] = self.protected_testing_data
        return parts

    def build(self):
        """Builds and returns a SimpleDataset object"""
        return BiasPandasDataset(
            **self._dataset_parts(),
            col={
                "features_col": self.feature_names,
                "cat_col": self.categorical_features,
                "cont_col": self.continuous_features,
            },
            id_features=self.id_features,
            date_features=self.date_features,
            target_name=self.target_name,
            protected_name=self.protected_name,
            prediction_name=self.prediction_name,
            name=self.name,
            target_categorical=self.target_categorical,
        )

    def add_protected_data(self, protected_data: pd.Series):
        """Adds target feature data to the dataset"""
        self.protected_data = protected_data
        return self

    def add_protected_training_data(self, protected_training_data: pd.Series):
        self.protected_training_data = protected_training_data
        return self

    def add_protected_validation_data(self, protected_validation_data: pd.Series):
        self.protected_validation_data = protected_validation_data.copy()
        return self

    def add_protected_testing_data(self, protected_testing_data: pd.Series):
        self.protected_testing_data = protected_testing_data.copy()
        return self

    def add_protected_name(self, protected_name: str):
        """Adds the specified name for the dataset protected feature."""
        self.protected_name = protected_name
        return self

    def set_retain_protected_feature(self, retain_protected_feature: bool) -> "BiasDatasetBuilder":
        self.retain_protected_feature = retain_protected_feature
        return self

    @classmethod
    def from_dataframe(
        cls,
        x: pd.DataFrame,
        train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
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
        retain_protected_feature: bool = False,
        protected_feature: Optional[str] = None,
    ):
        """Uses information from a pandas dataframe to build and return a
        BiasDatasetBuilder object.

        Raises DatasetError when the frame does not fit the roles given.
        """
        generator = RandomState(random_seed)
        # A repeated protected label would turn the protected values into a frame
        # (or drop every copy from the features); refuse it as the simple factory does.
        if _has_duplicate_columns(x):
            raise DatasetError("Duplicate columns in dataframe.")
        # Shallow: adding the synthetic column leaves the caller's frame alone, and the
        # simple factory copies the feature columns.
        working = x.copy(deep=False)
        cat_list = None if cat_features is None else list(cat_features)

        if protected_feature is None:
            protected_name = _synthetic_protected_name(generator)
            working[protected_name] = _synthetic_values(generator, len(working))
        elif protected_feature not in working.columns:
            raise DatasetError(f"Protected feature {protected_feature} not present in dataframe.")
        else:
            protected_name = protected_feature
        protected_values = working[protected_name].copy()

        if retain_protected_feature:
            feature_frame = working
        else:
            if cat_list is not None and protected_name in cat_list:
                cat_list.remove(protected_name)
            feature_frame = _without_column(working, protected_name)

        builder = super(BiasDatasetBuilder, cls).from_dataframe(
            x=feature_frame,
            train_valid_test_splits=train_valid_test_splits,
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_list,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
        )
        return builder.add_protected_data(protected_values).add_protected_name(protected_name)

    @classmethod
    def from_split_dataframes(
        cls,
        training: Optional[pd.DataFrame] = None,
        validation: Optional[pd.DataFrame] = None,
        testing: Optional[pd.DataFrame] = None,
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        random_seed: int = 2,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        cat_list = None if cat_features is None else list(cat_features)
        generator = RandomState(random_seed)
        parts = ("training", "validation", "testing")
        for part, frame in zip(parts, (training, validation, testing)):
            if frame is not None and _has_duplicate_columns(frame):
                raise DatasetError(f"Duplicate columns in {part} dataframe.")
        # Shallow copies: the synthetic column must not land in the caller's frames.
        frames = {
            part: (frame.copy(deep=False) if frame is not None else None)
            for part, frame in zip(parts, _fill_absent((training, validation, testing)))
        }

        if protected_feature is None:
            protected_name = _synthetic_protected_name(generator)
            for part in parts:
                if frames[part] is not None:
                    frames[part][protected_name] = _synthetic_values(generator, len(frames[part]))
        else:
            protected_name = protected_feature
            for part in parts:
                if frames[part] is not None and protected_name not in frames[part].columns:
                    raise DatasetError(f"Protected feature {protected_feature} not present in {part} dataframe.")

        protected_series = {
            part: (frames[part][protected_name].copy() if frames[part] is not None else pd.Series(dtype=np.int64))
            for part in parts
        }

        if retain_protected_feature:
            handed_on = frames
        else:
            if cat_list is not None and protected_name in cat_list:
                cat_list.remove(protected_name)
            handed_on = {
                part: (_without_column(frame, protected_name) if frame is not None else None)
                for part, frame in frames.items()
            }

        builder = super(BiasDatasetBuilder, cls).from_split_dataframes(
            training=handed_on["training"],
            validation=handed_on["validation"],
            testing=handed_on["testing"],
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_list,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=dataset_name,
        )
        return (
            builder.add_protected_training_data(_as_numbers(protected_series["training"]))
            .add_protected_validation_data(_as_numbers(protected_series["validation"]))
            .add_protected_testing_data(_as_numbers(protected_series["testing"]))
            .add_protected_name(protected_name=protected_name)
        )

    @classmethod
    def from_nparray(
        cls,
        x: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
        random_seed: int = 2,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        return cls().from_dataframe(
            x=_array_frame(x, feature_names),
            train_valid_test_splits=train_valid_test_splits,
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_features,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
            retain_protected_feature=retain_protected_feature,
            protected_feature=protected_feature,
        )

    @classmethod
    def from_split_nparrays(
        cls,
        training: np.ndarray,
        validation: np.ndarray,
        testing: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        protected_feature: Optional[str] = None,
    ):
        frames = _split_array_frames(training, validation, testing, feature_names)
        return cls().from_split_dataframes(
            training=frames[0],
            validation=frames[1],
            testing=frames[2],
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_features,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=dataset_name,
            protected_feature=protected_feature,
        )

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: pd.DataFrame,
        target: Optional[pd.DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0),
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        remove_protected_from_features: bool = True,
        random_seed: int = 2,
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> BiasDataset:
        _refuse_mixed_types(features, target)
        protected_feature = _protected_of(bias_params)
        retain_protected_feature = not remove_protected_from_features

        if target is None:
            frame = features
        else:
            frame = _side_by_side(features, target)

        builder = BiasDatasetBuilder.from_dataframe(
            x=frame,
            train_valid_test_splits=train_valid_test_splits,
            random_seed=random_seed,
            protected_feature=protected_feature,
            retain_protected_feature=retain_protected_feature,
            **_factory_arguments(
                label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
            ),
        )
        return builder.build()

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(
        cls,
        training_features: Optional[pd.DataFrame] = None,
        training_target: Optional[pd.DataFrame] = None,
        validation_features: Optional[pd.DataFrame] = None,
        validation_target: Optional[pd.DataFrame] = None,
        testing_features: Optional[pd.DataFrame] = None,
        testing_target: Optional[pd.DataFrame] = None,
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
    ) -> BiasDataset:
        protected_feature = _protected_of(bias_params)
        retain_protected_feature = not remove_protected_from_features
        training, validation, testing = _split_parts(
            (training_features, training_target),
            (validation_features, validation_target),
            (testing_features, testing_target),
        )
        builder = BiasDatasetBuilder.from_split_dataframes(
            training=training,
            validation=validation,
            testing=testing,
            protected_feature=protected_feature,
            retain_protected_feature=retain_protected_feature,
            **_factory_arguments(
                label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
            ),
        )
        return builder.build()

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def bias_params(
        cls,
        bias_params: Optional[BiasParams] = None,
        protected=None,
        privileged=None,
        unprivileged=None,
        positive_outcome_label=None,
        negative_outcome_label=None,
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
