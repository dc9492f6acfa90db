"""Captured states with hand-made lineage, and a test pool whose categories a test fills itself."""
import copy

import pandas as pd
import pytest

from vemo_ostrel.engine.entities.scanner import DataStateFactory
from vemo_ostrel.engine.entities.test_config import Category, EntityTest


class Pool:
    """Answers `lookup_dict` like the configuration pool, from the records it is given."""

    def __init__(self, tests=()):
        self.lookup_dict = {category: [] for category in Category}
        for test in tests:
            self.lookup_dict[Category(test.category)].append(test)
        self.snapshot = copy.deepcopy(self.lookup_dict)

    def untouched(self) -> bool:
        return all(
            [(t.parameters, t.metadata) for t in self.lookup_dict[c]]
            == [(t.parameters, t.metadata) for t in self.snapshot[c]]
            for c in Category
        )


def template(name, category="general", datasets=1, models=0, parameters=None, **changes):
    values = {
        "name": name, "category": category, "number_of_datasets_required": datasets,
        "number_of_models_required": models, "description": name, "feature_type": ["numerical"],
        "version": "2.0.0", "active": True, "parameters": {"dataset": None} if parameters is None else parameters,
    }  # fmt: skip
    values.update(changes)
    return EntityTest.model_validate(values)


def record(state):
    return {"names": list(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


@pytest.fixture
def make_state():
    """A data state of `frame` (a dict of columns or a frame) with the given parents."""

    def make(frame, name="df", line=1, parents=()):
        value = frame if isinstance(frame, (pd.DataFrame, pd.Series)) else pd.DataFrame(frame)
        state = DataStateFactory.create_datastate(line_no=line, value=value)
        state.names = {name}
        for aparent in parents:
            state.parent.add(aparent)
            aparent.children.add(state)
        return state

    return make


@pytest.fixture(name="template")
def template_fixture():
    return template


@pytest.fixture(name="pool_of")
def pool_fixture():
    return Pool


@pytest.fixture(name="record")
def record_fixture():
    return record
