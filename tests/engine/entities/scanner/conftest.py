import os
import sys

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.entities.scanner import DataframeState, UnstructuredState


class Model:
    """Satisfies the classifier protocol without inheriting anything."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.zeros(len(x))


@pytest.fixture
def model():
    return Model()


@pytest.fixture
def frame_state():
    """A data state over a frame, with names and parents given by keyword."""

    def make(frame=None, names=(), parents=(), stack=("main",)):
        state = DataframeState(
            line_no=1,
            value=pd.DataFrame({"a": [1, 2]}) if frame is None else frame,
            names=set(names),
            func_stack=tuple(stack),
        )
        for aparent in parents:
            state.parent.add(aparent)
            aparent.children.add(state)
        return state

    return make


@pytest.fixture
def plain_state():
    def make(names=(), parents=()):
        state = UnstructuredState(line_no=1, value=object(), names=set(names))
        for aparent in parents:
            state.parent.add(aparent)
            aparent.children.add(state)
        return state

    return make


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run, bound to the loopback interface."""
    pyspark_sql = pytest.importorskip("pyspark.sql")
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    session = (
        pyspark_sql.SparkSession.builder.master("local[1]")
        .appName("vemo-ostrel-scanner-tests")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "1")
        .config("spark.sql.execution.arrow.pyspark.enabled", "false")
        .getOrCreate()
    )
    yield session
    session.stop()
