import json
import keyword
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
    # texts as escaped double-quoted literals so quotes and backslashes survive the query parser
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    return str(value)


def _column_ref(name) -> str:
    # bare where the query parser reads it as a name, backtick-quoted otherwise
    text = str(name)
    if text.isidentifier() and not keyword.iskeyword(text):
        return text
    return f"`{text}`"

def _expectation(
    name, parameters, description, feature_type, version, kind="vemo_v1", category=Category.GREAT_EXPECTATIONS
) -> Dict[str, Any]:
    return {
        "name": name,
        "type": kind,
        "parameters": parameters,
        "description": description,
        "number_of_datasets_required": 1,
        "number_of_models_required": 0,
        "feature_type": feature_type,
        "category": category,
        "version": version,
        "active": True,
    }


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
        config = _expectation(
            "pandas_logic_test",
            parameters,
            description,
            ["categorical", "numerical"],
            self.version,
            kind="data_pattern",
            category=Category.DATA_PATTERNS,
        )
        return EntityTest.model_validate(config)

    def _generate_expectations_from_rule(self, rule: "Rule") -> List[EntityTest]:
        row_condition = self._parse_antecedent_to_pandas_condition(rule.antecedent)
        return [self._create_conditional_expectation(item, row_condition, rule) for item in rule.consequent]

    def _parse_antecedent_to_pandas_condition(self, antecedent: List["Feature"]) -> str:
        conditions = []
        for feature in antecedent:
            if feature.dtype == "cat":
                values = ", ".join(_value_text(v) for v in (feature.categories or []))
                conditions.append(f"({_column_ref(feature.name)} in [{values}])")
            elif feature.dtype in ("float", "int"):
                name = _column_ref(feature.name)
                conditions.append(f"({name} >= {feature.min_val} & {name} <= {feature.max_val})")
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
        return EntityTest.model_validate(_expectation(name, parameters, description, feature_type, self.version))



class _ExpectationInterpreter(BaseInterpreter):
    # the base initialisation is skipped on purpose: `results` appears with the first interpret call
    def __init__(self, data: pd.DataFrame, version: str = "2.0.0"):
        self.total_data_points = data.shape[0]
        self.version = version
        self.expectations: List[Dict[str, Any]] = []


class NumericRangeInterpreter(BaseInterpreter):
    """DEPRECATED -> To be replaced by UnivariateThresholdInterpreter
    Numeric Range Interpreter class for interpreting positive value and numeric range test results.
    """

    def __init__(self):
        super().__init__()

    def interpret(self, results):
        self.results = results
        interpretations = []
        value_summary = {}
        for column, result in results.items():
            if not isinstance(result, dict):
                continue
            if "all_positive" in result:
                flag = result["all_positive"]
                value_summary[column] = {"all_positive": flag}
                if flag:
                    value_summary[column]["recommendation"] = ">0"
                    interpretations.append(
                        (True, f"All values in column '{column}' are positive. Consider using a cutoff threshold of >0.")
                    )
                continue
            minimum, maximum = result.get("min_value"), result.get("max_value")
            if minimum is not None and maximum is not None:
                text = (
                    f"Values in column '{column}' are within the range [{minimum}, {maximum}]."
                    " Consider filtering out values outside this range or setting new bounds if appropriate."
                )
            else:
                minimum, maximum = -10, 10
                text = (
                    f"No 'all_positive' attribute or explicit min/max range found for column '{column}'. "
                    f"Assuming default range of {(minimum, maximum)}. Consider validating or setting specific range bounds."
                )
            value_summary[column] = {
                "min_value": minimum,
                "max_value": maximum,
                "recommendation": f"[{minimum}, {maximum}]",
            }
            interpretations.append((True, text))
        return interpretations, value_summary


