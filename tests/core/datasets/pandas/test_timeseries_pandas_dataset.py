import os
import subprocess
import sys

import pandas as pd
import pytest
import xxhash

from vemo_ostrel.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from vemo_ostrel.core.datasets.pandas import PandasTimeSeriesDataset
from vemo_ostrel.core.datasets.utils import hash_pandas_df
from vemo_ostrel.core.utils import load_sample


def series(values=(1.5, 2.0, 3.25), start="2024-01-01"):
    return pd.Series(list(values), index=pd.date_range(start, periods=len(values), freq="D"), name="value")


def test_generated_id_and_checksum():
    data = series()
    dataset = PandasTimeSeriesDataset(data, "sales")
    assert isinstance(dataset, AbstractTimeseriesDataset)
    assert dataset.id == "ts_" + str(xxhash.xxh64_intdigest("sales".encode("utf-8")))
    assert dataset.overall_checksum == format(hash_pandas_df(data.to_frame()), "x")
    assert dataset.predictions is None
    assert dataset.data is data and dataset.name == "sales"


def test_id_is_the_same_in_another_process():
    code = (
        "import pandas as pd\n"
        "from vemo_ostrel.core.datasets.pandas import PandasTimeSeriesDataset\n"
        "s = pd.Series([1.0], index=pd.date_range('2024-01-01', periods=1))\n"
        "print(PandasTimeSeriesDataset(s, 'sales').id)\n"
    )
    runs = {
        subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                       env={**os.environ, "PYTHONHASHSEED": seed}).stdout.strip()
        for seed in ("1", "2")
    }
    assert runs == {PandasTimeSeriesDataset(series(), "sales").id}


def test_checksum_ignores_index_form_and_order():
    data = series()
    as_frame = PandasTimeSeriesDataset(data.to_frame(), "a").overall_checksum
    assert PandasTimeSeriesDataset(data, "b").overall_checksum == as_frame
    assert PandasTimeSeriesDataset(series(start="1999-05-05"), "c").overall_checksum == as_frame
    assert PandasTimeSeriesDataset(data.iloc[::-1], "d").overall_checksum == as_frame


def test_several_columns_are_all_hashed():
    frame = pd.DataFrame({"x": [1.0, 2.0], "y": [3.0, 4.0]}, index=pd.date_range("2024-01-01", periods=2))
    dataset = PandasTimeSeriesDataset(frame, "two")
    assert dataset.overall_checksum == format(hash_pandas_df(frame), "x")
    assert dataset.overall_checksum != PandasTimeSeriesDataset(frame[["x"]], "one").overall_checksum


@pytest.mark.parametrize("given_id, given_checksum", [("", ""), (None, None)])
def test_empty_or_missing_values_are_generated(given_id, given_checksum):
    dataset = PandasTimeSeriesDataset(series(), "n", dataset_id=given_id, overall_checksum=given_checksum)
    assert dataset.id.startswith("ts_") and dataset.overall_checksum != ""


def test_given_values_are_kept():
    predictions = [1, 2]
    dataset = PandasTimeSeriesDataset(series(), "n", predictions, "mine", "not-a-checksum")
    assert (dataset.id, dataset.overall_checksum) == ("mine", "not-a-checksum")
    assert dataset.predictions is predictions


def test_empty_series():
    empty = pd.Series([], index=pd.DatetimeIndex([]), dtype=float)
    assert PandasTimeSeriesDataset(empty, "e").overall_checksum == "0"


def test_equal_names_equal_ids():
    assert PandasTimeSeriesDataset(series(), "same").id == PandasTimeSeriesDataset(series((9.0,)), "same").id
    assert PandasTimeSeriesDataset(series(), "same").id != PandasTimeSeriesDataset(series(), "other").id


@pytest.mark.parametrize(
    "arguments, error",
    [
        ((pd.Series([1.0, 2.0]), "x"), ValueError),
        ((pd.DataFrame({"v": [1.0]}), "x"), ValueError),
        ((42, "x"), AttributeError),
        ((series(), ["unhashable"]), TypeError),
    ],
)
def test_refusals(arguments, error):
    with pytest.raises(error) as raised:
        PandasTimeSeriesDataset(*arguments)
    if error is ValueError:
        assert str(raised.value) == "'data' must be timeseries data with timeseries index"


def test_name_is_required():
    with pytest.raises(TypeError):
        PandasTimeSeriesDataset(series())


def test_timeseries_sample():
    frame = load_sample("timeseries")
    indexed = frame.set_index(pd.to_datetime(frame["timestamp"]))
    dataset = PandasTimeSeriesDataset(indexed["value"], "daily", predictions=indexed["prediction"])
    assert len(dataset.data) == 730
    assert dataset.overall_checksum == format(hash_pandas_df(frame[["value"]]), "x")
    assert dataset.predictions is not None and dataset.id.startswith("ts_")
