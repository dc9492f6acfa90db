import inspect

import pandas as pd
import yaml

from vemo_ostrel.engine.anomaly_detection.detectors import feature_anomaly_detector, multivariate_tests, univariate_tests
from vemo_ostrel.engine.anomaly_detection.interpreters import interpreters

TEST_NAMESPACE = "vemo_ostrel.engine.anomaly_detection.detectors"
INTERPRETER_NAMESPACE = "vemo_ostrel.engine.anomaly_detection.interpreters.interpreters"

# Only these classes can be named in a configuration: a name never reaches an arbitrary module attribute.
_TEST_CLASSES = {
    name: getattr(module, name)
    for module, names in [
        (
            univariate_tests,
            [
                "DateRangeTest",
                "DominantTypeTest",
                "IQRTest",
                "MADTest",
                "MedianMADTest",
                "MissingValuesTest",
                "PositiveValueTest",
                "TypeCheckTest",
                "ZScoreTest",
            ],
        ),
        (multivariate_tests, ["CorrelationTest", "IsolationForestTest", "MahalanobisTest"]),
        (feature_anomaly_detector, ["IsolationForestFeatureDetector", "MahalanobisFeatureDetector"]),
    ]
    for name in names
}
_INTERPRETER_CLASSES = {
    name: getattr(interpreters, name)
    for name in [
        "RuleInterpreter",
        "NumericRangeInterpreter",
        "UnivariateThresholdInterpreter",
        "TypeDominanceInterpreter",
        "DateRangeInterpreter",
        "CorrelationInterpreter",
        "MultivariateFeatureAnomalyInterpreter",
        "MissingValuesInterpreter",
    ]
}
_REGISTRY = {TEST_NAMESPACE: _TEST_CLASSES, INTERPRETER_NAMESPACE: _INTERPRETER_CLASSES}

# The analyses a recommendation entry may name; every other firewall member is refused.
ANALYSES = (
    "analyze_numeric_range_recommendations",
    "analyze_numerical_outlier_recommendations",
    "analyze_correlation_results",
    "analyze_type_recommendations",
    "analyze_date_results",
    "consolidate_numerical_interpretations",
    "analyze_overall_recommendations",
)


class ConfigParser:
    def __init__(self, config_path: str):
        self.config = self._load_config(config_path)
        self.validate_config()

    def _load_config(self, config_path: str):
        with open(config_path, "r") as handle:
            return yaml.safe_load(handle)

    def validate_config(self):
        self.validate_tests()
        self.validate_interpreters()
        self.validate_recommendations()

    def validate_tests(self):
        self._validate_names("tests", TEST_NAMESPACE, "Test")

    def validate_interpreters(self):
        self._validate_names("interpreters", INTERPRETER_NAMESPACE, "Interpreter")

    def _validate_names(self, section: str, namespace: str, kind: str):
        for entry in self.config.get(section, []):
            name = entry["name"]
            try:
                self._import_class(namespace, name)
            except ImportError as error:
                raise ValueError(f"{kind} class '{name}' not found. Please ensure it is correctly defined.") from error

    def validate_recommendations(self):
        for recommendation_name in self.config.get("recommendations", {}):
            if recommendation_name not in ANALYSES:
                raise ValueError(
                    f"Recommendation function '{recommendation_name}' not found in DataFirewall class. "
                    "Please ensure it is correctly defined."
                )

    def initialize_tests(self):
        tests = {}
        for test in self.config.get("tests", []):
            test_class = self._import_class(TEST_NAMESPACE, test["name"])
            tests[test["name"]] = test_class(**test.get("parameters", {}))
        return tests

    def initialize_interpreters(self, data: pd.DataFrame):
        created = {}
        for interpreter in self.config.get("interpreters", []):
            interpreter_class = self._import_class(INTERPRETER_NAMESPACE, interpreter["name"])
            if "data" in inspect.signature(interpreter_class).parameters:
                created[interpreter["name"]] = interpreter_class(data)
            else:
                created[interpreter["name"]] = interpreter_class()
        return created

    def get_test_interpreter_mapping(self):
        mapping = {}
        for interpreter in self.config.get("interpreters", []):
            name = interpreter["name"]
            if "test" in interpreter:
                mapping[interpreter["test"]] = name
            elif "tests" in interpreter:
                for test_name in interpreter["tests"]:
                    mapping[test_name] = name
        return mapping

    def _import_class(self, module_prefix: str, class_name: str):
        found = _REGISTRY.get(module_prefix, {}).get(class_name)
        if found is None:
            raise ImportError(f"Class '{class_name}' not found in module '{module_prefix}' or its submodules.")
        return found
