import copy
import json
import sys
import types

import numpy as np
import pytest
from pydantic import TypeAdapter, ValidationError
from semver import Version

import vemo_ostrel.engine.entities.test_config as test_config
from vemo_ostrel.engine.entities.test_config import Category, EntityTest, FeatureType
from vemo_ostrel.engine.entities.test_config.entity_test import TestCondition

from .fakes import FakeState


def record(**changes):
    values = {
        "name": "scan_outliers", "category": "general", "parameters": {"dataset": None, "threshold": 3.0},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "description": "outliers",
        "feature_type": ["numerical"], "version": "2.0.0", "active": True,
    }  # fmt: skip
    values.update(changes)
    return EntityTest.model_validate(values)


def test_package_exports_and_text_enumerations():
    assert test_config.__all__ == ["Category", "EntityTest", "FeatureType"]
    assert [c.value for c in Category][:3] == ["general", "great_expectations", "data_patterns"]
    assert Category.MODEL == "model" and str(Category.MODEL) == "model" and str(FeatureType.DATETIME) == "datetime"


def test_validation_converts_fills_defaults_and_ignores_unknown_keys():
    test = record(unknown_key=1, condition={"number_of_datasets_required": 1, "number_of_models_required": 0,
                                            "minimum_number_of_dataset_features": 2})  # fmt: skip
    assert test.alias == "scan_outliers"
    assert test.category is Category.GENERAL and test.feature_type == [FeatureType.NUMERICAL]
    assert test.version == Version(2, 0, 0)
    assert test.condition == TestCondition(
        number_of_datasets_required=1, number_of_models_required=0, minimum_number_of_dataset_features=2
    )
    assert (test.zar_eligible, test.requires_dataset_features, test.metadata) == (True, False, {})
    assert record().metadata is not record().metadata
    assert test._rank is None and test._has_train_validation_dataset is None


@pytest.mark.parametrize("alias", ["", "outliers"])
def test_an_explicit_alias_is_kept(alias):
    assert record(alias=alias).alias == alias


@pytest.mark.parametrize(
    "changes, field",
    [({"alias": None}, "alias"), ({"version": "2.0"}, "version"), ({"category": "nope"}, "category"),
     ({"active": "maybe"}, "active"), ({"version": 2}, "version")],
)  # fmt: skip
def test_invalid_fields_fail_validation_naming_the_field(changes, field):
    with pytest.raises(ValidationError) as raised:
        record(**changes)
    assert {error["loc"][0] for error in raised.value.errors()} == {field}


def test_every_failing_field_is_listed_at_once():
    with pytest.raises(ValidationError) as raised:
        EntityTest.model_validate({"name": "x", "alias": None, "category": "nope"})
    failing = {error["loc"][0] for error in raised.value.errors()}
    assert {"alias", "category", "parameters", "version", "active"} <= failing


def test_equality_is_alias_version_and_parameters():
    base = record()
    same = record(name="other", alias="scan_outliers", description="d", category="model", metadata={"k": 1}, feature_type=[])
    assert base == same and hash(base) == hash(same)
    assert base != record(version="2.0.1")
    assert base != record(alias="other")
    assert base != record(parameters={"dataset": None, "threshold": 2.0})
    assert base != base.to_dict() and base != base.to_json()


def test_parameter_order_does_not_matter_to_equality_or_hash():
    first, second = record(parameters={"a": 1, "b": [1, 2]}), record(parameters={"b": [1, 2], "a": 1})
    assert first == second and hash(first) == hash(second) and len({first, second}) == 1


@pytest.mark.parametrize(
    "first, second, equal",
    [
        ({"threshold": 1}, {"threshold": 1.0}, True),
        ({"threshold": np.int64(3)}, {"threshold": 3}, True),
        ({"threshold": np.float64(0.5), "features": np.array(["a", "b"])}, {"threshold": 0.5, "features": ["a", "b"]}, True),
        ({"nested": {"a": [1, {"b": 2}], "c": None}}, {"nested": {"c": None, "a": [1, {"b": 2.0}]}}, True),
        ({"features": ["a", "b"]}, {"features": ["b", "a"]}, False),
        ({"threshold": np.int64(3)}, {"threshold": 4}, False),
        ({"threshold": 1}, {"threshold": "1"}, False),
    ],
)
def test_parameters_compare_as_values_and_equal_records_hash_alike(first, second, equal):
    one, two = record(parameters=first), record(parameters=second, description="another text")
    assert (one == two) is equal and (two == one) is equal
    if equal:
        assert hash(one) == hash(two) and len({one, two}) == 1 and two in [one]
    else:
        assert len({one, two}) == 2 and two not in [one]


