"""The way a simple dataset was built before building followed the cells: the yardstick of
``benchmarks.build`` and of the test that the fast path gives the same datasets.

Kept as it was: every distinct value of every column counted, the frame copied by each step
(deep copy, two feature selections, the split, each part's re-index, the stacks and the
side-by-side tables), columns converted and read one at a time, and each part hashed on its
own. ``old_path()`` routes ``SimpleDatasetBuilder.dataset`` through these pieces.
"""
import contextlib
from typing import List, Optional, Tuple

import numpy as np
import pandas as pd
from pandas import DataFrame
from pandas.api.types import infer_dtype, is_datetime64_any_dtype as is_datetime
from pandas.api.types import is_extension_array_dtype
from pandas.core.dtypes.cast import find_common_type

from vemo_ostrel import _native
from vemo_ostrel.core.datasets._row_hash import _column_spec, _hash_pandas_df_reference
from vemo_ostrel.core.datasets.builders import simple_dataset_builder as sdb
from vemo_ostrel.core.datasets.pandas import SimplePandasDataset
from vemo_ostrel.core.datasets.pandas import base_pandas_dataset
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import SPLIT_SUFFIXES
from vemo_ostrel.core.utils import FEW_VALUES_RATIO, _is_numeric_dtype

__all__ = ["ReferenceBuilder", "ReferenceDataset", "old_path", "reference_dataset"]


def guess_cont_cat_col(data=None, names_col=None) -> Tuple[np.ndarray, np.ndarray]:
    cat_col = []
    if isinstance(data, pd.DataFrame):
        n_rows = data.shape[0]
        for position, label in enumerate(data.columns):
            column = data.iloc[:, position]
            if len(column.unique()) / n_rows < FEW_VALUES_RATIO:
                cat_col.append(label)
            elif not _is_numeric_dtype(column.dtype):
                cat_col.append(label)
    categorical = set(cat_col)
    continuous = set(names_col) - categorical
    return np.array(list(categorical), dtype=str), np.array(list(continuous), dtype=str)


def detect_mixed_types(frame_or_series) -> List[str]:
    if isinstance(frame_or_series, pd.DataFrame):
        frame = frame_or_series
        return [
            label
            for position, label in enumerate(frame.columns)
            if infer_dtype(frame.iloc[:, position]).startswith("mixed-")
        ]
    if infer_dtype(frame_or_series).startswith("mixed-"):
        return [str(frame_or_series.name)]
    return []


def _categorical_list(cat_features_auto, cat_features, cont_features, id_features, date_features, feature_data):
    feature_labels = list(feature_data.columns)
    if cat_features is None:
        if cont_features is None:
            guessed = set(guess_cont_cat_col(feature_data, feature_labels)[0].tolist())
            cat_features_auto = [str(label) for label in feature_labels if str(label) in guessed]
        else:
            continuous = set(cont_features)
            cat_features_auto = [label for label in feature_labels if label not in continuous]
    if id_features is not None:
        cat_features_auto = sorted(set(cat_features_auto) - set(id_features))
    if date_features is not None:
        cat_features_auto = sorted(set(cat_features_auto) - set(date_features))
    return cat_features_auto


def _target_categories(cat_features_auto: list, target_name, df: pd.DataFrame, target_col_idx: int) -> list:
    if target_name in cat_features_auto:
        cat_features_auto.remove(target_name)
        return [target_name]
    target_frame = df.iloc[:, [target_col_idx]]
    return list(guess_cont_cat_col(target_frame, [df.columns[target_col_idx]])[0])


def _native_columns(df: DataFrame):
    dtypes = list(df.dtypes)
    if any(is_extension_array_dtype(dt) for dt in dtypes):
        return None
    common = find_common_type(dtypes) if dtypes else np.dtype(object)
    if is_extension_array_dtype(common):
        return None
    common = np.dtype(common)
    as_object = common.kind == "O"
    specs = []
    for position in range(df.shape[1]):
        values = df.iloc[:, position].to_numpy()
        if not as_object:
            values = values.astype(common, copy=False)
        spec = _column_spec(values, as_object)
        if spec is None:
            return None
        specs.append(spec)
    return specs


def hash_pandas_df(df: DataFrame) -> int:
    if len(df) == 0:
        return 0
    specs = _native_columns(df)
    if specs is None:
        return _hash_pandas_df_reference(df)
    high, low = _native.hash_frame_rows(specs, len(df))
    return (high << 64) | low


def _stack(parts):
    # the stack of today, then the re-index copy the old stack made on top of it
    return base_pandas_dataset._stack(parts).reset_index(drop=True)


class ReferenceDataset(SimplePandasDataset):
    """The simple dataset holding every part, stack and side-by-side table as a copy of its own."""

    def _store_parts(self, x_parts, y_parts, prediction_parts) -> None:
        self._x_train, self._x_valid, self._x_test = (part.reset_index(drop=True) for part in x_parts)
        self._y_train, self._y_valid, self._y_test = (part.reset_index(drop=True) for part in y_parts)
        predictions = [part.reset_index(drop=True) for part in prediction_parts]
        self._prediction_train, self._prediction_valid, self._prediction_test = predictions
        self._all_features = _stack([self._x_train, self._x_valid, self._x_test])
        self._all_target = _stack([self._y_train, self._y_valid, self._y_test])
        self._all_prediction = _stack([self._prediction_train, self._prediction_valid, self._prediction_test])
        self._all_data = pd.concat([self._all_features, self._all_target], axis=1)
        self._all_training = pd.concat([self._x_train, self._y_train], axis=1)
        self._all_validation = pd.concat([self._x_valid, self._y_valid], axis=1)
        self._all_testing = pd.concat([self._x_test, self._y_test], axis=1)
        if self.has_predictions:
            self._all_data = pd.concat([self._all_data, self._all_prediction], axis=1)
            self._all_training = pd.concat([self._all_training, self._prediction_train], axis=1)
            self._all_validation = pd.concat([self._all_validation, self._prediction_valid], axis=1)
            self._all_testing = pd.concat([self._all_testing, self._prediction_test], axis=1)

    def _split_hashes(self, kinds):
        held = {
            "x": (self._x_train, self._x_valid, self._x_test),
            "y": (self._y_train, self._y_valid, self._y_test),
            "prediction": (self._prediction_train, self._prediction_valid, self._prediction_test),
        }
        return {
            (kind, split): hash_pandas_df(part.to_frame() if isinstance(part, pd.Series) else part)
            for kind in kinds
            for split, part in zip(SPLIT_SUFFIXES, held[kind])
        }


