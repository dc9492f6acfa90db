from typing import Any, Dict, List, Optional

import pandas as pd
from pandas.api.types import CategoricalDtype, is_numeric_dtype

from vemo_ostrel.engine.anomaly_detection.data_firewall.config_parser import ANALYSES, ConfigParser
from vemo_ostrel.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    MultivariateFeatureAnomalyInterpreter,
    NumericRangeInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)

_ONE_HOT_PREFIX = "category_"
_RESULT_TAKING = ("analyze_correlation_results", "analyze_type_recommendations", "analyze_date_results")
_OUTLIER_KINDS = (UnivariateThresholdInterpreter, DateRangeInterpreter, MultivariateFeatureAnomalyInterpreter)


def _as_list(argument) -> list:
    return argument if isinstance(argument, list) else [argument]


def _results_of(interpreter) -> Dict[str, Any]:
    if not hasattr(interpreter, "results"):
        raise AttributeError(
            f"The provided interpreter '{type(interpreter).__name__}' does not have a 'results' attribute."
        )
    return interpreter.results


def _result_sets(interpreter) -> List[Dict[str, Any]]:
    # an interpreter fed by several tests in one run keeps every test's results, not only the last
    return getattr(interpreter, "all_results", None) or [interpreter.results]


def _merged_results(interpreter) -> Dict[str, Any]:
    """One interpreter's results over all its tests: per-column records are combined key by key."""
    sets = _result_sets(interpreter)
    if len(sets) == 1:
        return sets[0]
    merged: Dict[str, Any] = {}
    for results in sets:
        for key, value in results.items():
            if isinstance(merged.get(key), dict) and isinstance(value, dict):
                merged[key] = {**merged[key], **value}
            else:
                merged[key] = value
    return merged


def _gathered_results(argument) -> Dict[str, Any]:
    """A results mapping as given, or the interpreters' results with later entries replacing earlier ones."""
    if isinstance(argument, dict):
        return argument
    gathered: Dict[str, Any] = {}
    for interpreter in _as_list(argument):
        _results_of(interpreter)
        gathered.update(_merged_results(interpreter))
    return gathered