class UnivariateThresholdInterpreter(_ExpectationInterpreter):
    """Univariate Threshold Interpreter for interpreting univariate test results.
    Generates interpretations and expectations based on outlier detection thresholds.
    Supports both anomaly detection tests and regularity detection tests.
    """

    def interpret(self, results, min_outlier_percentage=0.0, mostly_threshold=0.8, return_expectations_only=False):
        self.results = results
        self.expectations = []
        interpretations = []
        outlier_summary = {}
        for column, result in results.items():
            if not isinstance(result, dict):
                continue
            test_name = result.get("test", "Univariate Test")
            test_type = result.get("test_type", "anomaly")
            if test_type == "anomaly" and "outlier_count" in result:
                # a frame without rows gives no share to report
                if self.total_data_points == 0:
                    continue
                outlier_count = result["outlier_count"]
                outlier_percentage = outlier_count / self.total_data_points * 100
                mostly = max(1.0 - outlier_percentage / 100, 0.0)
                if outlier_percentage >= min_outlier_percentage:
                    expectation = self._generate_expectation(column, result, mostly)
                    if expectation is not None:
                        self.expectations.append(expectation)
                if outlier_count == 0:
                    finding = (False, f"No outliers detected in column '{column}' using {test_name}.")
                else:
                    finding = (
                        True,
                        f"{outlier_count} outliers detected in column '{column}' using {test_name}. "
                        f"This represents {outlier_percentage:.2f}% of the total data points.",
                    )
                interpretations.append(finding)
                outlier_summary[column] = {
                    "outlier_count": outlier_count,
                    "outlier_percentage": outlier_percentage,
                    "outlier_indices": result.get("outlier_indices", []),
                    "outlier_values": result.get("outlier_values", []),
                }
            elif test_type == "regularity":
                pattern_detected = result.get("pattern_detected", False)
                occurrence = result.get("occurence", 0.0)
                if pattern_detected and occurrence > mostly_threshold:
                    expectation = self._generate_expectation(column, result, 1.0)
                    if expectation is not None:
                        self.expectations.append(expectation)
                    interpretations.append((True, f"Pattern detected in column '{column}' using {test_name}."))
                else:
                    interpretations.append(
                        (False, f"No clear pattern detected in column '{column}' using {test_name}.")
                    )
        if return_expectations_only:
            return self.expectations
        return interpretations, outlier_summary

    def _generate_expectation(self, column, result, mostly):
        test_name = result.get("test", "Univariate Test")
        lower_bound = result.get("lower_bound")
        upper_bound = result.get("upper_bound")
        if lower_bound is None and upper_bound is None:
            return None
        parameters = {
            "column": column,
            "min_value": lower_bound,
            "max_value": upper_bound,
            "mostly": mostly,
            "strict_min": False,
            "strict_max": False,
        }
        description = f"Expect column '{column}' values to be between {lower_bound} and {upper_bound} based on {test_name}."
        return _expectation("expect_column_values_to_be_between", parameters, description, ["numerical"], self.version)


class TypeDominanceInterpreter(_ExpectationInterpreter):
    """Type Dominance Interpreter for interpreting type dominance test results."""

    def interpret(self, results, mostly_threshold=0.8, return_expectations_only=False):
        self.results = results
        self.expectations = []
        interpretations = []
        type_dominance_summary = {}
        for column, result in results.items():
            dominant_type = result.get("dominant_type")
            share = result.get("dominant_type_percentage", 0)
            if share >= mostly_threshold * 100 and dominant_type:
                self.expectations.append(self._generate_type_expectation(column, dominant_type))
                interpretations.append(
                    (
                        True,
                        f"Column '{column}' has a dominant type '{dominant_type}', representing {share:.2f}% of the data.",
                    )
                )
            else:
                interpretations.append((False, f"Column '{column}' has no dominant type exceeding the mostly threshold."))
            type_dominance_summary[column] = {"dominant_type": dominant_type, "dominant_type_percentage": share}
        if return_expectations_only:
            return self.expectations
        return interpretations, type_dominance_summary

    def _generate_type_expectation(self, column, dominant_type):
        return _expectation(
            "expect_column_values_to_be_in_type_list",
            {"column": column, "type_list": [dominant_type]},
            f"Expect column '{column}' to contain values of type '{dominant_type}' based on Dominant Type Test.",
            ["categorical", "numerical"],
            self.version,
        )


class DateRangeInterpreter(BaseInterpreter):
    """Date Range Interpreter class for interpreting date range test results.
    Not in use: dates are not yet part of expectations.
    """

    def __init__(self):
        super().__init__()

    def interpret(self, results):
        self.results = results
        interpretations = []
        date_range_summary = {}
        for column, result in results.items():
            if not isinstance(result, dict) or "outlier_values" not in result:
                continue
            values = result["outlier_values"]
            outlier_count = len(values)
            unique_values = list(set(values))
            median_date, lower_bound, upper_bound = result["median_date"], result["lower_bound"], result["upper_bound"]
            date_range_summary[column] = {
                "outlier_count": outlier_count,
                "unique_outlier_values": unique_values,
                "median_date": median_date,
                "lower_bound": lower_bound,
                "upper_bound": upper_bound,
            }
            low, high = lower_bound.date(), upper_bound.date()
            if outlier_count == 0:
                interpretations.append(
                    (False, f"No date outliers detected in column '{column}' within the range of {low} to {high}.")
                )
            else:
                interpretations.append(
                    (
                        True,
                        f"{outlier_count} date outliers detected in column '{column}' outside the range of {low} to "
                        f"{high}. Unique outlier values: {unique_values}. Consider adding a filter to exclude these "
                        "dates or investigate why these dates are present.",
                    )
                )
        return interpretations, date_range_summary


