import pandas as pd
import pytest

from vemo_ostrel.engine.entities.test_config import EntityTest
from vemo_ostrel.engine.implementations.vemo_tests.python.data_patterns_logic import PandasLogicTest
from vemo_ostrel.engine.implementations.vemo_tests.python.univariate import ZScore
from vemo_ostrel.engine.implementations.vemo_tests.vemo_test_mappings import VEMO_TEST_MAPPING
from vemo_ostrel.engine.interfaces.vemo_tests.base_test import VemoV2Test
from vemo_ostrel.engine.test_pool import ConfigTestPool


def config(name, alias=None, **parameters):
    values = {
        "name": name, "category": "univariate", "parameters": {"dataset": None, **parameters},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "description": name,
        "feature_type": ["numerical"], "version": "2.0.0", "active": True,
    }  # fmt: skip
    if alias is not None:
        values["alias"] = alias
    return EntityTest.model_validate(values)


def test_the_registry_holds_one_instance_of_each_test_under_its_name():
    assert list(VEMO_TEST_MAPPING) == ["z_score", "pandas_logic_test"]
    assert type(VEMO_TEST_MAPPING["z_score"]) is ZScore
    assert type(VEMO_TEST_MAPPING["pandas_logic_test"]) is PandasLogicTest
    assert all(isinstance(test, VemoV2Test) and test.name == key for key, test in VEMO_TEST_MAPPING.items())
    assert not vars(VEMO_TEST_MAPPING["z_score"]) and not vars(VEMO_TEST_MAPPING["pandas_logic_test"])


@pytest.mark.parametrize(
    "name, alias, found",
    [("anything", "z_score", "z_score"), ("pandas_logic_test", None, "pandas_logic_test"), ("Z_score", None, None),
     ("z_score", "Z_SCORE", None), ("scan_outliers", None, None)],
)  # fmt: skip
def test_configurations_resolve_their_test_by_alias(name, alias, found):
    test = config(name, alias)
    if found is None:
        with pytest.raises(KeyError):
            test.test
    else:
        assert test.test is VEMO_TEST_MAPPING[found] and test.test is test.test


def test_the_shipped_builtin_configurations_run_on_a_captured_frame(make_state):
    pool = ConfigTestPool()
    state = make_state({"a": [1.0] * 10 + [50.0], "b": list("abcdefghijk")})
    for category in ("univariate", "data_patterns"):
        for test in pool.lookup_dict[category]:
            parameters = {k: v for k, v in test.parameters.items() if k != "dataset"}
            if test.alias == "pandas_logic_test":
                parameters["rule_logic"] = "a < 10"
            segments, issues, summary = test.test(dataset=state, **parameters)
            assert isinstance(issues, pd.DataFrame) and isinstance(summary, pd.DataFrame)
            assert summary["issues_found"].sum() == 1
