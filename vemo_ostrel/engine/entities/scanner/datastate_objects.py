"""Data state kinds, one per family of host data values; importing this module registers them.

polars, Spark and TensorFlow are optional: without the library its kinds are not defined and its
values are not captured as data states. polars and Spark types register by name, so that only a
script that uses them pays for their import (see `StateRegistry.register_by_name`).
"""
from __future__ import annotations

import os
from typing import Any, Hashable, Union

import numpy as np
import pandas as pd

from vemo_ostrel.engine.entities.scanner._registry import library_installed

# where each captured type is defined, as its class names itself
POLARS_SERIES = ("polars.series.series", "Series")
POLARS_FRAME = ("polars.dataframe.frame", "DataFrame")
POLARS_LAZY_FRAME = ("polars.lazyframe.frame", "LazyFrame")
SPARK_FRAME = ("pyspark.sql.dataframe", "DataFrame")

os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
try:
    import tensorflow as tf
except ImportError:
    tf = None
try:
    import tensorflow.data as tf_data
except ImportError:
    tf_data = None

from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState  # noqa: E402
from vemo_ostrel.engine.entities.scanner.datastate_factory import DataStateFactory  # noqa: E402
from vemo_ostrel.engine.utils.data_utils import unique_cols_for_dataframe  # noqa: E402


def _type_text(state: AbstractDataState) -> str:
    return state.datastate_type.value


# decorators apply from the bottom up: the frame type is registered first
@DataStateFactory.register(pd.Series)
@DataStateFactory.register(pd.DataFrame)
class DataframeState(AbstractDataState[Union[pd.Series, pd.DataFrame]]):
    @property
    def features(self) -> list[Hashable]:
        if isinstance(self.value, pd.Series):
            return [str(self.value.name) if self.value.name else "0"]
        return unique_cols_for_dataframe(self.value)

    @property
    def dataframe(self) -> pd.DataFrame:
        if isinstance(self.value, pd.Series):
            # labelled like `features`, so a falsy name (0, "") still selects its column
            frame = self.value.to_frame()
            frame.columns = self.features
            return frame
        frame = self.value.copy()
        frame.columns = unique_cols_for_dataframe(frame)
        return frame

    def __len__(self) -> int:
        return self.value.shape[0]


@DataStateFactory.register(np.ndarray)
class NumpyArrayState(AbstractDataState[np.ndarray]):
    @property
    def features(self) -> list[Hashable]:
        if self.value.dtype.names:
            return list(self.value.dtype.names)
        prefix = f"ndarray_{_type_text(self)}_col"
        if len(self.value.shape) > 1:
            return [f"{prefix}{i}" for i in range(1, self.value.shape[1] + 1)]
        return [f"{prefix}1"]

    @property
    def dataframe(self) -> pd.DataFrame:
        return pd.DataFrame(self.value, columns=self.features)

    def __len__(self) -> int:
        return len(self.value)


if library_installed("polars"):

    @DataStateFactory.register_by_name(*POLARS_FRAME)
    @DataStateFactory.register_by_name(*POLARS_SERIES)
    class PolarsDataFrameState(AbstractDataState[Any]):
        @property
        def features(self) -> list[Hashable]:
            import polars as pl

            if isinstance(self.value, pl.Series):
                return [str(self.value.name)]
            return list(self.value.columns)

        @property
        def dataframe(self) -> pd.DataFrame:
            import polars as pl

            if isinstance(self.value, pl.Series):
                return self.value.to_pandas().to_frame()
            return self.value.to_pandas()

        def __len__(self) -> int:
            return len(self.value)

    @DataStateFactory.register_by_name(*POLARS_LAZY_FRAME)
    class PolarsLazyDataFrameState(AbstractDataState[Any]):
        @property
        def features(self) -> list[Hashable]:
            return self.value.collect_schema().names()

        @property
        def dataframe(self) -> pd.DataFrame:
            return self.value.collect().to_pandas()

        def __len__(self) -> int:
            import polars as pl

            return int(self.value.select(pl.len()).collect().item())

        @property
        def is_lazy(self) -> bool:
            return True


if library_installed("pyspark"):

    @DataStateFactory.register_by_name(*SPARK_FRAME)
    class SparkDataFrameState(AbstractDataState[Any]):
        @property
        def features(self) -> list[Hashable]:
            return list(self.value.columns)

        @property
        def dataframe(self) -> pd.DataFrame:
            return self.value.toPandas()

        def __len__(self) -> int:
            return self.value.count()

        @property
        def is_lazy(self) -> bool:
            return True


if tf is not None and tf_data is not None:

    def _dataset_size(dataset) -> int:
        """Number of elements: the known cardinality, else counted inside TensorFlow."""
        size = int(dataset.cardinality())
        if size == int(tf_data.INFINITE_CARDINALITY):
            raise TypeError("The dataset is infinite; it has no length and no frame.")
        if size == int(tf_data.UNKNOWN_CARDINALITY):
            size = int(dataset.reduce(np.int64(0), lambda count, _: count + 1))
        return size

    @DataStateFactory.register(tf_data.Dataset)
    class TensorflowDatasetState(AbstractDataState[tf_data.Dataset]):
        @property
        def features(self) -> list[Hashable]:
            spec = self.value.element_spec
            prefix = f"tensorflow_dataset_{_type_text(self)}_col"
            if isinstance(spec, dict):
                return list(spec.keys())
            if isinstance(spec, tuple):
                # one name per component, numbered from 1 like the single-component form
                return [f"{prefix}{i}" for i in range(1, len(spec) + 1)]
            if isinstance(spec, tf.TensorSpec):
                return [f"{prefix}1"]
            return []

        @property
        def dataframe(self) -> pd.DataFrame:
            # Built from the elements themselves: all of them in one batch, stacked by TensorFlow;
            # one column per feature, or name_0, name_1... for a component wider than one value.
            names = self.features
            size = _dataset_size(self.value)
            if size == 0 or not names:
                return pd.DataFrame(columns=names)
            batch = self.value.batch(size).get_single_element()
            if isinstance(batch, dict):
                components = [batch[name] for name in names]
            elif isinstance(batch, tuple):
                components = list(batch)
            else:
                components = [batch]
            columns = {}
            for name, component in zip(names, components):
                block = np.asarray(component).reshape(size, -1)
                if block.shape[1] == 1:
                    columns[name] = block[:, 0]
                else:
                    columns.update({f"{name}_{j}": block[:, j] for j in range(block.shape[1])})
            return pd.DataFrame(columns)

        def __len__(self) -> int:
            return _dataset_size(self.value)

    @DataStateFactory.register(tf.Tensor)
    class TensorflowTensorState(AbstractDataState[tf.Tensor]):
        @property
        def features(self) -> list[Hashable]:
            shape = self.value.shape
            width = shape[1] if len(shape) > 1 else None
            prefix = f"tensor_{_type_text(self)}_col"
            if width is None:
                return [f"{prefix}1"]
            return [f"{prefix}{i}" for i in range(width)]

        @property
        def dataframe(self) -> pd.DataFrame:
            frame = pd.DataFrame(self.value.numpy())
            frame.columns = self.features
            return frame

        def __len__(self) -> int:
            rows = self.value.shape[0]
            return 0 if rows is None else rows
