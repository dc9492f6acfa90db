"""Small stand-ins for the records the root-cause entities read: captured states, a scan result
store, a test configuration and a test result.

Where the real scanner states, semantic-version field or test-result record are not installed, a
minimal module is registered under the real name before the root-cause modules are imported; when
they are, the fake states derive from the real state classes.
"""
import importlib
import sys
import types
from typing import Any, Optional, Tuple

import pandas as pd
from pydantic import BaseModel


def _importable(name):
    try:
        importlib.import_module(name)
        return True
    except ImportError:
        return False


def _install(name, **members):
    module = types.ModuleType(name)
    module.__dict__.update(members)
    sys.modules[name] = module


if not _importable("vemo_ostrel.engine.entities.scanner"):
    class State:
        pass

    class AbstractDataState(State):
        pass

    class ModelState(State):
        pass

    _install("vemo_ostrel.engine.entities.scanner", State=State, AbstractDataState=AbstractDataState,
             ModelState=ModelState)

if not _importable("vemo_ostrel.engine.utils.semver_pydantic"):
    from typing import Annotated

    import semver
    from pydantic_core import core_schema

    class _VersionField:
        @classmethod
        def __get_pydantic_core_schema__(cls, source, handler):
            return core_schema.no_info_plain_validator_function(
                lambda v: v if isinstance(v, semver.Version) else semver.Version.parse(v),
                serialization=core_schema.plain_serializer_function_ser_schema(str, when_used="json"))

    _install("vemo_ostrel.engine.utils.semver_pydantic", VemoSemanticVersion=Annotated[semver.Version, _VersionField])

if not _importable("vemo_ostrel.engine.entities.results.entity_test_result"):
    class EntityTestResult(BaseModel):
        result: Optional[Tuple[Any, Any, Any]] = None

        def number_of_issues(self):
            if self.result is None or not isinstance(self.result[1], pd.DataFrame):
                return 0
            return len(self.result[1])

        def get_results_features(self):
            if self.result is None or not isinstance(self.result[1], pd.DataFrame) \
                    or "feature" not in self.result[1].columns:
                return set()
            return set(self.result[1]["feature"].dropna().unique())

    _install("vemo_ostrel.engine.entities.results.entity_test_result", EntityTestResult=EntityTestResult)

from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult  # noqa: E402
from vemo_ostrel.engine.entities.scanner import AbstractDataState, ModelState  # noqa: E402


def _fake_state_class(base):
    """A state kind that holds its members plainly; the real classes' constructors are bypassed."""

    def __init__(self, object_id, names=(), line_no=1, func_stack=("main",), **members):
        object.__setattr__(self, "_fake", dict(object_id=object_id, names=set(names), line_no=line_no,
                                               func_stack=tuple(func_stack), **members))

    def member(name):
        return property(lambda self: self._fake[name])

    namespace = {
        "__init__": __init__,
        "__abstractmethods__": frozenset(),
        "__eq__": lambda self, other: isinstance(other, base) and (
            (self.object_id, self.func_stack) == (other.object_id, other.func_stack)),
        "__hash__": lambda self: hash((self.object_id, self.func_stack)),
        "__repr__": lambda self: f"<{type(self).__name__} {self.object_id}>",
    }
    for name in ("object_id", "names", "line_no", "func_stack"):
        namespace[name] = member(name)
    return namespace


def _len(self):
    return self._fake.get("rows", 3)


FakeDataState = type("FakeDataState", (AbstractDataState,), {
    **_fake_state_class(AbstractDataState),
    "features": property(lambda self: list(self._fake.get("features", []))),
    "__len__": _len,
})

FakeModelState = type("FakeModelState", (ModelState,), {
    **_fake_state_class(ModelState),
    "training_dataset": property(lambda self: self._fake.get("training_dataset")),
    "training_labels": property(lambda self: self._fake.get("training_labels")),
    "validation_dataset": property(lambda self: self._fake.get("validation_dataset", [])),
    "validation_labels": property(lambda self: self._fake.get("validation_labels", [])),
})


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
    return EntityTestResult.model_construct(result=(pd.DataFrame(), issues(*rows, columns=columns), pd.DataFrame()))


def no_result():
    return EntityTestResult.model_construct(result=None)
