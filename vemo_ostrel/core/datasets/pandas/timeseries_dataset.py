"""The pandas time-series dataset: one time-indexed series with optional predictions."""

from typing import Optional, Union

import pandas as pd
import xxhash

from vemo_ostrel.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from vemo_ostrel.core.datasets.utils import hash_pandas_df

__all__ = ["PandasTimeSeriesDataset"]

SeriesData = Union[pd.DataFrame, pd.Series]


def _name_digest(name) -> int:
    """Stable 64-bit hash of a name: equal names give equal values in every process."""
    if not isinstance(name, str):
        hash(name)  # refuse unhashable names as the built-in hash would
        name = str(name)
    return xxhash.xxh64_intdigest(name.encode("utf-8"))


class PandasTimeSeriesDataset(AbstractTimeseriesDataset):
    """Time series dataset in the form of pd.Series or pd.DataFrame.

    Key assumptions:
        - This dataset is univariate.
        - Most tasks (STL, ACF/PACF, stationarity checks, etc.) require one dataset.
        - Some tasks (drift detection) require comparing two datasets (e.g., old vs. new).
        - Data is stored in a Pandas Dataframe or Series.
    """

    def __init__(
        self,
        data: SeriesData,
        name: str,
        predictions: Optional[SeriesData] = None,
        dataset_id: Optional[str] = None,
        overall_checksum: Optional[str] = None,
    ):
        """
        :param data: Univariate time series values.
        :param name: A friendly name for this dataset.
        :param predictions: Univariate time series predictions.
        :param dataset_id: Unique identifier (if not provided, generated).
        :param overall_checksum: Precomputed checksum (if not provided, computed from the data).
        """
        self._data = data
        self._name = name
        self._predictions = predictions
        if not isinstance(self._data.index, pd.DatetimeIndex):
            raise ValueError("'data' must be timeseries data with timeseries index")
        self._id = dataset_id if dataset_id else "ts_" + str(_name_digest(name))
        if overall_checksum:
            self._overall_checksum = overall_checksum
        else:
            frame = data if isinstance(data, pd.DataFrame) else data.to_frame()
            self._overall_checksum = format(hash_pandas_df(frame), "x")

    @property
    def data(self) -> SeriesData:
        return self._data

    @property
    def predictions(self) -> Optional[SeriesData]:
        return self._predictions

    @property
    def overall_checksum(self) -> str:
        return self._overall_checksum

    @property
    def id(self) -> str:
        return self._id

    @property
    def name(self) -> str:
        return self._name
