import os
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor
from typing import List, Optional, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_datetime64_any_dtype as is_datetime
from pandas.core.internals import BlockManager

from vemo_ostrel.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from vemo_ostrel.core.datasets.dataset_error import DatasetError
from vemo_ostrel.core.datasets.simple_dataset import SimpleDataset
from vemo_ostrel.core.datasets.utils import (
    categorical_mask,
    detect_mixed_types,
    ensure_mutual_exclusion,
    split_dataset,
)
from vemo_ostrel.core.datasets.pandas import SimplePandasDataset
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import cut_rows

__all__ = ["DatasetError", "SimpleDatasetBuilder"]

_NO_DATA = "No training, test or validation data provided."
_MIXED_SUFFIX = "contain mixed types.Please fix this before creating a pandas dataset."


def _empty_target() -> pd.Series:
    return pd.Series(dtype=np.int64)


def _target_is_absent(target_feature) -> bool:
    # Only None and the empty text mean "the last column": a label such as 0
    # or False names a real column.
    return target_feature is None or (isinstance(target_feature, str) and target_feature == "")


def _unique(names) -> list:
    return list(OrderedDict.fromkeys(names))


def _all_present(names, labels) -> bool:
    return bool(pd.Index(list(names), dtype=object).isin(labels).all())


def _sorted_names(names) -> list:
    try:
        return sorted(names)
    except TypeError:
        # Labels of several types (0 beside "name") do not compare: order them by their text.
        return sorted(names, key=lambda name: (str(name), type(name).__name__))


def _categorical_list(
    cat_features_auto: list,
    cat_features: Optional[List[str]],
    cont_features: Optional[List[str]],
    id_features: Optional[List[str]],
    date_features: Optional[List[str]],
    feature_data: pd.DataFrame,
) -> list:
    """Categorical feature names, decided as both frame factories do."""
    if cat_features is None:
        if cont_features is None:
            # The frame's own labels, in frame order: a guessed 0 stays the integer 0.
            cat_features_auto = list(feature_data.columns[categorical_mask(feature_data)])
        else:
            continuous = set(cont_features)
            cat_features_auto = [label for label in feature_data.columns if label not in continuous]
    if id_features is not None:
        cat_features_auto = _sorted_names(set(cat_features_auto) - set(id_features))
    if date_features is not None:
        cat_features_auto = _sorted_names(set(cat_features_auto) - set(date_features))
    return cat_features_auto


def _target_categories(cat_features_auto: list, target_name, df: pd.DataFrame, target_col_idx: int) -> list:
    """Whether the target is categorical: named in the caller's list (and then
    taken out of it) or judged so from its values."""
    if target_name in cat_features_auto:
        cat_features_auto.remove(target_name)
        return [target_name]
    if categorical_mask(df.iloc[:, target_col_idx : target_col_idx + 1])[0]:
        return [df.columns[target_col_idx]]
    return []


# Rows gathered in random order from columns larger than the caches wait on memory; a few
# threads (NumPy's take lets the GIL go for numbers) overlap those waits.
_GATHER_THREADS = min(8, os.cpu_count() or 1)
_GATHER_MIN_SOURCE_BYTES = 1 << 18


