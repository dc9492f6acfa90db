import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.algorithms import VemoDriftDecisionTreePandas
from vemo_ostrel.core.algorithms.abstract_decision_tree import TreeNode
from vemo_ostrel.core.measures import DriftMeasure
from vemo_ostrel.core.utils import load_sample

BASE = pd.DataFrame({"s": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], "f": [1.0, 1.0, 2.0, 2.0, np.nan, 3.0, 3.0, 3.0]})
COMPARISON = pd.DataFrame({"f": [1.0, 2.0, 3.0, np.nan, 3.0], "s": [9.0, 9.0, 9.0, 9.0, 9.0]})


class SizeMeasure:
    """Notes the sizes of its two arguments and the options it gets; scores the first size."""

    __name__ = "sizes"

    def __init__(self):
        self.calls = []

    def __call__(self, first, second, **kwargs):
        self.calls.append((len(first), len(second), kwargs))
        return DriftMeasure("sizes", float(len(first)))


def test_construction_title_and_split_features():
    tree = VemoDriftDecisionTreePandas(BASE, COMPARISON, score_feature="s", split_on_features=["s", "f"])
    assert tree.disjoint_mask is True and tree.get_title() == "Feature [s] Drift RCA Decision Tree"
    assert not tree.is_split_feature("s") and tree.is_split_feature("f")


def test_node_and_split_scores_take_the_tables_in_one_order_with_every_option():
    measure = SizeMeasure()
    tree = VemoDriftDecisionTreePandas(BASE, COMPARISON, score_feature="s", measure=measure, breakpoints=[0, 5, 10])
    root = TreeNode(x_mask=np.ones(8, dtype=bool), y_mask=np.ones(5, dtype=bool))
    assert tree.calculate_score(root) == 8.0
    tree.score_split_continuous(root, 2.0, "f")
    # base rows first: 4 base and 2 comparison rows at or below 2, 3 and 2 above (missing ones on neither side)
    assert [call[:2] for call in measure.calls] == [(8, 5), (4, 2), (3, 2)]
    assert all(call[2] == {"breakpoints": [0, 5, 10]} for call in measure.calls)


def test_side_scores_describe_the_rows_of_the_children():
    measure = SizeMeasure()
    tree = VemoDriftDecisionTreePandas(BASE, COMPARISON, score_feature="s", measure=measure, continuous=["f"],
                                       categorical=["zz"], threshold=100, min_samples=6)
    tree.build_decision_tree()
    # the one candidate is the median, 2; the split's sides are scored from the rows its children get
    assert measure.calls[1][:2] == (4, 2) and measure.calls[2][:2] == (3, 2)
    left, right = tree.nodes[1], tree.nodes[2]
    assert (left.number_of_samples, len(left.y_int_mask)) == (4, 2)
    assert (right.number_of_samples, len(right.y_int_mask)) == (3, 2)
    assert (left.score, right.score) == (4.0, 3.0)


def test_an_empty_comparison_side_gives_the_other_sides_psi():
    base = pd.DataFrame({"s": np.arange(10.0), "f": [1.0] * 5 + [2.0] * 5})
    comparison = pd.DataFrame({"s": np.arange(5.0) + 3, "f": [2.0] * 5})
    tree = VemoDriftDecisionTreePandas(base, comparison, score_feature="s", categorical=["f"], continuous=["zz"])
    root = TreeNode(x_mask=np.ones(10, dtype=bool), y_mask=np.ones(5, dtype=bool))
    both = tree.score_split_categorical(root, 2.0, "f")
    from vemo_ostrel.core.measures import psi
    assert both == psi(np.arange(5.0, 10.0), np.arange(5.0) + 3).value


@pytest.mark.parametrize("native", [True, False])
def test_finds_the_drifted_segment(native):
    base = load_sample("credit")
    comparison = load_sample("credit_drifted").copy()
    rent = comparison["housing"] == "rent"
    comparison.loc[rent, "loan_amount"] = comparison.loc[rent, "loan_amount"] * 3
    tree = VemoDriftDecisionTreePandas(base, comparison, score_feature="loan_amount", threshold=1.0, min_samples=200,
                                       split_on_features=["gender", "employment", "housing", "purpose"])
    tree.use_native_splits = native
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert list(segments) == ['`housing`  == "rent"']
    assert np.array_equal(segments['`housing`  == "rent"'].business_rule_or_mask, (base["housing"] == "rent").to_numpy())
