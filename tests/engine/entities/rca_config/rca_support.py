"""Small stand-ins for what the root-cause entities read: captured states (derived from the real
state classes, holding their members plainly), a scan result store and a test configuration."""

from uuid import uuid4

import pandas as pd
from pydantic import PrivateAttr


from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult
from vemo_ostrel.engine.entities.scanner import AbstractDataState, ModelState


class _PlainIdentity:
    """Chosen object ids instead of the identity of a captured value; other members held plainly."""

    _fake: dict = PrivateAttr(default_factory=dict)

    @property
    def object_id(self):
        return self._fake["object_id"]

    def __repr__(self):
        return f"<{type(self).__name__} {self.object_id}>"


def _construct(cls, object_id, names, line_no, func_stack, fields, members):
    state = cls.model_construct(names=set(names), line_no=line_no, func_stack=tuple(func_stack), value=None,
                                **fields)  # fmt: skip
    state._fake = dict(object_id=object_id, **members)
    return state


class _FakeDataState(_PlainIdentity, AbstractDataState):
    @property
    def features(self):
        return list(self._fake.get("features", []))

    @property
    def dataframe(self):
        return self._fake.get("dataframe")

    def __len__(self):
        return self._fake.get("rows", 3)


class _FakeModelState(_PlainIdentity, ModelState):
    pass


_DATASETS = ("training_dataset", "training_labels", "validation_dataset", "validation_labels")


def FakeDataState(object_id, names=(), line_no=1, func_stack=("main",), **members):
    return _construct(_FakeDataState, object_id, names, line_no, func_stack, {}, members)


def FakeModelState(object_id, names=(), line_no=1, func_stack=("main",), **members):
    fields = {name: members.pop(name) for name in _DATASETS if name in members}
    fields.setdefault("validation_dataset", [])
    fields.setdefault("validation_labels", [])
    return _construct(_FakeModelState, object_id, names, line_no, func_stack, fields, members)


class FakeStore:
    """The three queries of a scan result store that the root-cause entities use."""

    def __init__(self, *states):
        self.states = list(states)
        self.asked = []

    def get_models(self):
        return [s for s in self.states if isinstance(s, ModelState)]

    def get_dataframe_state_by_object_id(self, object_id):
        self.asked.append(object_id)
        return next((s for s in self.states if isinstance(s, AbstractDataState) and s.object_id == object_id), None)

    def get_model_state_by_object_id(self, object_id):
        return next((s for s in self.states if isinstance(s, ModelState) and s.object_id == object_id), None)


class FakeTest:
    """What a root-cause context reads of a test configuration."""

    def __init__(self, parameters, requires_dataset_features=False):
        self.parameters = parameters
        self.requires_dataset_features = requires_dataset_features


def issues(*rows, columns=("name", "feature")):
    return pd.DataFrame(list(rows), columns=list(columns))


def test_result(*rows, columns=("name", "feature")):
    """A test result whose issues table holds `rows` of (issue name, feature)."""
    return EntityTestResult(run_id=uuid4(), test_name="t", test_params={}, test_started=None,
                            result=(pd.DataFrame(), issues(*rows, columns=columns), pd.DataFrame()))


def no_result():
    return EntityTestResult(run_id=uuid4(), test_name="t", test_params={}, test_started=None)
