"""The rule interpreter: selection and cap, condition texts, rule-logic and conditional expectations."""
from types import SimpleNamespace

import pandas as pd
import pytest

from vemo_ostrel.engine.anomaly_detection.interpreters import RuleInterpreter
from vemo_ostrel.engine.anomaly_detection.interpreters import interpreters as module
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest, FeatureType


def item(name, dtype, lo=None, hi=None, categories=None):
    return SimpleNamespace(name=name, dtype=dtype, min_val=lo, max_val=hi, categories=categories)


def rule(antecedent, consequent, support=0.25, confidence=0.8, fitness=0.5):
    return SimpleNamespace(
        antecedent=antecedent, consequent=consequent, support=support, confidence=confidence, fitness=fitness
    )


COLOR = item("color", "cat", categories=["red", "blue"])
AGE = item("age", "float", 18.0, 30.5)
SEGMENT = item("segment", "cat", categories=["A", "B"])


class Unreadable:
    """A rule whose fitness must not be read."""

    support = 0.05

    @property
    def fitness(self):
        raise AssertionError("fitness read although the support failed")


def test_base_interpreter_state():
    first, second = module.BaseInterpreter(), module.BaseInterpreter()
    assert first.results == {} and first.data is None
    assert first.results is not second.results
    assert module.BaseInterpreter.__doc__.startswith("Base Interpreter class that other interpreters inherit from.")


def test_rule_logic_test_record():
    interpreter = RuleInterpreter()
    test = interpreter.generate_test_logic_from_rule(rule([COLOR, AGE], [SEGMENT]))
    assert isinstance(test, EntityTest)
    assert test.name == test.alias == "pandas_logic_test"
    assert test.category is Category.DATA_PATTERNS
    assert test.feature_type == [FeatureType.CATEGORICAL, FeatureType.NUMERICAL]
    assert test.parameters == {
        "rule_logic": 'not ((`color` in ["red", "blue"]) and (18.0 <= `age` <= 30.5)) or ((`segment` in ["A", "B"]))'
    }
    assert test.description == (
        'When (color in ["red", "blue"]) & (age >= 18.0 & age <= 30.5), expect (segment in ["A", "B"]). '
        "Confidence: 0.8, Support: 0.25."
    )
    assert (test.number_of_datasets_required, test.number_of_models_required, test.active) == (1, 0, True)
    assert str(test.version) == "2.0.0"
    assert not hasattr(test, "type")


def test_selection_limits_are_inclusive_and_fitness_is_read_only_after_support():
    interpreter = RuleInterpreter()
    at_limits = rule([AGE], [SEGMENT], support=0.1, fitness=0.1)
    below = rule([AGE], [SEGMENT], support=0.2, fitness=0.09)
    assert len(interpreter.interpret([at_limits, below, Unreadable()])) == 1
    assert interpreter.interpret([]) == []


def test_cap_of_nine_after_converting_every_selected_rule():
    interpreter = RuleInterpreter()
    rules = [rule([item("x", "int", i, i + 1)], [SEGMENT]) for i in range(12)]
    tests = interpreter.interpret(rules)
    assert len(tests) == 9
    assert tests[8].parameters["rule_logic"].startswith("not ((8 <= `x` <= 9))")
    rules[10] = rule([item("x", "date", 0, 1)], [SEGMENT])
    with pytest.raises(ValueError, match="Unsupported feature type: date"):
        interpreter.interpret(rules)


@pytest.mark.parametrize(
    "items, text",
    [
        ([], ""),
        ([COLOR, AGE], '(color in ["red", "blue"]) & (age >= 18.0 & age <= 30.5)'),
        ([item("col", "cat", categories=["x", 3])], '(col in ["x", 3])'),
        ([item("col", "cat", categories=None)], "(col in [])"),
        ([item("it's", "cat", categories=["a'b"])], '(`it\'s` in ["a\'b"])'),
        ([item("it's", "int", 1, 2)], "(`it's` >= 1 & `it's` <= 2)"),
        ([item("class", "cat", categories=['say "hi"', "back\\slash"])], '(`class` in ["say \\"hi\\"", "back\\\\slash"])'),
    ],
)
def test_condition_texts(items, text):
    assert RuleInterpreter()._parse_antecedent_to_pandas_condition(items) == text


def test_conditional_expectations():
    income = item("income", "float", 1000.0, 5000.0)
    tests = RuleInterpreter()._generate_expectations_from_rule(rule([COLOR], [SEGMENT, income]))
    assert [t.name for t in tests] == ["expect_column_values_to_be_in_set", "expect_column_values_to_be_between"]
    assert tests[0].parameters == {
        "column": "segment",
        "value_set": ["A", "B"],
        "row_condition": '(color in ["red", "blue"])',
        "condition_parser": "pandas",
    }
    assert tests[0].description == (
        "When (color in [\"red\", \"blue\"]), expect segment to satisfy the condition. "
        "Condition -> value_set: ['A', 'B']\nConfidence: 0.8, Support: 0.25."
    )
    assert tests[1].parameters["strict_min"] is False and tests[1].parameters["max_value"] == 5000.0
    assert "min-> 1000.0, max-> 5000.0 \nConfidence: " in tests[1].description
    assert all(t.category is Category.GREAT_EXPECTATIONS for t in tests)
    assert RuleInterpreter()._generate_expectations_from_rule(rule([COLOR], [])) == []
    empty_antecedent = RuleInterpreter()._generate_expectations_from_rule(rule([], [SEGMENT]))
    assert empty_antecedent[0].parameters["row_condition"] == ""


def test_a_version_that_is_not_semantic_fails_on_conversion():
    interpreter = RuleInterpreter(version="two")
    with pytest.raises(ValueError):
        interpreter.generate_test_logic_from_rule(rule([AGE], [SEGMENT]))


def test_row_conditions_select_the_right_rows_whatever_the_names_and_values():
    frame = pd.DataFrame(
        {
            "monthly income": [100.0, 2500.0, 4000.0, 2600.0],
            "owner name": ["O'Brien", 'say "hi"', "O'Brien", "back\\slash"],
            "segment": ["A", "B", "A", "A"],
        }
    )
    antecedent = [
        item("monthly income", "float", 2000.0, 3000.0),
        item("owner name", "cat", categories=['say "hi"', "back\\slash", "O'Brien"]),
    ]
    tests = RuleInterpreter()._generate_expectations_from_rule(rule(antecedent, [SEGMENT]))
    condition = tests[0].parameters["row_condition"]
    assert frame.query(condition).index.tolist() == [1, 3]
    assert condition.startswith("(`monthly income` >= 2000.0 & `monthly income` <= 3000.0) & (`owner name` in [")
