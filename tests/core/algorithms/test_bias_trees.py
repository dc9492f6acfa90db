import logging
import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.algorithms.abstract_decision_tree import TreeNode
from vemo_ostrel.core.algorithms.bias_decision_trees import (
    VemoCorrelationDecisionTree,
    VemoProxyDecisionTree,
    VemoSkewDecisionTree,
)
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.measures import Measure
from vemo_ostrel.core.utils import load_sample

GENDER = BiasParams(protected="p", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)


class Recorder:
    """A measure that notes its samples and answers the mean of the second one."""

    def __init__(self, name):
        self.__name__ = name
        self.calls = []

    def __call__(self, a, b):
        self.calls.append((list(a), list(b)))
        try:
            return Measure(self.__name__, float(np.mean(np.asarray(b, dtype=float))) if len(b) else math.nan)
        except ValueError:  # categories
            return Measure(self.__name__, 0.5)


def recorders():
    return {name: Recorder(name) for name in ("cont_cont_measure", "cat_cat_measure", "cat_cont_measure",
                                              "binary_cont_measure")}


FRAME = pd.DataFrame({
    "s_cont": [0.5, 1.5, 2.5, 3.5, 4.5, 5.5],
    "s_bin": ["u", "v", "u", "v", "u", "v"],
    "s_many": ["u", "v", "w", "u", "v", "w"],
    "p": ["m", "f", "m", "f", "m", "f"],
    "p_many": ["m", "f", "o", "m", "f", "o"],
    "p_gaps": [1.0, 0.0, np.nan, 0.0, 1.0, np.nan],  # binary, with missing values
    "p_text_gaps": ["m", None, "f", "m", np.nan, "f"],
    "p_cont": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
    "z": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
})
CATEGORICAL = ["s_bin", "s_many", "p", "p_many", "p_gaps", "p_text_gaps"]


def root(tree):
    return TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool))


@pytest.mark.parametrize("score_feature, protected, chosen, feature_first", [
    ("s_bin", "p", "cat_cat_measure", True),
    ("s_many", "p_cont", "cat_cont_measure", True),
    ("s_bin", "p_cont", "binary_cont_measure", True),
    ("s_cont", "p_many", "cat_cont_measure", False),
    ("s_cont", "p", "binary_cont_measure", False),  # exactly two values count as binary
    ("s_cont", "p_gaps", "binary_cont_measure", False),  # a missing value is no third value
    ("s_cont", "p_text_gaps", "binary_cont_measure", False),
    ("s_cont", "p_cont", "cont_cont_measure", False),
])
def test_proxy_measure_choice_and_argument_order(score_feature, protected, chosen, feature_first):
    measures = recorders()
    y = pd.DataFrame({"protected": FRAME[protected], "other": 0})
    tree = VemoProxyDecisionTree(FRAME, y, score_feature=score_feature,
                                 bias_params=BiasParams(protected, None, None, None, None), categorical=CATEGORICAL,
                                 **measures)
    assert tree.measure is measures[chosen]
    tree.calculate_score(root(tree))
    first, second = measures[chosen].calls[-1]
    feature, attribute = FRAME[score_feature], FRAME[protected]
    for got, want in zip((first, second), (feature, attribute) if feature_first else (attribute, feature)):
        pd.testing.assert_series_equal(pd.Series(got), want, check_names=False, check_index=False)


