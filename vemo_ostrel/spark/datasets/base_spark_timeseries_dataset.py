"""Spark implementation of AbstractTimeseriesDataset class."""

from typing import Dict, Optional

from pyspark.sql import DataFrame

from vemo_ostrel.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from vemo_ostrel.spark.datasets.utils import hash_df, signed_hex

__all__ = ["SparkTimeSeriesDataset"]


class SparkTimeSeriesDataset(AbstractTimeseriesDataset[DataFrame]):
    def __init__(
        self,
        data: DataFrame,
        name: str = "SparkTimeSeriesDataset",
        predictions: DataFrame = None,
        time_col: str = "timestamp",
        value_col: str = "value",
        id_col: Optional[str] = None,
    ):
        self._data = data
        self._name = name
        self._predictions = predictions
        self._time_col = time_col
        self._value_col = value_col
        self._id_col = id_col

    @property
    def data(self) -> DataFrame:
        """Return the underlying Spark DataFrame."""
        return self._data

    @property
    def predictions(self) -> DataFrame:
        """Return the underlying predictions Spark DataFrame."""
        return self._predictions

    @property
    def time_identifier(self) -> str:
        """Column name for the time variable."""
        return self._time_col

    @property
    def value_identifier(self) -> str:
        """Column name for the numeric value of interest."""
        return self._value_col

    @property
    def id_identifier(self) -> Optional[str]:
        """If you have multiple series in one DF, name of the grouping column."""
        return self._id_col

    @property
    def backend(self):
        """Specifies the data-processing backend (Spark for time-series)."""
        return "SPARK_TIMESERIES"

    @property
    def overall_checksum(self) -> str:
        """Return an overall checksum for the dataset."""
        return signed_hex(hash_df(self._data))

    @property
    def name(self) -> str:
        """A friendly name for the dataset."""
        return self._name

    @property
    def id(self) -> str:
        """A unique ID for the dataset."""
        return "ts_" + self.overall_checksum[:8]

    def checksum(self) -> Dict[str, str]:
        """If you want segment-based checksums, adapt here."""
        return {"full_data": signed_hex(hash_df(self._data))}
