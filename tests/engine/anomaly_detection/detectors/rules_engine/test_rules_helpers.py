import math
from dataclasses import dataclass, field

import pytest

niaarm = pytest.importorskip("niaarm")
Feature = niaarm.Feature

from vemo_ostrel.engine.anomaly_detection.detectors import rules_engine
from vemo_ostrel.engine.anomaly_detection.detectors.rules_engine.rules_helpers import (
    clean_rules,
    consolidate_broader_rules,
    is_antecedent_broader,
    is_consequent_broader,
    is_rule_broader,
    prune_redundant_rules,
)

NAN = math.nan


def num(name, lo, hi):
    return Feature(name, "float", min_val=lo, max_val=hi)


def cat(name, *categories):
    return Feature(name, "cat", categories=list(categories))


@dataclass(eq=False)
class R:
    """Stands in for a mined rule: the helpers read only these three attributes."""

    antecedent: list
    consequent: list = field(default_factory=lambda: [cat("z", "yes")])
    confidence: float = 0.9


COVERING = [
    ("wider range", [num("x", 0, 10)], [num("x", 2, 5)], True),
    ("narrower range", [num("x", 2, 5)], [num("x", 0, 10)], False),
    ("equal lower bound passes", [num("x", 0, 10)], [num("x", 0, 5)], True),
    ("equal ranges", [num("x", 0, 5)], [num("x", 0, 5)], True),
    # a condition on a column the other list leaves open restricts more
    ("other column", [num("x", 0, 10)], [num("y", 0, 5)], False),
    ("extra condition on the right", [num("x", 0, 10)], [num("x", 0, 5), num("y", 1, 2)], True),
    ("extra condition on the left", [num("x", 0, 5), num("y", 1, 2)], [num("x", 0, 10)], False),
    ("same items, other order", [num("y", 0, 3), num("x", 0, 10)], [num("x", 0, 5), num("y", 1, 2)], True),
    ("other order, one narrower", [num("y", 1, 2), num("x", 0, 10)], [num("x", 0, 5), num("y", 0, 3)], False),
    ("missing lower bound", [num("x", None, 1)], [num("x", 0, 10)], True),
    ("missing bound on the right", [num("x", 4, 5)], [Feature("x", "float")], True),
    ("NaN lower bound never fails", [num("x", NAN, 10)], [num("x", 0, 5)], True),
    ("NaN lower bound, upper still fails", [num("x", NAN, 5)], [num("x", 0, 10)], False),
    ("more categories", [cat("c", "a", "b")], [cat("c", "a")], True),
    ("fewer categories", [cat("c", "a")], [cat("c", "a", "b")], False),
    ("other categories", [cat("c", "a")], [cat("c", "b")], False),
    ("category against range on one column", [cat("x", 1)], [num("x", 0, 10)], False),
    ("both empty", [], [], True),
    ("empty covers any", [], [num("x", 0, 1)], True),
    ("restriction does not cover the empty list", [num("x", 0, 1)], [], False),
]


@pytest.mark.parametrize("items1, items2, expected", [c[1:] for c in COVERING], ids=[c[0] for c in COVERING])
def test_covering_matches_items_by_column(items1, items2, expected):
    assert is_antecedent_broader(items1, items2) is expected
    assert is_consequent_broader(items1, items2) is expected


class _Exploding:
    def __iter__(self):
        raise AssertionError("consequent read although the antecedent already failed")


def test_rule_covering_needs_both_sides_and_stops_at_the_antecedent():
    wide = R([num("x", 0, 10)], [num("y", 0, 10)])
    narrow_consequent = R([num("x", 2, 5)], [num("y", 2, 5)])
    wide_consequent = R([num("x", 2, 5)], [num("y", -5, 50)])
    assert is_rule_broader(wide, narrow_consequent)
    assert not is_rule_broader(wide, wide_consequent)
    assert not is_rule_broader(R([num("x", 2, 5)], _Exploding()), wide)