@pytest.mark.parametrize("score_feature, target, target_continuous, chosen, feature_first", [
    ("s_bin", [0, 1, 0, 1, 0, 1], False, "cat_cat_measure", True),
    ("s_many", [0.1, 0.2, 0.3, 0.4, 0.5, 0.6], True, "cat_cont_measure", True),
    ("s_bin", [0.1, 0.2, 0.3, 0.4, 0.5, 0.6], True, "binary_cont_measure", True),
    ("s_cont", [0, 1, 0, 1, 0, 1], False, "binary_cont_measure", False),
    ("s_cont", [0, 1, 2, 0, 1, 2], True, "cat_cont_measure", False),  # whatever target_continuous says
])
def test_correlation_measure_choice_and_argument_order(score_feature, target, target_continuous, chosen,
                                                       feature_first):
    measures = recorders()
    tree = VemoCorrelationDecisionTree(FRAME, pd.DataFrame({"t": target}), score_feature=score_feature,
                                       bias_params=GENDER, categorical=CATEGORICAL,
                                       target_continuous=target_continuous, **measures)
    assert tree.measure is measures[chosen]
    tree.calculate_score(root(tree))
    first, _ = measures[chosen].calls[0]  # the privileged rows 0, 2, 4
    assert first == ([FRAME[score_feature][i] for i in (0, 2, 4)] if feature_first else [target[i] for i in (0, 2, 4)])


def test_proxy_node_without_a_measure_scores_none_and_stays_a_leaf():
    x = pd.DataFrame({"p": ["m", "m", "m", "m"], "s": ["u", "v", "u", "v"], "z": [1.0, 2.0, 3.0, 4.0]})
    tree = VemoProxyDecisionTree(x, x[["p"]], score_feature="s", bias_params=GENDER, categorical=["p", "s"],
                                 threshold=0.0)
    tree.build_decision_tree()
    assert len(tree.nodes) == 1 and tree.nodes[0].score is None and tree.get_segments() == {}


def test_correlation_group_difference():
    # privileged rows average 0.8, unprivileged ones -0.3; the neither row counts nowhere
    x = pd.DataFrame({"s": [0.6, 1.0, -0.2, -0.4, 50.0], "p": ["m", "m", "f", "f", "o"]})
    measure = Recorder("m")
    tree = VemoCorrelationDecisionTree(x, pd.DataFrame({"t": [0, 1, 0, 1, 0]}), score_feature="s", bias_params=GENDER,
                                       categorical=["p"], binary_cont_measure=measure)
    assert tree.calculate_score(root(tree)) == pytest.approx(1.1)
    both = BiasParams("p", ["m", "o"], ["f", "o"], None, None)
    tree = VemoCorrelationDecisionTree(x, pd.DataFrame({"t": [0, 1, 0, 1, 0]}), score_feature="s", bias_params=both,
                                       categorical=["p"], binary_cont_measure=measure)
    assert tree.calculate_score(root(tree)) == pytest.approx(abs(51.6 / 3 - 49.4 / 3))


def test_correlation_node_without_unprivileged_rows_is_nan_and_never_a_segment():
    x = pd.DataFrame({"s": [0.1, 0.5, 0.2, 0.9], "p": ["m"] * 4, "z": [1.0, 2.0, 3.0, 4.0]})
    tree = VemoCorrelationDecisionTree(x, pd.DataFrame({"t": [0, 1, 0, 1]}), score_feature="s", bias_params=GENDER,
                                       categorical=["p"], threshold=-1.0)
    tree.build_decision_tree()
    assert len(tree.nodes) == 1 and math.isnan(tree.nodes[0].score) and tree.get_segments() == {}


@pytest.mark.parametrize("privileged, unprivileged, outcomes, expected", [
    ([True] * 4 + [False] * 5, [False] * 4 + [True] * 5, [1, 1, 1, 0, 1, 0, 0, 0, 0], 0.55),
    ([True] * 4, [False] * 4, [1, 0, 0, 0], 0.25),  # all privileged: their positive rate
    ([False] * 3, [False] * 3, [1, 1, 0], 0.0),  # neither group
])
def test_skew_of_rows(privileged, unprivileged, outcomes, expected):
    tree = VemoSkewDecisionTree(FRAME, FRAME[["z"]], score_feature="z", bias_params=GENDER, categorical=CATEGORICAL)
    assert tree.skew_calculation(y_mask=np.array(outcomes), mask_priv=np.array(privileged),
                                 mask_unpriv=np.array(unprivileged)) == pytest.approx(expected)