def test_alias_and_version_are_not_joined_into_one_text():
    # "x1" + "2.0.0" and "x" + "12.0.0" read the same once joined; they are different tests.
    first, second = record(alias="x1", version="2.0.0"), record(alias="x", version="12.0.0")
    assert first != second
    assert len({first, second}) == 2


def test_json_and_dict_forms():
    test = record(condition={"number_of_datasets_required": 1, "number_of_models_required": 0,
                             "minimum_number_of_dataset_features": 2})  # fmt: skip
    test._rank = 3
    text = test.to_json()
    assert " " not in text.replace("outliers", "")
    loaded = json.loads(text)
    assert list(loaded) == list(EntityTest.model_fields)
    assert loaded["version"] == "2.0.0" and loaded["category"] == "general"
    assert loaded["condition"] == {
        "number_of_datasets_required": 1, "number_of_models_required": 0, "minimum_number_of_dataset_features": 2,
        "minimum_number_of_dataset_id_features": 0, "requires_parents": False,
    }  # fmt: skip
    as_dict = test.to_dict()
    assert "version" not in as_dict and "_rank" not in as_dict and "_rank" not in loaded
    assert as_dict["category"] is Category.GENERAL and as_dict["feature_type"] == [FeatureType.NUMERICAL]
    assert as_dict["parameters"] == test.parameters and as_dict["parameters"] is not test.parameters
    assert EntityTest.model_validate_json(text) == test


def test_update_parameters_binds_in_place_and_keeps_metadata():
    test = record(metadata={"note": "kept"})
    first, second = FakeState(11, names={"train"}, line_no=3), FakeState(12, names={"train2"}, line_no=9)
    test.update_parameters(first, "dataset")
    test.update_parameters(second, "dataset")
    test.update_parameters(first, "dataset_label")
    assert test.parameters == {"dataset": 12, "threshold": 3.0, "dataset_label": 11}
    assert test.metadata == {
        "note": "kept",
        "parameters": {
            "dataset": {"names": ["train2"], "line_no": 9, "state_id": str(second.state_id)},
            "dataset_label": {"names": ["train"], "line_no": 3, "state_id": str(first.state_id)},
        },
    }
    assert list(test.metadata["parameters"]["dataset"]) == ["names", "line_no", "state_id"]


def test_create_entity_binds_a_copy_and_replaces_metadata():
    template = record(metadata={"note": "dropped"})
    template._rank = 2
    state = FakeState(5)
    bound = template.create_entity(state, ["a", "b"])
    assert bound.parameters == {"dataset": 5, "threshold": 3.0, "features": ["a", "b"]}
    assert bound.metadata == {"parameters": {"dataset": {"names": ["df"], "line_no": 7, "state_id": str(state.state_id)}}}
    assert bound._rank == 2
    assert template.parameters == {"dataset": None, "threshold": 3.0} and template.metadata == {"note": "dropped"}


def test_create_entity_without_a_dataset_parameter_returns_an_unchanged_copy():
    template = record(parameters={"threshold": 1}, metadata={"note": "kept"})
    copied = template.create_entity(FakeState(5), ["a"])
    assert copied is not template and copied.parameters == {"threshold": 1} and copied.metadata == {"note": "kept"}
    assert copied.metadata is not template.metadata


def test_deep_copy_carries_the_cache_slots():
    test = record()
    test._rank, test._has_train_validation_dataset = 3, True
    copied = copy.deepcopy(test)
    assert (copied._rank, copied._has_train_validation_dataset) == (3, True)


def test_get_test_details():
    test = record(parameters={"dataset": 140234, "model": None})
    assert test.get_test_details() == {
        "test_name": "scan_outliers", "description": "outliers", "dataset_object_id": "140234",
        "comparison_dataset_object_id": None, "model_object_id": None,
    }  # fmt: skip


@pytest.fixture
def builtin_tests(monkeypatch):
    """A stand-in for the built-in test registry."""
    z_score = object()
    names = "vemo_ostrel.engine.implementations.vemo_tests.vemo_test_mappings"
    module = types.ModuleType(names)
    module.VEMO_TEST_MAPPING = {"z_score": z_score}
    monkeypatch.setitem(sys.modules, names, module)
    return z_score


def test_test_property_looks_the_alias_up(builtin_tests):
    assert record(name="anything", alias="z_score").test is builtin_tests
    with pytest.raises(KeyError, match="scan_outliers"):
        record().test


def test_a_list_of_records_validates_through_an_adapter():
    tests = TypeAdapter(list[EntityTest]).validate_python([record().model_dump(mode="json")] * 2)
    assert tests[0] == tests[1] and tests[0] is not tests[1]
