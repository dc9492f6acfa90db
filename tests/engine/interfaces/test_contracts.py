import importlib

import pytest

import vemo_ostrel.engine.interfaces.scanner as scanner_package
from vemo_ostrel.engine.interfaces.db import StorageTestLogs
from vemo_ostrel.engine.interfaces.rca import AbstractRCARecommender, AbstractRCARunner
from vemo_ostrel.engine.interfaces.runners import AbstractRunner, ContextAwareAbstractRunner
from vemo_ostrel.engine.interfaces.scanner import AbstractCodeScanner, AbstractCodeScannerResult, AbstractCodeTracer
from vemo_ostrel.engine.interfaces.test_recommenders import BaseTestRecommender
from vemo_ostrel.engine.interfaces.vemo_tests.base_test import VemoV2Test

CONTRACTS = [
    AbstractCodeScanner, AbstractCodeTracer, AbstractCodeScannerResult, AbstractRunner, ContextAwareAbstractRunner,
    AbstractRCARecommender, AbstractRCARunner, BaseTestRecommender, StorageTestLogs, VemoV2Test,
]  # fmt: skip


def complete(contract, leave_out=None):
    """A subclass implementing every abstract member of `contract` except `leave_out`."""
    body = {
        name: (staticmethod(lambda *a, **k: None) if isinstance(contract.__dict__.get(name), staticmethod)
               else lambda *a, **k: None)
        for name in contract.__abstractmethods__ if name != leave_out
    }  # fmt: skip
    return type(f"Complete{contract.__name__}", (contract,), body)


@pytest.mark.parametrize("contract", CONTRACTS, ids=lambda c: c.__name__)
def test_a_contract_is_instantiable_only_with_every_abstract_member(contract):
    args = (object(),) if contract is BaseTestRecommender else ()
    with pytest.raises(TypeError, match="abstract"):
        contract(*args)
    for name in contract.__abstractmethods__:
        with pytest.raises(TypeError, match=name):
            complete(contract, leave_out=name)(*args)
    complete(contract)(*args)


def test_the_abstract_members_are_the_contracts():
    assert {c.__name__: sorted(c.__abstractmethods__) for c in CONTRACTS} == {
        "AbstractCodeScanner": ["scan_code"],
        "AbstractCodeTracer": ["scan"],
        "AbstractCodeScannerResult": sorted([
            "values", "scan_errors", "get_model_state", "get_dataframe_state", "get_state_by_id_and_func_stack",
            "get_best_state_by_id_and_func_stack", "get_parent_or_existing_state", "get_states_by_object_id",
            "list_states", "list_dataframes", "list_models", "get_dataframe_state_by_object_id",
            "get_model_state_by_object_id", "get_models", "get_dataframes", "create_full_lineage_graph",
        ]),
        "AbstractRunner": ["run"],
        "ContextAwareAbstractRunner": ["run"],
        "AbstractRCARecommender": ["recommend"],
        "AbstractRCARunner": ["run"],
        "BaseTestRecommender": ["recommend"],
        "StorageTestLogs": ["get", "store"],
        "VemoV2Test": ["__call__"],
    }  # fmt: skip


def test_a_context_aware_runner_is_not_a_plain_runner():
    assert not issubclass(ContextAwareAbstractRunner, AbstractRunner)
    assert not isinstance(complete(ContextAwareAbstractRunner)(), AbstractRunner)


def test_a_root_cause_runner_is_called_on_its_type():
    class Runner(AbstractRCARunner):
        @staticmethod
        def run(rca_config, test_context, code_scanner_result, logs_storage=None):
            return rca_config, test_context, code_scanner_result, logs_storage

    assert Runner.run(rca_config="cfg", test_context="ctx", code_scanner_result="scan") == ("cfg", "ctx", "scan", None)


def test_the_scanner_package_exports_four_names_and_not_the_record_builder():
    assert scanner_package.__all__ == [
        "AbstractCodeScanner", "AbstractCodeScannerResult", "AbstractCodeTracer", "ScanExceptionDict",
    ]  # fmt: skip
    namespace = {}
    exec("from vemo_ostrel.engine.interfaces.scanner import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(scanner_package.__all__)
    with pytest.raises(ImportError):
        exec("from vemo_ostrel.engine.interfaces.scanner import exception_to_json", {})
    assert importlib.import_module("vemo_ostrel.engine.interfaces.scanner.scan_results").exception_to_json


def test_the_built_in_tests_package_exports_nothing():
    package = importlib.import_module("vemo_ostrel.engine.interfaces.vemo_tests")
    assert not [name for name in vars(package) if not name.startswith("_") and name != "base_test"]


class TestScanResultDefaults:
    @pytest.fixture
    def result_type(self):
        return complete(AbstractCodeScannerResult)

    def test_imports_are_kept_per_result(self, result_type):
        first, second = result_type(), result_type()
        assert first.imports == []
        first.imports = "import pandas as pd\nimport numpy as np"
        assert first.imports == "import pandas as pd\nimport numpy as np"
        assert second.imports == []

    def test_the_default_lists_are_fresh_on_every_read(self, result_type):
        result = result_type()
        for name in ("imports", "candidate_test_states", "debug_candidate_test_states"):
            getattr(result, name).append("leak")
            assert getattr(result, name) == []
            assert getattr(result_type(), name) == []