def trees_of_every_kind(**kwargs):
    y = pd.DataFrame({"t": [1, 0, 1, 0, 1, 0], "second": 5})
    common = dict(score_feature="s_cont", bias_params=GENDER, categorical=CATEGORICAL)
    common.update(kwargs)
    return [VemoProxyDecisionTree(FRAME, y, **common), VemoCorrelationDecisionTree(FRAME, y, **common),
            VemoSkewDecisionTree(FRAME, y, **common)]


@pytest.mark.parametrize("maximize, min_samples, num_lhs, num_rhs, left, right, expected", [
    (True, 5, 3, 10, 0.9, 0.2, 0.2),  # only the right side holds min_samples rows
    (True, 5, 10, 3, 0.1, 0.9, 0.1),
    (True, 5, 3, 4, 0.2, 0.6, 0.6),  # both too small: the larger
    (False, 2, 5, 5, 0.2, 0.6, 0.6),  # the larger whatever the direction
    (True, 2, 5, 5, 0.4, 0.4, 0.4),
    (True, 2, 5, 5, math.nan, 0.2, math.nan),
    (True, 2, 5, 5, 0.2, math.nan, 0.2),
])
def test_sides_combine_into_the_larger(maximize, min_samples, num_lhs, num_rhs, left, right, expected):
    for tree in trees_of_every_kind(maximize=maximize, min_samples=min_samples):
        result = tree._combine_sides("z", "<=", 2.0, num_lhs, num_rhs, left, right)
        assert result == expected or (math.isnan(expected) and math.isnan(result)), type(tree).__name__


def test_splits_need_two_rows_a_side_and_missing_split_values_sit_on_neither():
    x = FRAME.assign(z=[1.0, 2.0, np.nan, 4.0, 5.0, 6.0])
    y = pd.DataFrame({"t": [1, 0, 1, 0, 1, 0]})
    for tree in (VemoProxyDecisionTree(x, x[["p_cont"]], score_feature="s_cont",
                                       bias_params=BiasParams("p_cont", None, None, None, None), min_samples=1,
                                       categorical=CATEGORICAL),
                 VemoCorrelationDecisionTree(x, y, score_feature="s_cont", bias_params=GENDER, min_samples=1,
                                             categorical=CATEGORICAL),
                 VemoSkewDecisionTree(x, y, score_feature="s_cont", bias_params=GENDER, min_samples=1,
                                      categorical=CATEGORICAL)):
        node = root(tree)
        assert tree.score_split_continuous(node, 1.0, "z") is None
        lines = []
        tree._combine_sides = lambda *sides: lines.append(sides[3:5])
        tree.score_split_continuous(node, 2.0, "z")
        assert lines == [(2, 3)], type(tree).__name__


def test_columns_never_split_on():
    proxy, correlation, skew = trees_of_every_kind(split_on_features=["s_cont", "p", "z"])
    assert [proxy.is_split_feature(c) for c in ("s_cont", "p", "z", "s_bin")] == [False, False, True, False]
    assert [correlation.is_split_feature(c) for c in ("s_cont", "p", "z")] == [False, True, True]
    assert [skew.is_split_feature(c) for c in ("s_cont", "p", "z")] == [False, True, True]


def test_titles_and_debug_lines(caplog):
    proxy, correlation, skew = trees_of_every_kind()
    assert proxy.get_title() == "Proxy RCA Decision Tree p/s_cont"
    assert correlation.get_title() == "Correlation RCA Decision Tree s_cont"
    assert skew.get_title() == "Skew RCA Decision Tree s_cont"
    with caplog.at_level(logging.DEBUG, logger="VemoSkewDecisionTree"):
        skew.score_split_categorical(root(skew), "u", "s_bin")
    assert [r.getMessage() for r in caplog.records] == [
        "s_bin == u = 3 members ,                          not s_bin == u = 3 members",
        "Score for feature s_cont where s_bin == u is 1.0",
        "Score for feature s_cont where not (s_bin == u is 0.0",
    ]


def test_bias_params_are_required():
    with pytest.raises(ValueError, match="bias_params"):
        VemoSkewDecisionTree(FRAME, FRAME[["z"]], score_feature="z", bias_params=None)


