import logging

import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.engine.entities.scanner as scanner
from vemo_ostrel.engine.entities.scanner import (
    DataframeState,
    DataStateFactory,
    ModelState,
    StateFactory,
    UnstructuredState,
)


class FittableFrame(pd.DataFrame):
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


class Unregistered:
    pass


@pytest.fixture
def factory():
    return StateFactory(tuple(DataStateFactory.registered_types()), ())


def test_each_row_of_the_decision(factory, model):
    assert type(factory.create_state(pd.DataFrame({"a": [1]}), 1, ("main",))) is DataframeState
    assert type(factory.create_state(FittableFrame({"a": [1]}), 1, ("main",))) is DataframeState
    fitted = factory.create_state(model, 2, ("main",))
    assert type(fitted) is ModelState and fitted.training_dataset is None and fitted.training_labels is None
    for value in (3, "text"):
        state = factory.create_state(value, 4, ("main", "f"))
        assert type(state) is UnstructuredState and state.library_used is None and state.node is None
        assert state.line_no == 4 and state.func_stack == ("main", "f")


def test_empty_tuples_give_model_or_unstructured_states(model):
    bare = StateFactory((), ())
    assert type(bare.create_state(pd.DataFrame(), 1, ())) is UnstructuredState
    assert type(bare.create_state(model, 1, ())) is ModelState


def test_a_type_unknown_to_its_registry_gives_none(caplog):
    with caplog.at_level(logging.WARNING):
        assert StateFactory((Unregistered,), ()).create_state(Unregistered(), 1, ()) is None
    assert "does not exist in the registry" in caplog.text


def test_package_surface():
    assert scanner.__all__ == [
        "AbstractDataState", "AbstractAgentState", "ClassifierProtocol", "DataStateFactory", "DataStateType",
        "DataframeState", "FunctionMapping", "ModelDataset", "ModelState", "State", "AgentStateFactory",
        "UnstructuredState", "StateFactory",
    ]
    assert DataStateFactory.registered_types()[:3] == [pd.DataFrame, pd.Series, np.ndarray]
    assert scanner.AgentStateFactory.registered_types()
