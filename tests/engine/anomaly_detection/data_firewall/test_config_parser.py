"""Firewall configuration: loading, refusals with clear errors, and what is built from it."""
import textwrap

import pandas as pd
import pytest

from vemo_ostrel.engine.anomaly_detection.data_firewall.config_parser import ConfigParser
from vemo_ostrel.engine.anomaly_detection.detectors import IQRTest, ZScoreTest
from vemo_ostrel.engine.anomaly_detection.detectors.univariate_tests import MissingValuesTest
from vemo_ostrel.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    MissingValuesInterpreter,
    UnivariateThresholdInterpreter,
)

EXAMPLE = """
tests:
  - name: ZScoreTest
    parameters:
      threshold: 2.5
  - name: IQRTest
  - name: MissingValuesTest
  - name: CorrelationTest
    parameters:
      corr_threshold: 0.8
      method: pearson
interpreters:
  - name: UnivariateThresholdInterpreter
    tests: [ZScoreTest, IQRTest]
  - name: MissingValuesInterpreter
    test: MissingValuesTest
    tests: [IQRTest]
  - name: CorrelationInterpreter
    tests: [CorrelationTest]
recommendations:
  analyze_numerical_outlier_recommendations:
    interpreters: [UnivariateThresholdInterpreter]
"""


def write(tmp_path, text):
    path = tmp_path / "firewall.yaml"
    path.write_text(textwrap.dedent(text))
    return str(path)


def test_builds_tests_interpreters_and_mapping(tmp_path):
    parser = ConfigParser(write(tmp_path, EXAMPLE))
    tests = parser.initialize_tests()
    assert list(tests) == ["ZScoreTest", "IQRTest", "MissingValuesTest", "CorrelationTest"]
    assert isinstance(tests["ZScoreTest"], ZScoreTest) and tests["ZScoreTest"].threshold == 2.5
    assert isinstance(tests["IQRTest"], IQRTest) and isinstance(tests["MissingValuesTest"], MissingValuesTest)
    assert (tests["CorrelationTest"].corr_threshold, tests["CorrelationTest"].method) == (0.8, "pearson")
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    interpreters = parser.initialize_interpreters(frame)
    assert [type(i) for i in interpreters.values()] == [
        UnivariateThresholdInterpreter, MissingValuesInterpreter, CorrelationInterpreter
    ]
    assert interpreters["UnivariateThresholdInterpreter"].total_data_points == 3
    assert parser.get_test_interpreter_mapping() == {
        "ZScoreTest": "UnivariateThresholdInterpreter",
        "IQRTest": "UnivariateThresholdInterpreter",
        "MissingValuesTest": "MissingValuesInterpreter",
        "CorrelationTest": "CorrelationInterpreter",
    }


@pytest.mark.parametrize(
    "text, message",
    [
        ("tests:\n  - name: NoSuchTest\n", "Test class 'NoSuchTest' not found. Please ensure it is correctly defined."),
        # names bound in the modules but not tests: only the registered classes are reachable
        ("tests:\n  - name: BaseTest\n", "Test class 'BaseTest' not found."),
        ("tests:\n  - name: np\n", "Test class 'np' not found."),
        ("interpreters:\n  - name: BaseInterpreter\n", "Interpreter class 'BaseInterpreter' not found. Please ensure"),
        ("interpreters:\n  - name: EntityTest\n", "Interpreter class 'EntityTest' not found."),
        ("recommendations:\n  nothing_here: {}\n", "Recommendation function 'nothing_here' not found in DataFirewall class. Please"),
        # firewall members that are no analysis
        ("recommendations:\n  create_data_guardian: {}\n", "Recommendation function 'create_data_guardian' not found"),
        ("recommendations:\n  run_all_from_config: {}\n", "Recommendation function 'run_all_from_config' not found"),
        ("recommendations:\n  __init__: {}\n", "Recommendation function '__init__' not found"),
    ],
)
def test_unknown_classes_and_non_analysis_keys_are_refused(tmp_path, text, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        ConfigParser(write(tmp_path, text))


def test_unknown_class_keeps_the_lookup_failure_as_cause(tmp_path):
    with pytest.raises(ValueError) as caught:
        ConfigParser(write(tmp_path, "tests:\n  - name: Nope\n"))
    assert isinstance(caught.value.__cause__, ImportError)
    assert str(caught.value.__cause__) == (
        "Class 'Nope' not found in module 'vemo_ostrel.engine.anomaly_detection.detectors' or its submodules."
    )


def test_yaml_tags_for_application_objects_are_rejected(tmp_path):
    import yaml

    text = "tests: !!python/object/apply:os.system ['echo hacked']\n"
    with pytest.raises(yaml.YAMLError):
        ConfigParser(write(tmp_path, text))