def test_a_subclass_difference_changes_split_scores_only():
    class Constant(VemoCorrelationDecisionTree):
        def corr_diff_abs(self, x_mask, y_mask, mask_priv, mask_unpriv):
            return 7.0

    tree = Constant(FRAME, pd.DataFrame({"t": [1, 0, 1, 1, 0, 0]}), score_feature="s_cont", bias_params=GENDER,
                    categorical=CATEGORICAL)
    node = root(tree)
    assert tree.calculate_score(node) != 7.0
    tree.find_best_split(node)
    assert tree.score_split_continuous(node, 3.0, "z") == 7.0


# -- planted segments in the credit sample -----------------------------------------------------

CREDIT_CATEGORICAL = ["gender", "employment", "housing", "credit_history", "purpose"]
CREDIT_CONTINUOUS = ["age", "income", "loan_amount", "duration_months", "existing_loans"]


@pytest.fixture(scope="module")
def credit():
    return load_sample("credit").drop(columns=["prediction"])


@pytest.mark.parametrize("native", [True, False])
def test_planted_proxy_is_found(credit, native):
    rng = np.random.default_rng(5)
    x = credit.drop(columns=["target"]).copy()
    male = (x["gender"] == "male").to_numpy(dtype=float)
    rent = (x["housing"] == "rent").to_numpy()
    # among renters the new column gives the gender away; elsewhere it is noise
    x["signal"] = np.where(rent, male + rng.normal(0, 0.2, len(x)), rng.normal(0.5, 0.5, len(x)))
    tree = VemoProxyDecisionTree(x, pd.DataFrame({"male": male}), score_feature="signal",
                                 bias_params=BiasParams("gender", "male", "female", None, None),
                                 categorical=CREDIT_CATEGORICAL, continuous=CREDIT_CONTINUOUS + ["signal"],
                                 threshold=0.8, min_samples=100, max_depth=1)
    tree.use_native_splits = native
    tree.build_decision_tree()
    assert list(tree.get_segments()) == ['`housing`  == "rent"']


@pytest.mark.parametrize("native", [True, False])
def test_planted_skew_is_found(credit, native):
    y = credit[["target"]].copy()
    car = (credit["purpose"] == "car").to_numpy()
    # a car loan goes to every man and to no woman
    y.loc[car, "target"] = (credit.loc[car, "gender"] == "male").astype(int)
    tree = VemoSkewDecisionTree(credit.drop(columns=["target"]), y, score_feature="age",
                                bias_params=BiasParams("gender", "male", "female", 1, 0),
                                categorical=CREDIT_CATEGORICAL, continuous=CREDIT_CONTINUOUS, threshold=0.5,
                                min_samples=100, max_depth=1)
    tree.use_native_splits = native
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert list(segments) == ['`purpose`  == "car"'] and segments['`purpose`  == "car"'].score == 1.0


@pytest.mark.parametrize("kind", [VemoProxyDecisionTree, VemoCorrelationDecisionTree])
def test_a_nan_split_score_never_blocks_a_later_candidate(kind):
    def small_samples_undefined(a, b):
        return Measure("m", math.nan if len(a) < 3 else float(np.mean(np.asarray(b, dtype=float))))

    x = pd.DataFrame({"s": [0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5], "p": ["m", "f"] * 4,
                      "c": ["a", "a", "b", "b", "b", "b", "b", "b"]})
    tree = kind(x, pd.DataFrame({"t": [0, 1, 0, 1, 1, 0, 1, 1]}), score_feature="s",
                bias_params=BiasParams("p", "m", "f", 1, 0), categorical=["c", "p"], continuous=["s"],
                binary_cont_measure=small_samples_undefined, split_on_features=["c"])
    node = root(tree)
    node.score = tree.calculate_score(node)
    # "a" leaves an undefined left side (NaN), "b" a defined one
    assert math.isnan(tree.score_split_categorical(node, "a", "c"))
    column, value, score = tree.find_best_split(node)
    assert (column, value) == ("c", "b") and not math.isnan(score)
