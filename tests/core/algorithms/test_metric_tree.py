import logging

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.algorithms import VemoMetricDecisionTreePandas
from vemo_ostrel.core.algorithms.abstract_decision_tree import TreeNode
from vemo_ostrel.core.utils import load_sample

NAN = float("nan")
X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "b": [1, 1, 2, 2, 3, 3]})
Y = pd.DataFrame({"label": [1, 0, 1, 0, 1, 0], "other": [0, 0, 0, 0, 0, 0]})
PRED = np.array([1, 1, 1, 0, 0, 0])


class Recorder:
    """A model and a metric that note how they are called."""

    def __init__(self):
        self.calls = []

    def predict(self, values):
        self.calls.append(values)
        return np.zeros(len(values), dtype=int)

    def metric(self, **kwargs):
        self.calls.append(kwargs)
        return type("Record", (), {"value": float(np.mean(kwargs["label"]))})()


def test_predictions_come_from_the_caller_or_once_from_the_model():
    with pytest.raises(ValueError, match="No model or model predictions provided in the config."):
        VemoMetricDecisionTreePandas(X, Y)
    model = Recorder()
    VemoMetricDecisionTreePandas(X, Y, model=model, predictions=PRED)
    assert model.calls == []
    tree = VemoMetricDecisionTreePandas(X, Y, model=model)
    assert len(model.calls) == 1 and np.array_equal(model.calls[0], X.to_numpy())
    assert list(tree.predictions) == [0] * 6
    assert tree.get_title() == "accuracy metric RCA Decision Tree"


def test_list_predictions_are_scored():
    tree = VemoMetricDecisionTreePandas(X, Y, predictions=list(PRED))
    assert tree.calculate_score(TreeNode(x_mask=np.ones(6, dtype=bool))) == pytest.approx(4 / 6)


@pytest.mark.parametrize("settings", [
    {"predictions": PRED[:5]},
    {"predictions": np.ones((6, 2))},
    {"predictions": PRED, "protected": ["a"] * 7},
    {"predictions": PRED, "y": Y.iloc[:4]},  # a shorter target: rows misaligned, or a broadcast error
    {"predictions": PRED, "y": pd.concat([Y, Y])},
])
def test_inputs_of_another_length_are_refused(settings):
    settings = {"y": Y, **settings}
    with pytest.raises(ValueError, match="one value per row of x"):
        VemoMetricDecisionTreePandas(X, **settings)


def test_segment_inputs_reach_the_metric():
    recorder = Recorder()
    tree = VemoMetricDecisionTreePandas(X, Y, metric=recorder.metric, predictions=PRED, privileged=[1], color="red")
    node = TreeNode(x_mask=np.ones(6, dtype=bool))
    assert tree.calculate_score(node) == pytest.approx(0.5)
    assert list(recorder.calls[-1]) == ["data", "pred", "label", "privileged"]
    protected = VemoMetricDecisionTreePandas(X, Y, metric=recorder.metric, predictions=PRED, protected=list("ababab"))
    protected._score_masked_segment(node, np.array([True, True, False, False, False, False]))
    kwargs = recorder.calls[-1]
    assert list(kwargs) == ["data", "pred", "label", "protected"] and list(kwargs["protected"]) == ["a", "b"]
    assert kwargs["data"].shape == (2, 2) and list(kwargs["label"]) == [1, 0]


def test_metric_difference_between_groups():
    tree = VemoMetricDecisionTreePandas(X, Y, predictions=PRED, protected=list("ppppuu"), use_metric_diff=True,
                                        privileged=["p"], unprivileged=["u"])
    # privileged accuracy 3/4, unprivileged 1/2
    assert tree.calculate_score(TreeNode(x_mask=np.ones(6, dtype=bool))) == pytest.approx(0.25)


@pytest.mark.parametrize("maximize, num_lhs, num_rhs, left, right, expected", [
    (True, 3, 10, 0.9, 0.1, 0.1),
    (True, 10, 3, 0.1, 0.9, 0.1),
    (True, 3, 10, 0.9, None, None),
    (True, 3, 4, 0.2, 0.7, 0.7),
    (False, 3, 4, 0.2, 0.7, 0.2),
    (True, 5, 10, 0.2, 0.7, 0.7),
    (True, 5, 10, 0.4, 0.4, 0.4),
    (True, 5, 10, None, 0.3, 0.3),
    (True, 5, 10, 0.3, None, 0.3),
    (True, 5, 10, None, None, None),
    # a NaN side never stands in for a side with a number
    (True, 5, 10, NAN, 0.3, 0.3),
    (False, 5, 10, NAN, 0.3, 0.3),
    (True, 5, 10, 0.3, NAN, 0.3),
])
def test_sides_combine_into_the_split_score(maximize, num_lhs, num_rhs, left, right, expected):
    tree = VemoMetricDecisionTreePandas(X, Y, predictions=PRED, maximize=maximize, min_samples=5)
    assert tree._combine_sides("a", "<=", 1, num_lhs, num_rhs, left, right) == expected