def _gather(values: np.ndarray, positions: np.ndarray) -> np.ndarray:
    """``values[:, positions]`` of a 2-D block of numbers, each row's gather split over threads."""
    n_rows, n_out = values.shape[0], len(positions)
    out = np.empty((n_rows, n_out), dtype=values.dtype)
    pieces = max(1, -(-2 * _GATHER_THREADS // max(n_rows, 1)))
    bounds = np.linspace(0, n_out, pieces + 1).astype(np.intp)
    tasks = [(row, lo, hi) for row in range(n_rows) for lo, hi in zip(bounds[:-1], bounds[1:]) if hi > lo]

    def gather(task):
        row, lo, hi = task
        np.take(values[row], positions[lo:hi], out=out[row, lo:hi])

    with ThreadPoolExecutor(_GATHER_THREADS) as pool:
        list(pool.map(gather, tasks))
    return out


def _take_rows(frame: pd.DataFrame, positions: np.ndarray) -> pd.DataFrame:
    """``frame.iloc[positions]``; large blocks of numbers are gathered by several threads."""
    if _GATHER_THREADS < 2 or frame.shape[0] * 8 < _GATHER_MIN_SOURCE_BYTES or not len(positions):
        return frame.iloc[positions]
    blocks = []
    for block in frame._mgr.blocks:
        values = block.values
        if isinstance(values, np.ndarray) and values.dtype.kind in "biufc":
            blocks.append(block.make_block_same_class(_gather(values, positions)))
        else:
            blocks.append(block.take_nd(positions, axis=1))
    # pandas 2.2's block manager: the frame that iloc would give, put together from its blocks.
    manager = BlockManager(tuple(blocks), [frame.columns, frame.index.take(positions)])
    return pd.DataFrame._from_mgr(manager, axes=manager.axes).__finalize__(frame)


def _already_numeric(dtype) -> bool:
    # NumPy booleans, integers, floats and complex numbers: pandas' to_numeric returns them unchanged.
    return isinstance(dtype, np.dtype) and dtype.kind in "biufc"


def _feature_columns(frame: pd.DataFrame, mask: np.ndarray, copy: bool) -> pd.DataFrame:
    """The columns ``mask`` marks, copied; without ``copy``, columns side by side are sliced
    instead (a slice of a frame's columns shares their values)."""
    if not copy:
        marked = np.flatnonzero(mask)
        if len(marked) and marked[-1] - marked[0] + 1 == len(marked):
            return frame.iloc[:, marked[0] : marked[-1] + 1]
    return frame.iloc[:, mask]


def _has_duplicate_columns(frame: pd.DataFrame) -> bool:
    return len(frame.columns.unique()) != len(frame.columns)


def _refuse_mixed_types(features: pd.DataFrame, target: Optional[pd.DataFrame]) -> None:
    """The mixed-type checks of the one-call `dataset`: features first, then the target."""
    mixed_type_columns = detect_mixed_types(features)
    if mixed_type_columns:
        raise ValueError(f"Columns {mixed_type_columns} of your dataframe {_MIXED_SUFFIX}")
    if target is not None:
        mixed_type_columns = detect_mixed_types(target)
        if mixed_type_columns:
            raise ValueError(f"Columns {mixed_type_columns} {_MIXED_SUFFIX}")


def _factory_arguments(
    label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
) -> dict:
    """The frame factories' keywords for the role arguments of the one-call constructors."""
    return dict(
        target_feature=label,
        prediction_feature=prediction,
        cat_features=cat_col,
        cont_features=cont_col,
        id_features=id_col,
        date_features=date_col,
        convert_date_cols=convert_date_cols,
        datetime_format=datetime_format,
        dataset_name=name,
    )


def _array_frame(x: np.ndarray, feature_names: List[str]) -> pd.DataFrame:
    if len(feature_names) != x.shape[1]:
        raise DatasetError("The number of feature names does not match the number of columns in the provided array.")
    return pd.DataFrame(x, columns=feature_names)


def _split_array_frames(training: np.ndarray, validation: np.ndarray, testing: np.ndarray, feature_names: List[str]):
    # Every array is measured before any frame is made.
    for part, array in (("training", training), ("validation", validation), ("testing", testing)):
        if len(feature_names) != array.shape[1]:
            raise DatasetError(
                f"The number of feature names does not match the number of columns in the {part} array."
            )
    return [pd.DataFrame(array, columns=feature_names) for array in (training, validation, testing)]


def _fill_absent(frames) -> list:
    """Absent parts as empty frames with the first given part's columns and dtypes: leaving
    out a part is the same as handing over an empty one."""
    reference = next((frame for frame in frames if frame is not None), None)
    if reference is None:
        return list(frames)
    return [reference.iloc[:0] if frame is None else frame for frame in frames]


def _side_by_side(features: pd.DataFrame, target) -> pd.DataFrame:
    """Features and target joined by row position (the one copy is the join's)."""
    def by_position(part):
        return part.set_axis(pd.RangeIndex(len(part)), axis=0, copy=False)

    return pd.concat([by_position(features), by_position(target)], axis=1)


def _split_parts(*pairs) -> list:
    """Features and target of each split (training, validation, testing) as
    one frame, rows paired by position; refuses mixed-type columns."""
    part_names = ("training", "validation", "testing")
    for part, (features, _) in zip(part_names, pairs):
        if features is not None:
            mixed_type_columns = detect_mixed_types(features)
            if mixed_type_columns:
                raise ValueError(f"Columns {mixed_type_columns} of your {part} dataframe {_MIXED_SUFFIX}")
    frames = []
    for part, (features, target) in zip(part_names, pairs):
        if target is None:
            frames.append(features)
            continue
        if features is None:
            raise ValueError(f"No {part} features provided for {part} target.")
        mixed_type_columns = detect_mixed_types(target)
        if mixed_type_columns:
            raise ValueError(f"Columns {mixed_type_columns} of your {part} target dataframe {_MIXED_SUFFIX}")
        frames.append(_side_by_side(features, target))
    return frames


class SimpleDatasetBuilder:
    """A builder for the SimpleDataset class"""

    def __init__(self):
        self.reset()

    def reset(self):
        """Reset the builder."""
        self.feature_data = pd.DataFrame()
        self.target_data = _empty_target()
        self.prediction_data = None
        self.name = ""
        self.training_data = pd.DataFrame()
        self.validation_data = pd.DataFrame()
        self.test_data = pd.DataFrame()
        self.training_target = _empty_target()
        self.validation_target = _empty_target()
        self.test_target = _empty_target()
        self.training_prediction = None
        self.validation_prediction = None
        self.test_prediction = None
        self.feature_names = []
        self.categorical_features = []
        self.continuous_features = []
        self.date_features = []
        self.id_features = []
        self.target_name = ""
        self.prediction_name = None
        self.target_categorical = True
        self.prediction_categorical = True
        self.splits = ()
        return self

    def add_name(self, dataset_name: str):
        """Adds the specified name to the data set"""
        self.name = dataset_name
        return self

    def add_target_name(self, target_name: str):
        """Adds the specified name for the dataset target feature."""
        self.target_name = target_name
        return self

    def add_prediction_name(self, prediction_name: str):
        """Adds the specified name for the dataset prediction feature."""
        self.prediction_name = prediction_name
        return self

    def add_feature_names(self, feature_names: List[str]):
        """Adds the names to be used for the predictor features in the dataset"""
        self.feature_names = feature_names
        return self

    def add_feature_training_data(self, training_data: pd.DataFrame):
        """Adds the features to be used in the training dataset"""
        self.training_data = training_data
        return self

    def add_target_training_data(self, target_training_data: pd.Series):
        """Adds target feature data to the training dataset"""
        self.training_target = target_training_data
        return self

    def add_prediction_training_data(self, training_data: pd.Series):
        """Adds prediction feature data to the training dataset"""
        self.training_prediction = training_data
        return self

    def add_feature_validation_data(self, validation_data: pd.DataFrame):
        """Adds the features to be used in the validation dataset"""
        self.validation_data = validation_data
        return self

    def add_target_validation_data(self, target_validation_data: pd.Series):
        self.validation_target = target_validation_data
        return self

    def add_prediction_validation_data(self, validation_data: pd.Series):
        self.validation_prediction = validation_data
        return self

    def add_feature_test_data(self, test_data: pd.DataFrame):
        """Adds the features to be used in the test dataset"""
        self.test_data = test_data
        return self

    def add_target_test_data(self, target_test_data: pd.Series):
        self.test_target = target_test_data
        return self

    def add_prediction_test_data(self, test_data: pd.Series):
        self.test_prediction = test_data
        return self

    def add_feature_data(self, feature_data: pd.DataFrame):
        """Adds predictor features data to the dataset"""
        self.feature_data = feature_data
        return self

    def add_target_data(self, target_data: pd.Series):
        """Adds target feature data to the dataset"""
        self.target_data = target_data
        return self

    def add_prediction_data(self, prediction_data: pd.Series):
        """Adds prediction feature data to the dataset"""
        self.prediction_data = prediction_data
        return self

    def add_train_test_valid_splits(
        self, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), random_seed=2
    ):
        """Adds test/validation/test splits to the data"""
        # Plain left-to-right addition (not math.fsum): (0.7, 0.2, 0.1) must
        # come out just below 1.0 and be rescaled.
        total = 0
        for share in train_valid_test_splits:
            total += share
        if total != 1.0:
            quotients = [share / total for share in train_valid_test_splits]
            splits = (quotients[0], quotients[1], quotients[2])
        else:
            splits = train_valid_test_splits
        self.splits = splits
        self.random_seed = random_seed
        return self

    def _check_feature_names(self, names: list) -> None:
        missing = set(names) - set(self.feature_names)
        if missing:
            raise DatasetError(f"The features {missing} are not in the set")

    def _refill_other_role(self, own: list, other: list) -> None:
        taken = set(own) | set(self.id_features) | set(self.date_features)
        other.clear()
        other.extend(_unique(name for name in self.feature_names if name not in taken))

    def _replace_role(self, role: list, names: list, other_roles: list) -> None:
        # The role lists are changed in place: a built dataset holds them.
        self._check_feature_names(names)
        role.clear()
        role.extend(names)
        ensure_mutual_exclusion(role, other_roles)

    def add_continuous_features(self, continuous_features: List[str]):
        self._replace_role(
            self.continuous_features,
            _unique(continuous_features),
            [self.categorical_features, self.id_features, self.date_features],
        )
        self._refill_other_role(self.continuous_features, self.categorical_features)
        return self

    def add_categorical_features(self, categorical_features: List[str]):
        self._replace_role(
            self.categorical_features,
            list(categorical_features),
            [self.continuous_features, self.id_features, self.date_features],
        )
        self._refill_other_role(self.categorical_features, self.continuous_features)
        return self

    def add_id_features(self, id_features: List[str]):
        self._replace_role(
            self.id_features,
            list(id_features),
            [self.continuous_features, self.categorical_features, self.date_features],
        )
        return self

    def add_date_features(self, date_features: List[str]):
        self._replace_role(
            self.date_features,
            list(date_features),
            [self.continuous_features, self.categorical_features, self.id_features],
        )
        return self

    def set_categorical_target(self):
        self.target_categorical = True
        return self

    def set_continuous_target(self):
        self.target_categorical = False
        return self

    def set_categorical_prediction(self):
        self.prediction_categorical = True
        return self

    def set_continuous_prediction(self):
        self.prediction_categorical = False
        return self

    def _split_positions(self) -> Tuple[tuple, tuple, tuple]:
        if len(self.splits) > 0 and len(self.feature_data) > 0:
            return split_dataset(self.feature_data, self.splits, self.random_seed)
        return (), (), ()

    def _has_no_data(self, positions) -> bool:
        return all(len(p) == 0 for p in positions) and (
            len(self.training_data) == 0 and len(self.validation_data) == 0 and len(self.test_data) == 0
        )

    def _rows_at(self, positions: np.ndarray) -> dict:
        """The whole data's rows at ``positions``, keyed by the dataset argument prefix."""
        return {
            "prediction": self.prediction_data.iloc[positions] if self.prediction_data is not None else None,
            "x": _take_rows(self.feature_data, positions),
            "y": self.target_data.iloc[positions],
        }

    def _given_parts(self) -> dict:
        """The parts held per split, as the dataset's keyword arguments."""
        return {
            "x_train": self.training_data,
            "y_train": self.training_target,
            "prediction_train": self.training_prediction,
            "x_valid": self.validation_data,
            "y_valid": self.validation_target,
            "prediction_valid": self.validation_prediction,
            "x_test": self.test_data,
            "y_test": self.test_target,
            "prediction_test": self.test_prediction,
        }

    def _dataset_parts(self) -> dict:
        """The dataset's per-split keyword arguments: the whole data split by
        position when there is any to split, else the parts held per split."""
        positions = self._split_positions()
        if self._has_no_data(positions):
            raise DatasetError(_NO_DATA)
        if not any(len(p) > 0 for p in positions):
            return self._given_parts()
        # The rows of all splits are gathered at once and cut into the parts: the dataset
        # then holds the gathered frame as its stack instead of copying the parts again.
        positions = [np.asarray(p, dtype=np.intp) for p in positions]
        lengths = [len(p) for p in positions]
        gathered = self._rows_at(np.concatenate(positions))
        cut = {prefix: [None] * 3 if rows is None else cut_rows(rows, lengths) for prefix, rows in gathered.items()}
        return {
            f"{prefix}_{part}": pieces[split]
            for split, part in enumerate(("train", "valid", "test"))
            for prefix, pieces in cut.items()
        }

    def build(self) -> SimpleDataset:
        """Builds and returns a SimpleDataset object"""
        parts = self._dataset_parts()
        return SimplePandasDataset(
            x_train=parts["x_train"],
            y_train=parts["y_train"],
            prediction_train=parts["prediction_train"],
            x_valid=parts["x_valid"],
            y_valid=parts["y_valid"],
            prediction_valid=parts["prediction_valid"],
            x_test=parts["x_test"],
            y_test=parts["y_test"],
            prediction_test=parts["prediction_test"],
            feature_names=self.feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            id_features=self.id_features,
            date_features=self.date_features,
            target_name=self.target_name,
            prediction_name=self.prediction_name,
            name=self.name,
            target_categorical=self.target_categorical,
            prediction_categorical=self.prediction_categorical,
        )

    @staticmethod
    def smart_convert_dataframe(
        df: pd.DataFrame,
        date_features: Optional[List[str]],
        convert_date_cols: bool = False,
        datetime_format: str = "",
    ):
        dtypes = list(df.dtypes)
        for position, column in enumerate(df.columns):
            is_date = date_features is not None and column in date_features and convert_date_cols
            # Numbers already: to_numeric would hand back the same values, so the column stays
            # in place and a wide frame is not rebuilt column by column.
            if not is_date and _already_numeric(dtypes[position]):
                continue
            if not is_datetime(df[column]):
                try:
                    df[column] = pd.to_numeric(df[column])
                except (ValueError, TypeError):
                    pass
            if is_date:
                if datetime_format != "":
                    df[column] = pd.to_datetime(df[column], errors="coerce", exact=True, format=datetime_format)
                else:
                    df[column] = pd.to_datetime(df[column], errors="coerce", exact=True)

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
        convert_date_cols=False,
        datetime_format: str = "",
        random_seed: int = 2,
    ):
        """Uses information from a pandas dataframe to build and return a
        SimpleDatasetBuilder object.

        Raises DatasetError when the frame does not fit the roles given.
        """
        return cls._from_frame(
            x,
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
            copy_features=True,
        )

    @classmethod
    def _from_frame(
        cls,
        x: pd.DataFrame,
        *,
        train_valid_test_splits: Tuple[float, float, float],
        target_feature: Optional[str],
        prediction_feature: Optional[str],
        cat_features: Optional[List[str]],
        cont_features: Optional[List[str]],
        id_features: Optional[List[str]],
        date_features: Optional[List[str]],
        dataset_name: Optional[str],
        convert_date_cols,
        datetime_format: str,
        random_seed: int,
        copy_features: bool,
    ):
        """``from_dataframe``; with ``copy_features`` false the builder may hold the feature
        columns without copying them, for a caller that builds at once (the build takes the
        rows of every split into frames of the dataset's own)."""
        if _has_duplicate_columns(x):
            raise DatasetError("Duplicate columns in dataframe.")

        # Shallow: the conversion replaces columns and never writes into them, so the
        # caller's frame stays as it is. Selecting the feature columns copies them: the
        # one copy of the data that the builder holds.
        df = x.copy(deep=False)
        cls().smart_convert_dataframe(
            df, date_features=date_features, convert_date_cols=convert_date_cols, datetime_format=datetime_format
        )

        if _target_is_absent(target_feature):
            target_col_idx = len(df.columns) - 1
        elif target_feature not in df.columns:
            raise DatasetError(f"Target feature {target_feature} not present in dataframe.")
        else:
            target_col_idx = df.columns.get_loc(target_feature)
        target_name = df.columns[target_col_idx]

        if prediction_feature is not None:
            if prediction_feature not in df.columns:
                raise DatasetError(f"Prediction feature {prediction_feature} not present in dataframe.")
            prediction_col_idx = df.columns.get_loc(prediction_feature)

        # Judging column kinds divides by the row count.
        if len(df) == 0:
            raise DatasetError(_NO_DATA)

        exclude_cols = [target_name]
        if prediction_feature is not None:
            exclude_cols.append(df.columns[prediction_col_idx])

        cat_features_auto = [] if cat_features is None else list(cat_features)
        cat_features_target = _target_categories(cat_features_auto, target_name, df, target_col_idx)

        feature_mask = ~df.columns.isin(exclude_cols)
        feature_data = _feature_columns(df, feature_mask, copy_features)
        cat_features_auto = _categorical_list(
            cat_features_auto, cat_features, cont_features, id_features, date_features, feature_data
        )
        if not _all_present(cat_features_auto, feature_data.columns):
            raise DatasetError("Categorical features specified that are not present in dataframe.")

        builder = (
            cls()
            .add_feature_names(list(feature_data.columns))
            .add_target_name(target_name)
            .add_feature_data(feature_data)
            .add_target_data(df.iloc[:, target_col_idx].copy())
            .add_train_test_valid_splits(train_valid_test_splits, random_seed=random_seed)
            .add_id_features(id_features if id_features is not None else [])
            .add_date_features(date_features if date_features is not None else [])
            .add_categorical_features(list(cat_features_auto))
        )
        if prediction_feature is not None:
            builder = builder.add_prediction_name(prediction_feature).add_prediction_data(
                df.iloc[:, prediction_col_idx].copy()
            )
        if len(cat_features_target) == 0:
            builder = builder.set_continuous_target()
        if dataset_name is not None:
            builder = builder.add_name(dataset_name)
        return builder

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
        convert_date_cols=False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
    ):
        """Creates a SimpleDatasetBuilder with the specified settings

        The given frames are the training, validation and testing parts.
        Raises DatasetError when the frames do not fit together or the roles given.
        """
        feature_columns = None
        for part, frame in (("training", training), ("validation", validation), ("testing", testing)):
            if frame is None:
                continue
            if feature_columns is None:
                feature_columns = _unique(frame.columns)
            if _has_duplicate_columns(frame):
                raise DatasetError(f"Duplicate columns in {part} dataframe.")
            # Parts are stacked by column label: a label missing on one side
            # would quietly turn into a column of missing values.
            if part != "training" and feature_columns and set(frame.columns) != set(feature_columns):
                raise DatasetError(f"{part.capitalize()} dataframe contains columns not in training dataframe")
        if feature_columns is None:
            raise DatasetError("No feature data provided.")

        def working(frame):
            # Shallow: the conversion replaces columns and never writes into them; the
            # parts are copied once, when they are stacked below.
            own = frame.copy(deep=False)
            own.index = pd.RangeIndex(len(own))
            return own

        train_df, valid_df, test_df = (working(frame) for frame in _fill_absent((training, validation, testing)))
        for frame in (train_df, valid_df, test_df):
            cls().smart_convert_dataframe(
                frame,
                date_features=date_features,
                convert_date_cols=convert_date_cols,
                datetime_format=datetime_format,
            )

        df = pd.concat([train_df, valid_df, test_df])
        if len(df) == 0:
            raise DatasetError("No feature data provided.")

        num_training_samples = len(train_df)
        num_validation_samples = len(valid_df)
        num_testing_samples = len(test_df)
        valid_offset = num_training_samples
        test_offset = valid_offset + num_validation_samples
        slices = (
            slice(0, num_training_samples),
            slice(valid_offset, valid_offset + num_validation_samples),
            slice(test_offset, test_offset + num_testing_samples),
        )

        if target_feature is None:
            target_col_idx = len(df.columns) - 1
            target_name = str(df.columns[target_col_idx])
        elif target_feature not in df.columns:
            raise DatasetError(f"Target feature {target_feature} not present in dataframes.")
        else:
            target_col_idx = df.columns.get_loc(target_feature)
            target_name = target_feature

        if prediction_feature is not None:
            if prediction_feature not in df.columns:
                raise DatasetError(f"Prediction feature {prediction_feature} not present in dataframe.")
            prediction_col_idx = df.columns.get_loc(prediction_feature)

        exclude_cols = [df.columns[target_col_idx]]
        if prediction_feature is not None:
            exclude_cols.append(df.columns[prediction_col_idx])

        cat_features_auto = [] if cat_features is None else list(cat_features)
        cat_features_target = _target_categories(cat_features_auto, target_name, df, target_col_idx)

        feature_mask = ~df.columns.isin(exclude_cols)
        feature_data = df.iloc[:, feature_mask]
        cat_features_auto = _categorical_list(
            cat_features_auto, cat_features, cont_features, id_features, date_features, feature_data
        )
        if not _all_present(cat_features_auto, feature_columns):
            raise DatasetError("Categorical features specified that are not present in dataframe.")

        target = df.iloc[:, target_col_idx]
        train_rows, valid_rows, test_rows = slices
        builder = (
            cls()
            .add_feature_names(list(feature_data.columns))
            .add_target_name(target_name)
            .add_feature_training_data(feature_data.iloc[train_rows])
            .add_target_training_data(target.iloc[train_rows])
            .add_feature_validation_data(feature_data.iloc[valid_rows])
            .add_target_validation_data(target.iloc[valid_rows])
            .add_feature_test_data(feature_data.iloc[test_rows])
            .add_target_test_data(target.iloc[test_rows])
            .add_id_features(id_features if id_features is not None else [])
            .add_date_features(date_features if date_features is not None else [])
            .add_categorical_features(np.asarray(cat_features_auto))
        )
        if prediction_feature is not None:
            prediction = df.iloc[:, prediction_col_idx]
            builder = (
                builder.add_prediction_name(prediction_feature)
                .add_prediction_training_data(prediction.iloc[train_rows])
                .add_prediction_validation_data(prediction.iloc[valid_rows])
                .add_prediction_test_data(prediction.iloc[test_rows])
            )
        if len(cat_features_target) == 0:
            builder = builder.set_continuous_target()
        if dataset_name is not None:
            builder = builder.add_name(dataset_name)
        return builder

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
    ):
        return cls.from_dataframe(
            x=_array_frame(x, feature_names),
            train_valid_test_splits=train_valid_test_splits,
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_features,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=dataset_name,
            random_seed=random_seed,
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
    ):
        frames = _split_array_frames(training, validation, testing, feature_names)
        return cls.from_split_dataframes(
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
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0),
        random_seed: int = 2,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        _refuse_mixed_types(features, target)
        # Joined by index label, unlike the split constructor's joins by position.
        frame = features if target is None else pd.concat([features, target], axis=1)
        roles = _factory_arguments(
            label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
        )
        # Built at once: the build copies the rows it takes, so the features need no copy first.
        builder = SimpleDatasetBuilder._from_frame(
            frame, train_valid_test_splits=train_valid_test_splits, random_seed=random_seed, copy_features=False, **roles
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
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols=False,
        datetime_format="",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        training, validation, testing = _split_parts(
            (training_features, training_target),
            (validation_features, validation_target),
            (testing_features, testing_target),
        )
        builder = SimpleDatasetBuilder.from_split_dataframes(
            training=training,
            validation=validation,
            testing=testing,
            **_factory_arguments(
                label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
            ),
        )
        return builder.build()

