"""The family's registries restored after every test, and the shipped daily series."""
import pandas as pd
import pytest

import vemo_ostrel.core.metrics.timeseries.metrics as module
from vemo_ostrel.core.metrics.timeseries import TIMESERIES_METRICS_REGISTRY
from vemo_ostrel.core.utils import load_sample

HANDLERS = module.__dict__["__TIMESERIES_METRIC_HANDLER_REGISTRY"]


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(TIMESERIES_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    TIMESERIES_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


@pytest.fixture(scope="session")
def sample_frame():
    """Two years of daily values and predictions, timestamp first, as shipped."""
    return load_sample("timeseries")


@pytest.fixture(scope="session")
def sample_series(sample_frame):
    """The sample as a time-series dataset holds it: values and predictions on a date index."""
    index = pd.DatetimeIndex(pd.to_datetime(sample_frame["timestamp"]), name="timestamp")
    return (pd.Series(sample_frame["value"].to_numpy(), index=index, name="value"),
            pd.Series(sample_frame["prediction"].to_numpy(), index=index, name="prediction"))