class ReferenceBuilder(sdb.SimpleDatasetBuilder):
    @staticmethod
    def smart_convert_dataframe(df, date_features, convert_date_cols=False, datetime_format=""):
        for column in df.columns:
            if not is_datetime(df[column]):
                try:
                    df[column] = pd.to_numeric(df[column])
                except (ValueError, TypeError):
                    pass
            if date_features is not None and column in date_features and convert_date_cols:
                if datetime_format != "":
                    df[column] = pd.to_datetime(df[column], errors="coerce", exact=True, format=datetime_format)
                else:
                    df[column] = pd.to_datetime(df[column], errors="coerce", exact=True)

    def _dataset_parts(self) -> dict:
        positions = self._split_positions()
        if self._has_no_data(positions):
            raise sdb.DatasetError(sdb._NO_DATA)
        if not any(len(p) > 0 for p in positions):
            return self._given_parts()
        parts = {}
        for part, pos in zip(("train", "valid", "test"), [np.asarray(p, dtype=np.intp) for p in positions]):
            parts[f"prediction_{part}"] = self.prediction_data.iloc[pos] if self.prediction_data is not None else None
            parts[f"x_{part}"] = self.feature_data.iloc[pos]
            parts[f"y_{part}"] = self.target_data.iloc[pos]
        return parts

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
        if sdb._has_duplicate_columns(x):
            raise sdb.DatasetError("Duplicate columns in dataframe.")
        df = x.copy()
        cls().smart_convert_dataframe(
            df, date_features=date_features, convert_date_cols=convert_date_cols, datetime_format=datetime_format
        )
        if sdb._target_is_absent(target_feature):
            target_col_idx = len(df.columns) - 1
        elif target_feature not in df.columns:
            raise sdb.DatasetError(f"Target feature {target_feature} not present in dataframe.")
        else:
            target_col_idx = df.columns.get_loc(target_feature)
        target_name = df.columns[target_col_idx]
        if prediction_feature is not None:
            if prediction_feature not in df.columns:
                raise sdb.DatasetError(f"Prediction feature {prediction_feature} not present in dataframe.")
            prediction_col_idx = df.columns.get_loc(prediction_feature)
        if len(df) == 0:
            raise sdb.DatasetError(sdb._NO_DATA)
        exclude_cols = [target_name]
        if prediction_feature is not None:
            exclude_cols.append(df.columns[prediction_col_idx])
        cat_features_auto = [] if cat_features is None else list(cat_features)
        cat_features_target = _target_categories(cat_features_auto, target_name, df, target_col_idx)
        feature_mask = ~df.columns.isin(exclude_cols)
        feature_data = df.iloc[:, feature_mask]
        cat_features_auto = _categorical_list(
            cat_features_auto, cat_features, cont_features, id_features, date_features, feature_data
        )
        if not sdb._all_present(cat_features_auto, feature_data.columns):
            raise sdb.DatasetError("Categorical features specified that are not present in dataframe.")
        builder = (
            cls()
            .add_feature_names(list(df.columns[feature_mask]))
            .add_target_name(target_name)
            .add_feature_data(df.iloc[:, feature_mask])
            .add_target_data(df.iloc[:, target_col_idx])
            .add_train_test_valid_splits(train_valid_test_splits, random_seed=random_seed)
            .add_id_features(id_features if id_features is not None else [])
            .add_date_features(date_features if date_features is not None else [])
            .add_categorical_features(list(cat_features_auto))
        )
        if prediction_feature is not None:
            builder = builder.add_prediction_name(prediction_feature).add_prediction_data(
                df.iloc[:, prediction_col_idx]
            )
        if len(cat_features_target) == 0:
            builder = builder.set_continuous_target()
        if dataset_name is not None:
            builder = builder.add_name(dataset_name)
        return builder


@contextlib.contextmanager
def old_path():
    """Within: ``SimpleDatasetBuilder.dataset`` builds as before (its mixed-type check, frame
    factory, split and dataset are the old ones)."""
    swaps = {
        "SimpleDatasetBuilder": ReferenceBuilder,
        "SimplePandasDataset": ReferenceDataset,
        "detect_mixed_types": detect_mixed_types,
    }
    saved = {name: getattr(sdb, name) for name in swaps}
    try:
        for name, value in swaps.items():
            setattr(sdb, name, value)
        yield
    finally:
        for name, value in saved.items():
            setattr(sdb, name, value)


def reference_dataset(*args, **kwargs):
    """``SimpleDatasetBuilder.dataset`` the old way."""
    with old_path():
        return sdb.SimpleDatasetBuilder.dataset(*args, **kwargs)
