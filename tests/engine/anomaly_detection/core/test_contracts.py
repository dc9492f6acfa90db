import importlib
import types

import pandas as pd
import pytest

from vemo_ostrel.engine.anomaly_detection.core.base_interpreter import BaseInterpreter
from vemo_ostrel.engine.anomaly_detection.core.base_test import BaseTest


class _Complete(BaseTest):
    def run_test(self, data):
        return {}

    def get_relevant_columns(self, data):
        return list(data.columns)


class _NoColumns(BaseTest):
    def run_test(self, data):
        return {}


class _Interp(BaseInterpreter):
    def interpret(self, results, **kwargs):
        return sorted(results)


@pytest.mark.parametrize("test_type", ["anomaly", "regularity"])
def test_allowed_test_types_are_kept(test_type):
    assert _Complete(test_type).test_type == test_type


@pytest.mark.parametrize("test_type", ["Anomaly", "", None, "anomaly ", "regular"])
def test_other_test_types_are_refused_before_anything_is_set(test_type):
    made = _Complete.__new__(_Complete)
    with pytest.raises(ValueError, match=r"^test_type must be either 'anomaly' or 'regularity'$"):
        made.__init__(test_type)
    assert not hasattr(made, "test_type")


@pytest.mark.parametrize("make", [lambda: BaseTest("anomaly"), lambda: _NoColumns("anomaly"), BaseInterpreter])
def test_incomplete_classes_are_abstract(make):
    with pytest.raises(TypeError, match="abstract"):
        make()


def test_complete_classes_run_and_the_base_declarations_return_nothing():
    frame = pd.DataFrame({"a": [1], "b": [2]})
    test = _Complete("anomaly")
    assert test.get_relevant_columns(frame) == ["a", "b"]
    assert BaseTest.run_test(test, frame) is None
    assert BaseTest.get_relevant_columns(test, frame) is None
    interp = _Interp()
    assert interp.interpret({"b": 1, "a": 2}, extra=True) == ["a", "b"]
    assert BaseInterpreter.interpret(interp, {}) is None


def test_core_package_exports_nothing_of_its_own():
    core = importlib.import_module("vemo_ostrel.engine.anomaly_detection.core")
    # loaded submodules appear as attributes of their package; they are not exports
    assert [n for n, v in vars(core).items() if not n.startswith("_") and not isinstance(v, types.ModuleType)] == []
