"""What the anomaly-detection packages export, and from where."""
import importlib

import pytest

from vemo_ostrel.engine.anomaly_detection.interpreters import interpreters as interpreter_module

PACKAGES = {
    "vemo_ostrel.engine.anomaly_detection": [
        ("core.base_interpreter", "BaseInterpreter"),
        ("core.base_test", "BaseTest"),
        ("interpreters.interpreters", "CorrelationInterpreter"),
        ("detectors.multivariate_tests", "CorrelationTest"),
        ("interpreters.interpreters", "DateRangeInterpreter"),
        ("detectors.univariate_tests", "DateRangeTest"),
        ("detectors.multivariate_tests", "IsolationForestTest"),
        ("detectors.multivariate_tests", "MahalanobisTest"),
        ("interpreters.interpreters", "NumericRangeInterpreter"),
        ("detectors.univariate_tests", "PositiveValueTest"),
        ("interpreters.interpreters", "UnivariateThresholdInterpreter"),
        ("detectors.univariate_tests", "ZScoreTest"),
    ],
    "vemo_ostrel.engine.anomaly_detection.detectors": [
        ("multivariate_tests", "CorrelationTest"),
        ("univariate_tests", "DateRangeTest"),
        ("univariate_tests", "DominantTypeTest"),
        ("univariate_tests", "IQRTest"),
        ("feature_anomaly_detector", "IsolationForestFeatureDetector"),
        ("multivariate_tests", "IsolationForestTest"),
        ("univariate_tests", "MADTest"),
        ("feature_anomaly_detector", "MahalanobisFeatureDetector"),
        ("multivariate_tests", "MahalanobisTest"),
        ("univariate_tests", "MedianMADTest"),
        ("univariate_tests", "PositiveValueTest"),
        ("univariate_tests", "TypeCheckTest"),
        ("univariate_tests", "ZScoreTest"),
        ("rules_engine.rules_helpers", "clean_rules"),
        ("rules_engine.rules_helpers", "consolidate_broader_rules"),
        ("rules_engine.rules_helpers", "is_antecedent_broader"),
        ("rules_engine.rules_helpers", "is_consequent_broader"),
        ("rules_engine.rules_helpers", "is_rule_broader"),
        ("rules_engine.rules_helpers", "prune_redundant_rules"),
    ],
    "vemo_ostrel.engine.anomaly_detection.interpreters": [
        ("interpreters", name)
        for name in [
            "CorrelationInterpreter",
            "DateRangeInterpreter",
            "MultivariateFeatureAnomalyInterpreter",
            "NumericRangeInterpreter",
            "RuleInterpreter",
            "TypeDominanceInterpreter",
            "UnivariateThresholdInterpreter",
        ]
    ],
}


@pytest.mark.parametrize("package", sorted(PACKAGES))
def test_export_lists_in_order_and_each_name_is_its_modules_object(package):
    loaded = importlib.import_module(package)
    assert loaded.__all__ == [name for _, name in PACKAGES[package]]
    for module, name in PACKAGES[package]:
        assert getattr(loaded, name) is getattr(importlib.import_module(f"{package}.{module}"), name)


def test_the_interpreters_base_is_their_own_not_the_exported_contract():
    from vemo_ostrel.engine.anomaly_detection import BaseInterpreter

    assert interpreter_module.BaseInterpreter is not BaseInterpreter
    assert not isinstance(interpreter_module.RuleInterpreter(), BaseInterpreter)
    assert interpreter_module.BaseInterpreter().results == {}
