import logging
import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.algorithms.abstract_decision_tree import TreeNode
from vemo_ostrel.core.algorithms.concept_drift_decision_tree import VemoConceptDriftDecisionTree
from vemo_ostrel.core.measures import DriftMeasure
from vemo_ostrel.core.utils import load_sample

LOGGER = "VemoConceptDriftDecisionTree"


def tree_of(x, y, **kwargs):
    options = dict(score_feature="f", target_feature="t", categorical=["f", "t", "c"], continuous=["a"])
    options.update(kwargs)
    return VemoConceptDriftDecisionTree(pd.DataFrame(x), pd.DataFrame(y), **options)


def root_of(tree):
    return TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool), y_mask=np.ones(tree.y.shape[0], dtype=bool))


# base: class a holds targets 0, 1, 1; comparison: 0, 0, 1 (KL of (1/3, 2/3) from (2/3, 1/3) is ln 2 / 3)
SHIFTED = (
    {"f": ["a", "a", "a"], "t": [0, 1, 1], "c": ["p", "q", "p"], "a": [1.0, 2.0, 3.0]},
    {"f": ["a", "a", "a"], "t": [0, 0, 1], "c": ["p", "q", "q"], "a": [1.0, 2.0, 3.0]},
)


def test_conditional_table_orders_classes_and_leaves_empty_feature_classes_nan():
    table = VemoConceptDriftDecisionTree.calculate_conditionals(
        {1: 2, 0: 2}, {"c": 0, "b": 1, "a": 3}, [0, 1, 0, 1], ["a", "a", "b", "a"])
    expected = np.array([[1 / 3, 1.0, np.nan], [2 / 3, 0.0, np.nan]])
    np.testing.assert_array_equal(table, expected)


def test_counter_values_of_categories_and_bins():
    tree = tree_of(*SHIFTED)
    values = np.array(["a", "b", "a"], dtype=object)
    counter, classes = tree.get_counter_values(values, np.array(["c", "a", "b", "d"], dtype=object), True)
    assert list(counter.items()) == [("a", 2), ("b", 1), ("c", 0), ("d", 0)] and classes is values
    assert counter["z"] == 0
    all_values = np.arange(1.0, 101.0)
    counter, bins = tree.get_counter_values(np.array([1.0, 100.0, 0.5, 55.0]), all_values, False)
    assert bins == [1, 10, 0, 6] and set(counter) == {0, 1, 6, 10}


def test_missing_values_form_one_class_and_never_move_the_cut_points():
    tree = tree_of(*SHIFTED)
    all_values = np.append(np.arange(1.0, 101.0), [np.nan, np.nan])
    counter, bins = tree.get_counter_values(np.array([1.0, 100.0, np.nan, 55.0, np.nan]), all_values, False)
    # the cut points of the present values: one missing value does not put every row into one bin
    assert bins == [1, 10, 11, 6, 11] and counter[11] == 2
    counter, classes = tree.get_counter_values(np.array(["a", None, np.nan], dtype=object),
                                               np.array(["b", "a", None], dtype=object), True)
    assert dict(counter) == {"a": 1, None: 2, "b": 0} and list(classes) == ["a", None, None]
    table = tree.calculate_conditionals({0: 1, 1: 2}, counter, [0, 1, 1], classes)
    np.testing.assert_array_equal(table, [[1.0, np.nan, 0.0], [0.0, np.nan, 1.0]])


@pytest.mark.parametrize("base_t, comparison_t, expected", [
    ([0, 1, 1], [0, 0, 1], math.log(2) / 3),  # shifted conditional distribution
    ([0, 1, 1], [1, 0, 1], 0.0),  # the same distribution
    ([1, 1, 1], [0, 0, 0], math.inf),  # a class the comparison never gives
])
def test_segment_score_is_the_largest_divergence(base_t, comparison_t, expected):
    base, comparison = dict(SHIFTED[0], t=base_t), dict(SHIFTED[1], t=comparison_t)
    tree = tree_of(base, comparison)
    assert tree.calculate_score(root_of(tree)) == pytest.approx(expected, abs=0)


def test_feature_classes_on_one_side_only_are_skipped_and_tables_stay_aligned():
    # bins differ between the sides: the shared feature class alone is compared
    base = {"f": [1.0, 1.0, 1.0, 50.0, 50.0], "t": [0, 1, 1, 0, 0], "c": ["p"] * 5, "a": [1.0] * 5}
    comparison = {"f": [1.0, 1.0, 1.0, 99.0, 99.0], "t": [0, 0, 1, 1, 1], "c": ["p"] * 5, "a": [1.0] * 5}
    tree = tree_of(base, comparison, categorical=["t", "c"], continuous=["f", "a"])
    assert tree.calculate_score(root_of(tree)) == pytest.approx(math.log(2) / 3)
    # no feature class shared: nothing to compare
    comparison["f"] = [99.0] * 5
    tree = tree_of(base, comparison, categorical=["t", "c"], continuous=["f", "a"])
    assert tree.calculate_score(root_of(tree)) == 0.0


