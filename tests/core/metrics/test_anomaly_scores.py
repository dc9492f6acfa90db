"""Anomaly scores of a numeric column."""
import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.core.metrics.anomaly.metrics as module
from vemo_ostrel.core.metrics.anomaly import (
    ANOMALY_METRICS_REGISTRY,
    anomaly_metric,
    get_proxy_metric_handler,
    iqr,
    mad,
    proxy_anomaly_metric,
    reset_metric_registry,
    zscore,
)

HANDLERS = module.__dict__["__ANOMALY_METRIC_HANDLER_REGISTRY"]
inf, nan = np.inf, np.nan


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(ANOMALY_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    ANOMALY_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


@pytest.mark.parametrize(
    "score, values, expected",
    [
        (zscore, [1, 2, 3], [1, 0, 1]),
        (zscore, [5, 5, 5], [0, 0, 0]),
        (zscore, [7], [0]),
        (zscore, [1, nan, 3], [np.sqrt(0.5), 0, np.sqrt(0.5)]),
        (zscore, [], []),
        (mad, [1, 2, 3, 4, 100], [2, 1, 0, 1, 97]),
        (mad, [1, 1, 1, 5], [0, 0, 0, inf]),
        (mad, [], []),
        (iqr, [1, 2, 3, 4, 5], [0.5, 0, 0, 0, 0.5]),
        (iqr, [1, 2, nan, 4, 5], [nan] * 5),
        (iqr, [3, 3, 3, 1, 9], [nan, nan, nan, inf, inf]),
    ],
)
def test_scores(score, values, expected):
    series = pd.Series(values, dtype=float, index=np.arange(len(values)) * 2)
    result = score(series)
    pd.testing.assert_index_equal(result.index, series.index)
    np.testing.assert_allclose(result.to_numpy(), np.array(expected, dtype=float))


def test_registry_and_reset():
    assert ANOMALY_METRICS_REGISTRY == [zscore, mad, iqr]
    assert anomaly_metric(zscore) is zscore and len(ANOMALY_METRICS_REGISTRY) == 3
    first, second = (lambda data: data), (lambda data: data)
    anomaly_metric(first)
    anomaly_metric(second)
    proxy_anomaly_metric("zscore", list)(first)
    reset_metric_registry()
    assert ANOMALY_METRICS_REGISTRY == [zscore, mad, iqr]
    assert get_proxy_metric_handler("zscore", list) is first


class Column(pd.Series):
    pass


def test_handlers_and_types():
    received = []
    proxy_anomaly_metric("mad", pd.Series)(lambda data, **kwargs: received.append(kwargs) or "handled")
    assert mad(pd.Series([1.0, 2.0]), window=3) == "handled" and received == [{"window": 3}]
    # a subclass is scored locally: the handler serves the exact class only
    assert mad(Column([1.0, 2.0, 3.0])).tolist() == [1.0, 0.0, 1.0]
    for score, prefix in [(zscore, "zscore"), (mad, "MAD"), (iqr, "IQR")]:
        with pytest.raises(TypeError, match=f"^Unable to handle {prefix} calculation for type <class 'list'>$"):
            score([1, 2, 3])


def test_sample_column_scores():
    from scipy import stats

    from vemo_ostrel.core.utils import load_sample

    income = load_sample("credit")["income"]
    np.testing.assert_allclose(zscore(income), np.abs(stats.zscore(income, ddof=1)), rtol=1e-12)
    deviation = np.median(np.abs(income - np.median(income)))
    np.testing.assert_allclose(mad(income), np.abs(income - np.median(income)) / deviation, rtol=1e-12)
    q1, q3 = np.quantile(income, [0.25, 0.75])
    expected = (np.clip(q1 - income, 0, None) + np.clip(income - q3, 0, None)) / (q3 - q1)
    np.testing.assert_allclose(iqr(income), expected, rtol=1e-12)