class CorrelationInterpreter:
    """Correlation Interpreter for interpreting correlation test results.
    Not in use: the configuration cannot yet carry its expectations.
    """

    def __init__(self):
        self.results: Dict[str, Any] = {}

    def interpret(self, results, target_variable=None, input_features=None):
        self.results = results
        interpretations = []
        correlation_summary = {"high_correlations": []}
        for entry in results["correlations"]:
            if not entry["warning"]:
                continue
            col1, col2 = entry["columns"]
            value = entry["correlation_value"]
            text = f"Warning: High correlation detected between '{col1}' and '{col2}' (Correlation: {value:.3f})."
            if input_features and col1 in input_features and col2 in input_features:
                text += (
                    f" Consider removing one of these features ({col1} or {col2}) from the input features"
                    " to avoid redundancy."
                )
            elif target_variable and (col1 == target_variable or col2 == target_variable):
                other = col1 if col2 == target_variable else col2
                text += (
                    f" Check for potential data leakage as '{target_variable}' (target variable) is highly "
                    f"correlated with {other}."
                )
            interpretations.append((True, text))
            correlation_summary["high_correlations"].append(
                {"features": (col1, col2), "correlation_value": value, "interpretation": text}
            )
        return interpretations, correlation_summary


class MultivariateFeatureAnomalyInterpreter(BaseInterpreter):
    """Multivariate Feature Anomaly Interpreter for per-feature outlier results of the feature detectors.
    Not currently in use, open for discussion.
    """

    def __init__(self, data: pd.DataFrame):
        super().__init__(data)
        self.total_data_points = len(data)

    def interpret(self, results):
        self.results = results
        interpretations = []
        feature_analysis_results = {}
        if self.data is None:
            raise ValueError("No data available to interpret.")
        for feature, record in results.items():
            if not isinstance(record, dict):
                continue
            count = record.get("outlier_count", 0)
            raw_values = record.get("outlier_values", [])
            indices = record.get("outlier_indices", [])
            values = list({_wrapped(value) for value in raw_values})
            column = self.data[feature]
            # every distinct value flagged points to the detector, not to outliers
            if len(values) == column.nunique():
                continue
            if pd.api.types.is_numeric_dtype(column) and values:
                numbers = [value[0] for value in values]
                smallest, largest = min(numbers), max(numbers)
                firsts = [value[0] if isinstance(value, (list, tuple)) else value for value in raw_values]
                values = [(smallest,), (largest,)]
                indices = [indices[firsts.index(smallest)], indices[firsts.index(largest)]]
            if count > 0:
                text = f"Feature '{feature}' has {count} outliers. Extreme outlier values: {values}."
            else:
                text = f"No outliers detected for feature '{feature}'."
            interpretations.append(text)
            feature_analysis_results[feature] = {
                "outlier_count": count,
                "outlier_values": values,
                "outlier_indices": indices,
            }
        return interpretations, feature_analysis_results


def _wrapped(value) -> tuple:
    return tuple(value) if isinstance(value, (list, tuple)) else (value,)


class MissingValuesInterpreter(_ExpectationInterpreter):
    """Missing Values Interpreter for interpreting missing values test results."""

    def interpret(self, results, return_expectations_only=False):
        self.results = results
        self.expectations = []
        interpretations = []
        missing_values_summary = {}
        for column, result in results.items():
            no_missing = result.get("no_missing_values", False)
            missing_count = result.get("missing_count", 0)
            if no_missing:
                self.expectations.append(self._generate_missing_values_expectation(column))
                interpretations.append((True, f"Column '{column}' has no missing values."))
            else:
                interpretations.append((False, f"Column '{column}' has {missing_count} missing values."))
            missing_values_summary[column] = {"missing_count": missing_count, "no_missing_values": no_missing}
        if return_expectations_only:
            return self.expectations
        return interpretations, missing_values_summary

    def _generate_missing_values_expectation(self, column):
        return {
            "name": "expect_column_values_to_not_be_null",
            "type": "vemo_v1",
            "parameters": {"column": column},
            "number_of_datasets_required": 1,
            "number_of_models_required": 0,
            "description": "Expect the column values to not be null.",
            "feature_type": ["categorical", "numerical"],
            "category": Category.GREAT_EXPECTATIONS,
            "version": self.version,
            "active": True,
        }