def test_a_side_without_comparison_rows_has_no_score():
    tree = tree_of(*SHIFTED)
    root = root_of(tree)
    assert tree._score_masked_segment(root, ([True, True, False], [False, False, False])) is None
    # the split c == "p": the comparison side of "p" holds one row, of "q" two; both sides are scored
    assert tree.score_split_categorical(root, "p", "c") is not None


@pytest.mark.parametrize("maximize, min_samples, num_lhs, num_rhs, left, right, expected", [
    (True, 2, 1, 40, 0.9, 0.1, 0.1),  # only the right side holds min_samples rows
    (False, 2, 1, 40, 0.1, 0.9, 0.9),
    (True, 2, 1, 1, 0.2, 0.3, 0.3),  # both sides too small: combined as usual
    (False, 0, 1, 1, 0.2, 0.3, 0.2),
    (True, 2, 5, 5, None, 0.3, 0.3),
    (False, 2, 5, 5, None, 0.3, 0.3),
    (True, 2, 5, 5, None, None, None),
    (True, 2, 5, 5, 0.2, 0.2, 0.2),
    (True, 2, 5, 5, 0.2, math.nan, 0.2),
])
def test_sides_combine_by_direction_and_min_samples(maximize, min_samples, num_lhs, num_rhs, left, right, expected):
    tree = tree_of(*SHIFTED, maximize=maximize, min_samples=min_samples)
    assert tree._combine_sides("c", "==", "p", num_lhs, num_rhs, left, right) == expected


def test_split_features_stop_rule_and_title():
    tree = tree_of(*SHIFTED, split_on_features=["f", "t", "c", "a"])
    assert [tree.is_split_feature(c) for c in ("f", "t", "c", "a")] == [False, False, True, True]
    assert tree.disjoint_mask and tree.get_title() == "Concept Drift for feature f RCA Decision Tree"
    node = root_of(tree)
    node.score = 0.0
    assert tree.stop_split(node)
    node.score = 0.1
    assert not tree.stop_split(node)


def test_a_failing_measure_on_the_first_class_logs_the_tables(caplog):
    def failing(p, q):
        raise ZeroDivisionError("boom")

    tree = tree_of(*SHIFTED, measure=failing)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(ZeroDivisionError):
        tree.calculate_score(root_of(tree))
    messages = [r.getMessage() for r in caplog.records]
    assert messages[2:4] == ["base cp shape = (2, 1)", "comp cp shape = (2, 1)"] and len(messages) == 6


def test_split_log_lines(caplog):
    tree = tree_of(*SHIFTED, measure=lambda p, q: DriftMeasure("m", 0.5))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        tree.score_split_continuous(root_of(tree), 2.0, "a")
    lines = [r.getMessage() for r in caplog.records if "members" in r.getMessage() or "Score" in r.getMessage()]
    assert lines == ["a <= 2.0 = 2  members, not a <= 2.0 = 1 members",
                     "Score for feature f where a <= 2.0 is 0.5", "Score for feature f where not (a <= 2.0 is 0.5"]


@pytest.fixture(scope="module")
def changed_credit():
    base = load_sample("credit").drop(columns=["prediction"])
    comparison = load_sample("credit_drifted").drop(columns=["prediction"]).copy()
    rent = comparison["housing"] == "rent"
    # the outcome turns around for renters only
    comparison.loc[rent, "target"] = 1 - comparison.loc[rent, "target"]
    return base, comparison


@pytest.mark.parametrize("native", [True, False])
def test_planted_concept_change_is_found(changed_credit, native):
    base, comparison = changed_credit
    tree = VemoConceptDriftDecisionTree(
        base, comparison, score_feature="income", target_feature="target", threshold=0.3, min_samples=100,
        max_depth=1, number_of_bins=4,
        categorical=["gender", "employment", "housing", "credit_history", "purpose", "target"],
        continuous=["age", "income", "loan_amount", "duration_months", "existing_loans"],
        split_on_features=["gender", "employment", "housing", "purpose"])
    tree.use_native_splits = native
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert list(segments) == ['`housing`  == "rent"']
    assert segments['`housing`  == "rent"'].number_of_samples == int((base["housing"] == "rent").sum())
