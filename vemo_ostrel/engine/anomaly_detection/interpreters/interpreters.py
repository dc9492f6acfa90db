from abc import ABC
from typing import Any, Dict, List, Optional

import pandas as pd

from vemo_ostrel.engine.anomaly_detection.core.rule_utils import rule_to_logical_expression
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest


class BaseInterpreter(ABC):
    """Base Interpreter class that other interpreters inherit from.
    Provides a structure for interpreting test results and storing results.
    """

    def __init__(self, data: Optional[pd.DataFrame] = None):
        self.results: Dict[str, Any] = {}
        self.data = data


def _value_text(value) -> str:
    # texts between double quotes, everything else in its own text form
    if isinstance(value, str):
        return f'"{value}"'
    return str(value)


class RuleInterpreter(BaseInterpreter):
    """Turns mined association rules into rule-logic tests."""

    def __init__(self, data: Optional[pd.DataFrame] = None, version: str = "2.0.0"):
        super().__init__(data)
        self.version = version

    def interpret(self, rules: List["Rule"], min_support: float = 0.1, min_fitness: float = 0.1) -> List[EntityTest]:
        tests = [
            self.generate_test_logic_from_rule(rule)
            for rule in rules
            if rule.support >= min_support and rule.fitness >= min_fitness
        ]
        return tests[:9]

    def generate_test_logic_from_rule(self, rule: "Rule") -> EntityTest:
        antecedent_condition = self._parse_antecedent_to_pandas_condition(rule.antecedent)
        consequent_condition = self._parse_antecedent_to_pandas_condition(rule.consequent)
        description = (
            f"When {antecedent_condition}, expect {consequent_condition}. "
            f"Confidence: {rule.confidence}, Support: {rule.support}."
        )
        parameters = {"rule_logic": rule_to_logical_expression(rule)}
        config = {
            "name": "pandas_logic_test",
            "type": "data_pattern",
            "parameters": parameters,
            "description": description,
            "number_of_datasets_required": 1,
            "number_of_models_required": 0,
            "feature_type": ["categorical", "numerical"],
            "category": Category.DATA_PATTERNS,
            "version": self.version,
            "active": True,
        }
        return EntityTest.model_validate(config)

    def _generate_expectations_from_rule(self, rule: "Rule") -> List[EntityTest]:
        row_condition = self._parse_antecedent_to_pandas_condition(rule.antecedent)
        return [self._create_conditional_expectation(item, row_condition, rule) for item in rule.consequent]

    def _parse_antecedent_to_pandas_condition(self, antecedent: List["Feature"]) -> str:
        conditions = []
        for feature in antecedent:
            if feature.dtype == "cat":
                values = ", ".join(_value_text(v) for v in (feature.categories or []))
                conditions.append(f"({feature.name} in [{values}])".replace("'", '"'))
            elif feature.dtype in ("float", "int"):
                conditions.append(
                    f"({feature.name} >= {feature.min_val} & {feature.name} <= {feature.max_val})"
                )
            else:
                raise ValueError(f"Unsupported feature type: {feature.dtype}")
        return " & ".join(conditions)

    def _create_conditional_expectation(self, consequent_feature: "Feature", row_condition: str, rule: "Rule") -> EntityTest:
        if consequent_feature.dtype == "cat":
            name = "expect_column_values_to_be_in_set"
            parameters = {
                "column": consequent_feature.name,
                "value_set": consequent_feature.categories,
                "row_condition": row_condition,
                "condition_parser": "pandas",
            }
            feature_type = ["categorical"]
            condition_values = f"{consequent_feature.categories}\n"
        elif consequent_feature.dtype in ("float", "int"):
            name = "expect_column_values_to_be_between"
            parameters = {
                "column": consequent_feature.name,
                "min_value": consequent_feature.min_val,
                "max_value": consequent_feature.max_val,
                "strict_min": False,
                "strict_max": False,
                "row_condition": row_condition,
                "condition_parser": "pandas",
            }
            feature_type = ["numerical"]
            condition_values = f"min-> {consequent_feature.min_val}, max-> {consequent_feature.max_val} \n"
        else:
            raise ValueError(f"Unsupported feature type: {consequent_feature.dtype}")
        description = (
            f"When {row_condition}, expect {consequent_feature.name} to satisfy the condition. "
            f"Condition -> value_set: {condition_values}"
            f"Confidence: {rule.confidence}, Support: {rule.support}."
        )
        config = {
            "name": name,
            "type": "vemo_v1",
            "parameters": parameters,
            "description": description,
            "number_of_datasets_required": 1,
            "number_of_models_required": 0,
            "feature_type": feature_type,
            "category": Category.GREAT_EXPECTATIONS,
            "version": self.version,
            "active": True,
        }
        return EntityTest.model_validate(config)