class DataFirewall:
    def __init__(
        self,
        data: pd.DataFrame,
        target_variable: Optional[str] = None,
        input_features: Optional[List[str]] = None,
        config_path: Optional[str] = None,
    ):
        self.data = data
        self.target_variable = target_variable
        self.input_features = input_features if input_features else list(data.columns)
        self.numerical_features = self._identify_numerical_features(data)
        self.categorical_features = self._identify_categorical_features(data)
        self.config_path = config_path

    def _identify_numerical_features(self, data: pd.DataFrame) -> List[str]:
        return [
            column
            for column in data.columns
            if is_numeric_dtype(data[column]) and not column.startswith(_ONE_HOT_PREFIX)
        ]

    def _identify_categorical_features(self, data: pd.DataFrame) -> List[str]:
        return [
            column
            for column in data.columns
            if isinstance(data[column].dtype, CategoricalDtype) or column.startswith(_ONE_HOT_PREFIX)
        ]

    def run_all_from_config(self) -> Dict[str, Any]:
        results_summary: Dict[str, Any] = {}
        if self.config_path is None:
            raise ValueError("No config path supplied to interpreter.")
        parser = ConfigParser(self.config_path)
        tests = parser.initialize_tests()
        interpreters = parser.initialize_interpreters(self.data)
        test_to_interpreter_map = parser.get_test_interpreter_mapping()
        seen: Dict[str, List[Dict[str, Any]]] = {}
        for test_name, test in tests.items():
            test_results = test.run_test(self.data)
            interpreter_name = test_to_interpreter_map.get(test_name)
            if not interpreter_name or interpreter_name not in interpreters:
                raise ValueError(
                    f"No interpreter found for test '{test_name}' or interpreter '{interpreter_name}' "
                    "is missing in configuration."
                )
            interpreter = interpreters[interpreter_name]
            output = interpreter.interpret(test_results)
            if isinstance(output, tuple) and len(output) == 2:
                interpretations, summary = output
            else:
                interpretations, summary = output, None
            interpreter.results = test_results
            seen.setdefault(interpreter_name, []).append(test_results)
            interpreter.all_results = seen[interpreter_name]
            results_summary[test_name] = {"results": test_results, "interpretations": interpretations, "summary": summary}
        for recommendation, entry in (parser.config.get("recommendations") or {}).items():
            interpreter_names = entry.get("interpreters", [])
            if recommendation not in ANALYSES:
                raise ValueError(f"Recommendation function '{recommendation}' not found in DataFirewall class.")
            analysis = getattr(self, recommendation)
            selected_interpreters = [interpreters[name] for name in interpreter_names if name in interpreters]
            missing_interpreters = {name for name in interpreter_names if name not in interpreters}
            if missing_interpreters:
                raise ValueError(f"Interpreters {missing_interpreters} not found. Please check your configuration.")
            if recommendation in _RESULT_TAKING:
                results_summary[recommendation] = analysis(_merged_results(selected_interpreters[0]))
            else:
                results_summary[recommendation] = analysis(selected_interpreters)
        return results_summary

    def _get_relevant_results(self, results_summary: Dict[str, Any], interpreter_names: List[str]) -> Dict[str, Any]:
        relevant_results = {}
        for key, value in results_summary.items():
            if any(name in key for name in interpreter_names):
                relevant_results[key] = value
        return relevant_results

    def analyze_numeric_range_recommendations(self, numeric_range_interpreters) -> List[str]:
        texts = []
        for interpreter in _as_list(numeric_range_interpreters):
            interpretations, _ = interpreter.interpret(interpreter.results)
            texts.extend(interpretation[1] for interpretation in interpretations)
        return texts

    def analyze_numerical_outlier_recommendations(self, outlier_interpreters) -> Dict[str, str]:
        recommendations: Dict[str, str] = {}
        if isinstance(outlier_interpreters, dict):
            consolidated = outlier_interpreters
        else:
            consolidated = self.consolidate_numerical_interpretations(_as_list(outlier_interpreters))
        for feature, details in consolidated.items():
            values = details.get("outlier_values", [])
            has_outliers = (values is not None and len(values) > 0) or details.get("outlier_count", 0) > 0
            if has_outliers:
                low, high = self._thresholds(feature, details)
                recommendations[feature] = (
                    f"For feature '{feature}': Minimum threshold for outliers: {low}, "
                    f"Maximum threshold for outliers: {high}."
                )
            else:
                recommendations[feature] = f"For feature '{feature}': No outliers detected."
        return recommendations

    def _thresholds(self, feature, details):
        """The tests' bounds; where a detector gave none, the extremes of the column's non-outlying values."""
        low, high = details.get("lower_bound"), details.get("upper_bound")
        if low is not None and high is not None:
            return low, high
        values = list(details.get("outlier_values") or [])
        if feature in self.data.columns:
            column = self.data[feature]
            kept = column[~column.isin(values)].dropna()
            if len(kept):
                values = kept
        if low is None:
            low = min(values)
        if high is None:
            high = max(values)
        return low, high

    def analyze_correlation_results(self, correlation_interpreters) -> List[str]:
        texts = []
        correlation_results: Dict[str, Any] = {}
        if isinstance(correlation_interpreters, dict):
            correlation_results = correlation_interpreters
        else:
            for interpreter in _as_list(correlation_interpreters):
                correlation_results = _results_of(interpreter)
        for entry in correlation_results.get("correlations", []):
            col1, col2 = entry["columns"]
            value = entry["correlation_value"]
            if entry.get("warning", False):
                texts.append(
                    f"Warning: High correlation detected between '{col1}' and '{col2}' (Correlation: {value:.3f}). "
                    f"Consider removing one of these features ({col1} or {col2}) from the input features "
                    "to avoid redundancy."
                )
        return texts

    def analyze_type_recommendations(self, type_dominance_interpreters) -> Dict[str, str]:
        recommendations: Dict[str, str] = {}
        for feature, entry in _gathered_results(type_dominance_interpreters).items():
            is_mixed = entry.get("is_mixed_type", False)
            dominant_type = entry.get("dominant_type")
            unique_types = entry.get("unique_types", [])
            percentage = entry.get("dominant_type_percentage", 0)
            if is_mixed and percentage > 70:
                text = (
                    f"Feature '{feature}' has a dominant type '{dominant_type}' appearing in {percentage:.2f}% of "
                    f"the data. Consider adding a type conformity test to ensure all values in '{feature}' match "
                    f"the '{dominant_type}' type."
                )
            elif is_mixed:
                types_text = "[" + ", ".join(f"'{name}'" for name in unique_types or []) + "]"
                text = (
                    f"Feature '{feature}' has mixed types: {types_text}. The data types are fairly balanced, "
                    f"consider treating '{feature}' as a categorical variable."
                )
            else:
                text = f"Feature '{feature}' has consistent type '{dominant_type}'. No type-related issues detected."
            recommendations[feature] = text
        return recommendations

    def analyze_date_results(self, date_range_interpreters) -> List[str]:
        texts = []
        for column, entry in _gathered_results(date_range_interpreters).items():
            outlier_count = entry.get("outlier_count", 0)
            if outlier_count > 0:
                low, high = entry["lower_bound"].date().isoformat(), entry["upper_bound"].date().isoformat()
                texts.append(
                    f"Warning: {outlier_count} outliers detected in '{column}'. Dates should be between {low} and {high}."
                )
        return texts

    def consolidate_numerical_interpretations(self, interpreters) -> Dict[str, Any]:
        consolidated_summary: Dict[str, Any] = {}
        for interpreter in interpreters:
            if not isinstance(interpreter, _OUTLIER_KINDS) or not hasattr(interpreter, "results"):
                continue
            for results in _result_sets(interpreter):
                for feature, result in results.items():
                    # regularity records carry no outliers and their bounds are no outlier thresholds
                    if "outlier_count" not in result:
                        continue
                    stored = consolidated_summary.get(feature)
                    if stored is None:
                        # bounds too come from the first test: the widest ones would be those that
                        # the outliers themselves inflated most
                        consolidated_summary[feature] = dict(result)
                    else:
                        stored["outlier_count"] += result.get("outlier_count", 0)
        return {
            feature: details
            for feature, details in consolidated_summary.items()
            if feature in self.numerical_features
        }

    def analyze_overall_recommendations(self, interpreters) -> List[str]:
        def first(kind):
            return next((interpreter for interpreter in interpreters if isinstance(interpreter, kind)), None)

        def results_of_first(kind):
            found = first(kind)
            if found is None:
                return {}
            _results_of(found)
            return _merged_results(found)

        outliers = self.analyze_numerical_outlier_recommendations(interpreters)
        correlations = self.analyze_correlation_results(results_of_first(CorrelationInterpreter))
        types = self.analyze_type_recommendations(results_of_first(TypeDominanceInterpreter))
        dates = self.analyze_date_results(results_of_first(DateRangeInterpreter))
        numeric_range = first(NumericRangeInterpreter)
        ranges = [] if numeric_range is None else self.analyze_numeric_range_recommendations(numeric_range)
        overall_recommendations: List[str] = []
        overall_recommendations.extend(outliers.values())
        overall_recommendations.extend(correlations)
        overall_recommendations.extend(types.values())
        overall_recommendations.extend(dates)
        overall_recommendations.extend(ranges)
        return overall_recommendations

    def create_data_guardian(self, guardian_class, recommendations: Dict[str, Any]):
        guardian = guardian_class(self.data)
        guardian.apply_recommendations(recommendations)
        return guardian