@pytest.mark.parametrize("narrow", [[num("x", 2, 5)], [num("x", 0, 5)], [num("x", 2, 5), num("w", 0, 1)]])
def test_consolidation_drops_the_covered_rule_and_keeps_input_order(narrow):
    rules = [R(narrow), R([num("x", 0, 10)]), R([num("q", 0, 1)])]
    before = list(rules)
    assert consolidate_broader_rules(rules) == [rules[1], rules[2]]
    assert rules == before


def test_consolidation_keeps_rules_that_cover_each_other_and_judges_against_the_whole_list():
    twin_a, twin_b = R([num("x", 0, 5)]), R([num("x", 0, 5)])
    assert consolidate_broader_rules([twin_a, twin_b, twin_a]) == [twin_a, twin_b, twin_a]
    # the middle rule is itself dropped, and still drops the narrowest one
    outer, middle, inner = R([num("x", 0, 10)]), R([num("x", 1, 9)]), R([num("x", 2, 8)])
    assert consolidate_broader_rules([inner, middle, outer]) == [outer]


def test_consolidation_compares_categorical_items():
    broad, narrow = R([cat("c", "a", "b")]), R([cat("c", "a")])
    other_column = R([cat("d", "a")])
    assert consolidate_broader_rules([narrow, broad, other_column]) == [broad, other_column]


def test_clean_rules_keeps_the_first_of_equal_rules_by_items_only():
    first = R([num("x", 0, 1), num("y", 0, 1)], confidence=0.5)
    repeat = R([num("x", 0, 1), num("y", 0, 1)], confidence=0.99)
    reordered = R([num("y", 0, 1), num("x", 0, 1)])
    other_consequent = R([num("x", 0, 1), num("y", 0, 1)], [cat("z", "no")])
    rules = [first, repeat, reordered, other_consequent, repeat]
    assert clean_rules(rules) == [first, reordered, other_consequent]
    assert clean_rules(rules)[0] is first


LONG_CONSEQUENT = [cat("z", "yes"), num("w", 0, 1)]


@pytest.mark.parametrize(
    "short_confidence, short_consequent, dropped",
    [
        (0.8, LONG_CONSEQUENT, True),
        (0.9, LONG_CONSEQUENT, True),
        (0.7, LONG_CONSEQUENT, False),
        (NAN, LONG_CONSEQUENT, False),
        (0.8, LONG_CONSEQUENT[::-1], False),
        (0.8, [cat("z", "no"), num("w", 0, 1)], False),
    ],
)
def test_pruning_drops_longer_rules_that_do_not_raise_the_confidence(short_confidence, short_consequent, dropped):
    long_rule = R([num("b", 0, 1), num("a", 0, 1)], LONG_CONSEQUENT, 0.8)
    short_rule = R([num("a", 0, 1)], short_consequent, short_confidence)
    result = prune_redundant_rules([long_rule, short_rule])
    assert result == ([short_rule] if dropped else [short_rule, long_rule])


def test_pruning_orders_by_antecedent_length_and_keeps_the_first_of_equals():
    three = R([num("a", 0, 1), num("b", 0, 1), num("c", 0, 1)], confidence=0.95)
    one = R([num("x", 0, 1)], confidence=0.5)
    two_first = R([num("a", 0, 1), num("b", 0, 1)], confidence=0.7)
    two_again = R([num("b", 0, 1), num("a", 0, 1)], confidence=0.7)
    assert prune_redundant_rules([three, one, two_first, two_again]) == [one, two_first, three]


@pytest.mark.parametrize("refine", [clean_rules, consolidate_broader_rules, prune_redundant_rules])
def test_filters_on_empty_and_single_lists(refine):
    rule = R([num("x", 0, 1)])
    assert refine([]) == []
    result = refine([rule])
    assert result == [rule] and result[0] is rule


def test_rules_engine_package_exports_the_covering_functions():
    assert rules_engine.__all__ == [
        "consolidate_broader_rules",
        "is_antecedent_broader",
        "is_consequent_broader",
        "is_rule_broader",
    ]
    assert rules_engine.is_rule_broader is is_rule_broader
