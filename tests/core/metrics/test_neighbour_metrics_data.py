"""The neighbour bias metrics on data as users have it: a feature they cannot measure gives NaN and a
warning that names it; numeric data, booleans among it, is measured."""
import logging

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core._numeric_columns import array_columns
from vemo_ostrel.core.metrics.bias import individual_fairness, individual_fairness_cf
from vemo_ostrel.core.metrics.metrics import metric_diff

LOGGER = "vemo_ostrel.core.metrics.bias.metrics"


def frame(**columns):
    base = {"x": np.arange(20.0), "y": np.tile([0.0, 1.0], 10)}
    base.update(columns)
    return pd.DataFrame(base)


def fairness(data):
    return individual_fairness(data=data, pred=np.tile([0, 1], 10)).value


def counterfactual(data):
    return individual_fairness_cf(pred=np.tile([0, 1], 10), data=data, protected=np.repeat(["p", "u"], 10),
                                  privileged="p", unprivileged="u", positive_outcome_label=1,
                                  negative_outcome_label=0).value


@pytest.mark.parametrize("metric", [fairness, counterfactual])
@pytest.mark.parametrize(
    "data, named, reason",
    [
        (frame(region=["east", "west"] * 10), ["region"], "are not numbers"),
        (frame(region=["east", None] * 10, plan=pd.Categorical(["a", "b"] * 10)), ["region", "plan"],
         "are not numbers"),
        (frame(opened=pd.date_range("2024-01-01", periods=20)), ["opened"], "are not numbers"),
        (frame(z=[np.nan] + [1.0] * 19), ["z"], "missing or infinite"),
        (frame(z=[np.inf] + [1.0] * 19, w=pd.array([None] + [1] * 19, dtype="Int64")), ["z", "w"],
         "missing or infinite"),
        # a column named by its position when the data is a bare array
        (np.column_stack([np.arange(20.0), np.full(20, np.nan)]), [1], "missing or infinite"),
        (np.array([["a", 1]] * 20, dtype=object), [0], "are not numbers"),
    ],
)
def test_unmeasurable_features_give_nan_and_are_named(caplog, metric, data, named, reason):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert np.isnan(metric(data))
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.levelno == logging.WARNING
    assert str(named) in record.getMessage() and reason in record.getMessage()


def test_text_and_gaps_are_both_named(caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert np.isnan(fairness(frame(region=["east", "west"] * 10, z=[np.nan] + [1.0] * 19)))
    message = caplog.records[-1].getMessage()
    assert "individual_fairness is NaN" in message
    assert "['region'] are not numbers" in message and "['z'] hold missing or infinite values" in message


@pytest.mark.parametrize(
    "data",
    [
        frame(flag=[True, False] * 10),
        frame(code=pd.array(range(20), dtype="Int64")),
        frame(code=np.arange(20, dtype=np.int8)),
        frame(flag=np.array([True, False] * 10, dtype=object)),
    ],
)
def test_numeric_data_is_measured_as_floats(caplog, data):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        value = fairness(data)
    assert value == fairness(data.astype(float))
    assert 0.0 <= value <= 1.0 and not caplog.records


def test_the_group_difference_carries_the_nan(caplog):
    data = frame(region=["east", "west"] * 10)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = metric_diff(metric=individual_fairness, data=data, pred=np.tile([0, 1], 10),
                             label=np.zeros(20), protected=np.repeat(["p", "u"], 10), privileged="p",
                             unprivileged="u", positive_outcome_label=1, negative_outcome_label=0)
    assert np.isnan(result["individual_fairness"])
    assert all("['region']" in r.getMessage() for r in caplog.records) and caplog.records


def test_bare_rows_are_named_by_the_columns_their_caller_gives(caplog):
    rows = np.array([[float(i), "east" if i % 2 else "west"] for i in range(20)], dtype=object)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with array_columns(["x", "region"]):
            assert np.isnan(fairness(rows))
        with array_columns(["too", "many", "names"]):  # names that do not fit are not used
            assert np.isnan(fairness(rows))
    assert ["['region']" in r.getMessage() for r in caplog.records] == [True, False]
    assert "[1] are not numbers" in caplog.records[1].getMessage()
