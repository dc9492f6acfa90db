"""The configuration of one test: a pool template, or a copy bound to captured states."""

import copy
from enum import Enum
from typing import Any, Dict, List, Optional

import numpy as np
from pydantic import BaseModel, PrivateAttr, field_validator, model_validator

from vemo_ostrel.engine.utils.semver_pydantic import VemoSemanticVersion


class Category(str, Enum):
    GENERAL = "general"
    GREAT_EXPECTATIONS = "great_expectations"
    DATA_PATTERNS = "data_patterns"
    DISTRIBUTION_DIFFERENCES = "distribution_differences"
    MIXED_DATATYPES = "mixed_datatypes"
    ANOMALY_DETECTION = "anomaly_detection"
    UNIVARIATE = "univariate"
    MODEL = "model"
    CATEGORICAL_DATA = "categorical_data"

    def __str__(self) -> str:
        return self.value


class FeatureType(str, Enum):
    CATEGORICAL = "categorical"
    NUMERICAL = "numerical"
    DATETIME = "datetime"

    def __str__(self) -> str:
        return self.value


class TestCondition(BaseModel):
    __test__ = False  # not a pytest class

    number_of_datasets_required: int
    number_of_models_required: int
    minimum_number_of_dataset_features: int
    minimum_number_of_dataset_id_features: int = 0
    requires_parents: bool = False


def _state_description(state) -> Dict[str, Any]:
    return {"names": list(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


def _object_id_text(value) -> Optional[str]:
    return None if value is None else str(value)


def _plain(value: Any) -> Any:
    """Parameters as plain Python values: NumPy scalars and arrays compare as the numbers they hold."""
    if isinstance(value, dict):
        return {key: _plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(item) for item in value)
    if isinstance(value, np.ndarray):
        return _plain(value.tolist())
    if isinstance(value, np.generic):
        return value.item()
    return value


def _hashable(value: Any) -> Any:
    """A hashable stand-in of plain parameters that equal values share (1 and 1.0 hash alike)."""
    if isinstance(value, dict):
        return frozenset((key, _hashable(item)) for key, item in value.items())
    if isinstance(value, (list, tuple)):
        return tuple(_hashable(item) for item in value)
    if isinstance(value, (set, frozenset)):
        return frozenset(_hashable(item) for item in value)
    try:
        hash(value)
    except TypeError:
        # equal values of an unhashable kind share their type at least
        return type(value).__qualname__
    return value


class EntityTest(BaseModel):
    __test__ = False  # not a pytest class

    name: str
    alias: Optional[str] = None
    category: Category
    parameters: Dict[str, Any]
    number_of_datasets_required: int
    number_of_models_required: int
    description: str
    feature_type: List[FeatureType]
    version: VemoSemanticVersion
    active: bool
    metadata: Dict[str, Any] = {}
    requires_dataset_features: bool = False
    condition: Optional[TestCondition] = None
    zar_eligible: bool = True

    _has_train_validation_dataset: Optional[bool] = PrivateAttr(default=None)
    _rank: Optional[int] = PrivateAttr(default=None)

    @field_validator("alias", mode="before")
    @classmethod
    def _refuse_null_alias(cls, value: Any) -> Any:
        # Only a missing alias falls back to the name; an explicit null is a configuration error.
        if value is None:
            raise ValueError("alias may not be null; leave it out to use the test's name")
        return value

    @model_validator(mode="after")
    def check_alias(self) -> "EntityTest":
        if self.alias is None:
            self.alias = self.name
        return self

    def _identity(self) -> tuple:
        # Kept apart rather than concatenated, so "x1"+"2.0.0" and "x"+"12.0.0" stay different tests.
        return self.alias, str(self.version), _plain(self.parameters)

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, EntityTest):
            return False
        return self._identity() == other._identity()

    def __hash__(self) -> int:
        alias, version, parameters = self._identity()
        return hash((alias, version, _hashable(parameters)))

    def to_dict(self) -> Dict[str, Any]:
        return self.model_dump(exclude={"version"})

    def to_json(self) -> str:
        return self.model_dump_json()

    def update_parameters(self, state, parameter_name: str) -> None:
        self.parameters[parameter_name] = state.object_id
        if "parameters" not in self.metadata:
            self.metadata["parameters"] = {}
        self.metadata["parameters"][parameter_name] = _state_description(state)

    def create_entity(self, state, features) -> "EntityTest":
        entity = copy.deepcopy(self)
        if "dataset" not in entity.parameters:
            return entity
        entity.parameters["dataset"] = state.object_id
        entity.parameters["features"] = features
        entity.metadata = {"parameters": {"dataset": _state_description(state)}}
        return entity

    @property
    def test(self):
        # The built-in tests load pandas-heavy modules; only the runner needs them.
        from vemo_ostrel.engine.implementations.vemo_tests.vemo_test_mappings import VEMO_TEST_MAPPING

        return VEMO_TEST_MAPPING[self.alias]

    def get_test_details(self) -> Dict[str, Any]:
        return {
            "test_name": self.name,
            "description": self.description,
            "dataset_object_id": _object_id_text(self.parameters.get("dataset")),
            "comparison_dataset_object_id": _object_id_text(self.parameters.get("comparison_dataset")),
            "model_object_id": _object_id_text(self.parameters.get("model")),
        }

    def has_train_validation_dataset(self, scan_result) -> bool:
        if self._has_train_validation_dataset is not None:
            return self._has_train_validation_dataset
        found = self.number_of_datasets_required != 0 and self._bound_to_model_data(scan_result)
        self._has_train_validation_dataset = found
        return found

    def _bound_to_model_data(self, scan_result) -> bool:
        for value in self.parameters.values():
            for model in scan_result.get_models():
                candidates = [
                    None if model.training_dataset is None else model.training_dataset.object_id,
                    None if model.training_labels is None else model.training_labels.object_id,
                ]
                candidates.extend(state.object_id for state in model.validation_dataset)
                candidates.extend(state.object_id for state in model.validation_labels)
                if value in candidates:
                    return True
        return False

    def get_test_rank(self, scan_result) -> int:
        if self._rank:
            return self._rank
        if self.category == Category.MODEL:
            rank = 1
        elif self.category == Category.GENERAL:
            if self.number_of_models_required > 0:
                rank = 2
            elif self.has_train_validation_dataset(scan_result):
                rank = 3
            else:
                rank = 4
        else:
            rank = 4
        self._rank = rank
        return rank
