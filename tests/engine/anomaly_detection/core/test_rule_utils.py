"""Rules as query text: item forms, number and category texts, and that pandas reads the result."""
import numpy as np
import pandas as pd
import pytest

niaarm = pytest.importorskip("niaarm")
from niaarm import Feature, Rule  # noqa: E402

from vemo_ostrel.engine.anomaly_detection.core.rule_utils import (  # noqa: E402
    feature_to_logical_str,
    rule_to_logical_expression,
)


def num(name, lo, hi):
    return Feature(name, "float", lo, hi)


def cat(name, *categories):
    return Feature(name, "cat", categories=list(categories))


@pytest.mark.parametrize(
    "item, text",
    [
        (num("age", 18.0, 65.5), "18.0 <= `age` <= 65.5"),
        (num("x", 0.00001, 1e16), "1e-05 <= `x` <= 1e+16"),
        (num("x", 3, 9), "3 <= `x` <= 9"),
        (num("x", 3.0, 9.0), "3.0 <= `x` <= 9.0"),
        (num("x", np.float64(0.1), np.int64(4)), "0.1 <= `x` <= 4"),
        (cat("rooms", 2, 3), "`rooms` in [2, 3]"),
        (cat("floor", 1), "`floor` == 1"),
        (cat("f", 2.0), "`f` == 2.0"),
        (cat("plan", "basic"), '`plan` == "basic"'),
        (cat("plan", "basic", "plus"), '`plan` in ["basic", "plus"]'),
        (cat("q", 'say "hi" \\ now'), '`q` == "say \\"hi\\" \\\\ now"'),
        (cat("q", 'a"b', "c\\d"), '`q` in ["a\\"b", "c\\\\d"]'),
        (cat("city", "Zürich"), '`city` == "Zürich"'),
        (cat("city", "Zürich", "Bern"), '`city` in ["Z\\u00fcrich", "Bern"]'),
        (cat("my col", "a"), '`my col` == "a"'),
    ],
)
def test_item_texts(item, text):
    assert feature_to_logical_str(item) == text


def test_empty_categories_fail():
    with pytest.raises(IndexError):
        feature_to_logical_str(cat("x"))


def test_worked_rule_and_empty_sides():
    rule = Rule([num("age", 18.0, 65.5), cat("rooms", 2, 3)], [cat("floor", 1)])
    assert rule_to_logical_expression(rule) == "not ((18.0 <= `age` <= 65.5) and (`rooms` in [2, 3])) or ((`floor` == 1))"
    assert rule_to_logical_expression(Rule([], [cat("floor", 1)])) == "not () or ((`floor` == 1))"
    assert rule_to_logical_expression(Rule([cat("floor", 1)], [])) == 'not ((`floor` == 1)) or ()'


def test_rule_texts_pass_the_built_in_tests_grammar():
    from vemo_ostrel.engine.implementations.vemo_tests.python.rule_grammar import check_rule

    items = [num("x", 0.00001, 1e16), cat("q", 'say "hi" \\ now'), cat("city", "Zürich", "Bern"), cat("n", 3, 4)]
    for i, item in enumerate(items):
        check_rule(rule_to_logical_expression(Rule([item], [items[i - 1]])))


def test_texts_with_quotes_select_exactly_their_rows_in_pandas():
    frame = pd.DataFrame(
        {"my col": ['say "hi"', "back\\slash", "it's", "plain"], "n": [1.5, 2.0, 3.0, 4.0]}
    )
    for value in frame["my col"]:
        rule = Rule([cat("my col", value)], [num("n", 0.0, 2.0)])
        broken = frame.query("not (" + rule_to_logical_expression(rule) + ")")
        expected = frame[(frame["my col"] == value) & ~frame["n"].between(0.0, 2.0)]
        assert broken.index.tolist() == expected.index.tolist()
    several = Rule([cat("my col", 'say "hi"', "back\\slash")], [num("n", 0.0, 1.0)])
    assert frame.query("not (" + rule_to_logical_expression(several) + ")").index.tolist() == [0, 1]
