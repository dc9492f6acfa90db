import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.entities.scanner import DataframeState, StateFactory
from vemo_ostrel.engine.entities.scanner import datastate_objects as kinds
from vemo_ostrel.engine.entities.scanner.datastate_factory import DataStateFactory


def test_registration_order():
    # in the place of their registration, whichever library was imported first
    pytest.importorskip("pyspark.sql")
    pytest.importorskip("polars")
    names = [f"{t.__module__.split('.')[0]}.{t.__name__}" for t in DataStateFactory.registered_types()]
    assert names[:3] == ["pandas.DataFrame", "pandas.Series", "numpy.ndarray"]
    assert names[3:6] == ["polars.Series", "polars.DataFrame", "polars.LazyFrame"]
    assert names[6] == "pyspark.DataFrame"


@pytest.mark.parametrize(
    "series, name",
    [(pd.Series([1, 2]), "0"), (pd.Series([1, 2], name=0), "0"), (pd.Series([1, 2], name=""), "0"),
     (pd.Series([1, 2, 3], name="sales"), "sales")],
)
def test_pandas_series(series, name):
    state = DataframeState(line_no=1, value=series)
    assert state.features == [name] and list(state.dataframe.columns) == [name]
    assert len(state) == len(series)


def test_pandas_frame_with_repeated_labels_keeps_the_users_frame():
    frame = pd.DataFrame([[1, 2, 3]], columns=["a", "a", "b"])
    state = DataframeState(line_no=1, value=frame)
    assert state.features == ["a_0", "a_1", "b"] == list(state.dataframe.columns)
    assert list(frame.columns) == ["a", "a", "b"]


@pytest.mark.parametrize(
    "array, kind, names",
    [
        (np.zeros((4, 3)), "generic", ["ndarray_generic_col1", "ndarray_generic_col2", "ndarray_generic_col3"]),
        (np.zeros(4), "labels", ["ndarray_labels_col1"]),
        (np.zeros((4, 0)), "generic", []),
        (np.zeros(4, dtype=[("x", "i4"), ("y", "f8")]), "dataset", ["x", "y"]),
    ],
)
def test_numpy_kind(array, kind, names):
    state = kinds.NumpyArrayState(line_no=1, value=array, datastate_type=kind)
    assert state.features == names and list(state.dataframe.columns) == names
    assert len(state) == 4 and state.dataframe.shape[0] == 4


def test_polars_kinds():
    pl = pytest.importorskip("polars")
    series = kinds.PolarsDataFrameState(line_no=1, value=pl.Series("x", [1, 2]))
    assert series.features == ["x"] and list(series.dataframe.columns) == ["x"] and len(series) == 2
    frame = pl.DataFrame({"a": [1, 2, 3], "b": ["u", "v", "w"]})
    eager = kinds.PolarsDataFrameState(line_no=1, value=frame)
    assert eager.features == ["a", "b"] and eager.dataframe.equals(frame.to_pandas()) and len(eager) == 3
    lazy = kinds.PolarsLazyDataFrameState(line_no=1, value=frame.lazy().filter(pl.col("a") > 1))
    assert lazy.features == ["a", "b"] and lazy.is_lazy
    assert len(lazy) == 2 and isinstance(len(lazy), int) and lazy.dataframe["a"].tolist() == [2, 3]


def test_spark_kind(spark):
    frame = spark.createDataFrame(pd.DataFrame({"user_id": [1, 2, 3], "v": [1.0, 2.0, 2.0]}))
    state = kinds.SparkDataFrameState(line_no=1, value=frame)
    assert state.is_lazy and state.features == ["user_id", "v"] and len(state) == 3
    assert state.dataframe["v"].tolist() == [1.0, 2.0, 2.0] and state.id_features == ["user_id"]


def test_done_when_every_kind_comes_from_the_factory(spark):
    pl = pytest.importorskip("polars")
    factory = StateFactory(tuple(DataStateFactory.registered_types()), ())
    pandas_frame = pd.DataFrame({"order_id": range(60), "shop": ["a", "b"] * 30, "amount": np.linspace(1, 2, 60)})
    values = {
        "DataframeState": pandas_frame,
        "NumpyArrayState": pandas_frame[["amount"]].to_numpy(),
        "PolarsDataFrameState": pl.from_pandas(pandas_frame),
        "SparkDataFrameState": spark.createDataFrame(pandas_frame),
    }
    for kind, value in values.items():
        state = factory.create_state(value, 3, ("main",))
        assert type(state).__name__ == kind
        assert "amount" in state.numerical_features or state.numerical_features == ["ndarray_generic_col1"]
        if kind != "NumpyArrayState":
            assert state.id_features == ["order_id"] and state.categorical_features == ["shop"]