def test_small_sides_score_none_whatever_min_samples():
    tree = VemoMetricDecisionTreePandas(X, Y, predictions=PRED, min_samples=0)
    node = TreeNode(x_mask=np.ones(6, dtype=bool))
    assert tree.score_split_continuous(node, 1.0, "a") is None
    assert tree.score_split_continuous(node, 2.0, "a") is not None


def test_side_scores_and_children_hold_the_same_rows():
    x = pd.DataFrame({"a": [1.0, 2.0, NAN, 4.0, 5.0, 6.0, NAN, 8.0]})
    y = pd.DataFrame({"label": [1] * 8})
    recorder = Recorder()
    tree = VemoMetricDecisionTreePandas(x, y, metric=recorder.metric, predictions=np.ones(8), continuous=["a"],
                                        categorical=["zz"])
    node = TreeNode(x_mask=np.ones(8, dtype=bool))
    tree.score_split_continuous(node, 2.0, "a")
    right = tree.create_split_node(anode=node, splitfunc=lambda v, s: v > s, split_value=2.0, split_symbol=">",
                                   column_name="a")
    assert len(recorder.calls[-1]["label"]) == right.number_of_samples == 4


def test_debug_lines_of_a_split(caplog):
    tree = VemoMetricDecisionTreePandas(X, Y, predictions=PRED, continuous=["a"], categorical=["b"])
    with caplog.at_level(logging.DEBUG, logger="VemoMetricDecisionTree"):
        tree.score_split_categorical(TreeNode(x_mask=np.ones(6, dtype=bool)), 1, "b")
    assert [r.getMessage() for r in caplog.records] == [
        "b == 1 = 2 members not b == 1 = 4 members",
        "Score where b == 1 is 0.5",
        "Score where not (b == 1 is 0.75",
    ]


@pytest.mark.parametrize("native", [True, False])
def test_finds_the_segment_a_model_gets_wrong(native):
    credit = load_sample("credit")
    x, y = credit.drop(columns=["target", "prediction"]), credit[["target"]]
    label = y["target"].to_numpy()
    predictions = label.copy()
    noise = np.random.default_rng(0).random(len(label)) < 0.1
    predictions[noise] = 1 - predictions[noise]
    planted = ((x["employment"] == "unemployed") & (x["housing"] == "rent")).to_numpy()
    predictions[planted] = 1 - label[planted]
    tree = VemoMetricDecisionTreePandas(x, y, predictions=predictions, maximize=False, threshold=0.2, min_samples=20)
    tree.use_native_splits = native
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert list(segments) == ['`employment`  == "unemployed" and `housing`  == "rent"']
    found = segments['`employment`  == "unemployed" and `housing`  == "rent"']
    assert np.array_equal(found.business_rule_or_mask, planted) and found.score == 0.0


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("roles", [{}, {"continuous": ["num", "flag"]}, {"categorical": ["flag"]}],
                         ids=["guessed", "a number", "a category"])
@pytest.mark.parametrize("flags", [
    lambda flag: flag,
    lambda flag: pd.array(flag, dtype="boolean"),
    lambda flag: pd.Series(flag, dtype=object).where(np.arange(len(flag)) % 50 != 0, None),
], ids=["bool", "nullable boolean", "bool with gaps"])
def test_a_boolean_feature_splits_by_a_rule_that_selects_its_rows(flags, roles, native):
    rng = np.random.default_rng(4)
    flag = rng.random(300) < 0.5
    x = pd.DataFrame({"num": rng.normal(size=300), "flag": flags(flag)})
    y = pd.DataFrame({"target": rng.integers(0, 2, 300)})
    label = y["target"].to_numpy()
    predictions = np.where(flag, 1 - label, label)  # wrong wherever the flag is set
    tree = VemoMetricDecisionTreePandas(x, y, predictions=predictions, maximize=False, threshold=0.2, min_samples=20,
                                        **roles)
    tree.use_native_splits = native
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert len(segments) == 1
    (rule, found), = segments.items()
    assert "`flag`" in rule and found.score < 0.2, rule
    # the rule, run as a query, selects the rows of the segment
    selected = x.astype({"flag": "boolean"}).query(rule).index
    np.testing.assert_array_equal(np.flatnonzero(found.business_rule_or_mask), selected)
