"""Categories that a comparison column has and its base column lacks."""
import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.core.metrics.categorical_data.metrics as module
from vemo_ostrel.core.metrics.categorical_data.metrics import (
    CATEGORICAL_DATA_METRICS_REGISTRY,
    CategoricalDataMetric,
    categorical_data_metric,
    missing_categories,
    proxy_categorical_data_metric,
    reset_metric_registry,
)
from vemo_ostrel.core.utils import load_sample

HANDLERS = module.__dict__["__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY"]


@pytest.fixture(autouse=True)
def restore_family():
    registry = list(CATEGORICAL_DATA_METRICS_REGISTRY)
    handlers = {name: dict(inner) for name, inner in HANDLERS.items()}
    yield
    CATEGORICAL_DATA_METRICS_REGISTRY[:] = registry
    HANDLERS.clear()
    HANDLERS.update(handlers)


@pytest.mark.parametrize(
    "base, comparison, expected",
    [
        (["a", "b"], ["a", "b"], 0),
        (["a", "b", "c"], ["a"], 0),
        (["a"], ["a", "x", "y", "x", "y", "x"], 2),
        (["a"], [None, np.nan], 0),
        ([], [], 0),
        ([1, 2, 3], [1.0, 2.0, 3.0, 4.0], 1),
        (["1"], [1], 1),
    ],
)
def test_missing_categories(base, comparison, expected):
    result = missing_categories(pd.Series(base, dtype=object), pd.Series(comparison, dtype=object))
    assert result == CategoricalDataMetric(name="missing_categories", value=expected)


def test_declared_categories_count_even_without_rows():
    base = pd.Series(["a"], dtype=pd.CategoricalDtype(["a", "x"]))
    assert missing_categories(base, pd.Series(["x"])).value == 0


@pytest.mark.parametrize("base, comparison", [([1], pd.Series([1])), (pd.Series([1]), np.array([1])),
                                              (pd.DataFrame({"a": [1]}), pd.Series([1]))])
def test_non_series_input(base, comparison):
    with pytest.raises(TypeError, match="^Both dataset and comparison_dataset must be of type pandas Series.$"):
        missing_categories(base, comparison)


def test_handler_gets_keywords_only_and_never_positional_calls():
    received = []
    proxy_categorical_data_metric("check_missing_categories", pd.Series)(lambda **kwargs: received.append(kwargs) or 7)
    base, comparison = pd.Series(["a"]), pd.Series(["b"])
    assert missing_categories(dataset=base, comparison_dataset=comparison).value == 7
    assert list(received[0]) == ["dataset", "comparison_dataset"]
    assert missing_categories(base, comparison).value == 1
    assert module.get_proxy_metric_handler("check_missing_categories", pd.DataFrame) is None


def test_reset_keeps_the_built_in_metric():
    assert CATEGORICAL_DATA_METRICS_REGISTRY == [missing_categories]
    categorical_data_metric(lambda dataset, comparison_dataset: 0)
    assert len(CATEGORICAL_DATA_METRICS_REGISTRY) == 2
    reset_metric_registry()
    assert CATEGORICAL_DATA_METRICS_REGISTRY == [missing_categories]


def test_sample_data_drift():
    base, drifted = load_sample("credit"), load_sample("credit_drifted")
    for column in ["gender", "housing", "purpose", "employment", "credit_history"]:
        assert missing_categories(base[column], drifted[column]).value == 0
        changed = drifted[column].mask(drifted.index % 7 == 0, "unseen one").mask(drifted.index % 11 == 0, "unseen two")
        assert missing_categories(base[column], changed).value == 2
