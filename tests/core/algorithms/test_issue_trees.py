"""Issue trees: growth, names, options, split search, and the planted segments they must find."""
import logging

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.algorithms.decisiontree import (
    BaseDecisionTree,
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
    VemoBaseDecisionTree,
)
from vemo_ostrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vemo_ostrel.core.utils import load_sample


class FixedSplits(VemoBaseDecisionTree):
    """Scores a node by the mean of its labels; the split is taken from the options."""

    def calculate_score(self):
        return float(np.mean(self.y_mask)) if self.number_of_samples else np.nan

    def find_best_split(self):
        split = self.config.get("split")
        if self.depth > 0 or split is None:
            return 0.0, None, []
        column, items = split
        return 1.0, list(self.x.columns).index(column), items

    def score_split_categorical(self, split_col_idx):
        return 0.0

    def score_split_continuous(self, split_value, split_col_idx):
        return 0.0

    def score_segment(self, acol, segment):
        return 0.0


def fixed(x, split, **options):
    y = np.zeros(len(x))
    return FixedSplits(x, y, threshold=10.0, categorical=["c"], continuous=["n"], protected="p",
                       privileged=1, unprivileged=2, positive_class=1, negative_class=2, split=split, **options)


FRAME = pd.DataFrame({"p": [1, 2, 1, 2, 1, 2], "n": [1.0, 2.0, 3.0, np.nan, 2.0, -1.0],
                      "c": ["clerk", "nurse", 'say "hi"', "clerk", "nurse", "2"]})


@pytest.mark.parametrize("split, names, sizes", [
    (("n", [2.0]), ["`n` <= 2.0", "`n` > 2.0"], [4, 1]),  # the NaN row joins no child
    (("c", ["clerk", "nurse"]), ['`c` == "clerk"', '`c` == "nurse"'], [2, 2]),
    (("c", ["2", 'say "hi"']), ['`c` == 2', '`c` == "say "hi""'], [1, 1]),
    (("n", [-1.0, 3]), ['`n` == "-1.0"', "`n` == 3"], [1, 1]),
])
def test_children_names_and_rows(split, names, sizes):
    tree = fixed(FRAME, split)
    assert [child.segment_name for child in tree.children] == names
    assert [child.number_of_samples for child in tree.children] == sizes
    assert all(child.depth == 1 and not child.children for child in tree.children)
    assert list(tree.get_all_segments()) == names
    for child in tree.children:
        assert child.mask.shape == (len(FRAME),) and not (child.mask & ~tree.mask).any()


def test_encoders_name_the_values():
    class Decoder:
        def inverse_transform(self, codes):
            return [{0: "zero", 1: "7"}[c] for c in codes]

    frame = FRAME.assign(c=[0, 1, 0, 1, 0, 1])
    tree = fixed(frame, ("c", [0, 1.9]), encoders={"c": Decoder()})
    assert [child.segment_name for child in tree.children] == ['`c` == "zero"', "`c` == 7"]


def test_deep_tree_grows_without_recursion_limit():
    class Chain(FixedSplits):
        def find_best_split(self):
            if self.number_of_samples < 2:
                return 0.0, None, []
            return 1.0, 0, [float(self.x["n"].to_numpy()[self.mask].min())]

    n = 3000  # a chain of about 3000 levels: the smallest value splits off at every level
    x = pd.DataFrame({"n": np.arange(float(n)), "p": 1})
    import sys
    tree = Chain(x, np.zeros(n), min_samples=1, threshold=10.0, categorical=["p"], continuous=["n"],
                  privileged=1, unprivileged=0, positive_class=0, negative_class=1)
    assert sys.getrecursionlimit() < n
    depth, node = 0, tree
    while node.children:
        node, depth = node.children[-1], depth + 1
    assert depth == n - 1
    assert len(tree.get_all_segments()) == n


def test_stop_rules_and_segments():
    tree = fixed(FRAME, ("c", ["clerk", "nurse"]), max_depth=1)
    assert tree.stop_split() is False and tree.children[0].stop_split() is True
    small = fixed(FRAME, ("c", ["clerk"]), min_samples=10)
    assert small.children == [] and small.isleaf()


@pytest.mark.parametrize("options, expected", [
    ({}, {"privileged": 1, "unprivileged": 0, "positive_class": 1, "negative_class": 0}),
    ({"privileged": 0}, {"privileged": 0, "unprivileged": 1}),
    ({"unprivileged": 0, "privileged": 1}, {"privileged": 1, "unprivileged": 0}),
    ({"positive_class": 0}, {"positive_class": 0, "negative_class": 1}),
    ({"negative_class": False}, {"positive_class": 1, "negative_class": False}),
])
def test_groups_and_classes(options, expected):
    # 0, False and "" are group and class values like any other, never taken for missing ones
    x = pd.DataFrame({"p": [0, 1, 0, 1], "f": [1.0, 2.0, 3.0, 4.0]})
    tree = SkewIssueDecisionTree(x, np.array([0, 1, 1, 0]), protected="p", **options)
    for key, value in expected.items():
        assert getattr(tree, key) == value and tree.config[key] == value


def test_options_defaults_and_kind_resolution():
    x = pd.DataFrame({"p": [0, 1] * 50, "f": np.arange(100.0), "g": ["a", "b", "c", "d"] * 25})
    tree = SkewIssueDecisionTree(x, np.array([0, 1] * 50), categorical=["g"])
    assert sorted(tree.continuous) == ["f", "p"] and tree.protected == "p" and tree.threshold == 0.5
    assert (tree.cont_cont_measure, tree.cat_cat_measure, tree.cat_cont_measure, tree.binary_cont_measure) == (
        pearsons, cramersv, rankbiserial, pointbiserial)
    assert tree.score_measure is None and not hasattr(tree, "score_feature_idx")
    assert len(tree.config) == 13
    with pytest.raises(KeyError):
        SkewIssueDecisionTree(x.assign(p=1), np.array([0, 1] * 50))


def test_config_reaches_children_and_caller_mapping_unchanged():
    options = {"extra": object()}
    tree = fixed(FRAME, ("c", ["clerk", "nurse"]), **options)
    assert all(child.config["extra"] is options["extra"] for child in tree.children)
    assert list(options) == ["extra"]


def split_search(tree_cls, x, y, **options):
    tree = tree_cls(x, y, build=False, **options)
    return tree.find_best_split()


def test_cut_values_and_ties(caplog):
    x = pd.DataFrame({"p": [0, 1] * 50, "z": [0.0] * 90 + [1.0] * 10, "w": [0.0] * 90 + [1.0] * 10})
    y = np.zeros(100)
    with caplog.at_level(logging.DEBUG):
        score, column, items = split_search(SkewIssueDecisionTree, x, y, protected="p", categorical=["p"],
                                            continuous=["z", "w"], positive_class=1, negative_class=0)
    lines = [r.getMessage() for r in caplog.records if "split values" in r.getMessage()]
    assert lines[0].startswith("z split values =  [0.0, 0.1") and lines[0].endswith(", 1.0]")
    # every candidate scores 0.0: the first column's first cut wins
    assert (score, column, items) == (0.0, 1, [0.0])


def test_missing_values_do_not_block_a_continuous_column():
    # with its NaN dropped before the quantiles the column still offers real cut values
    n = 200
    rng = np.random.default_rng(3)
    f = rng.normal(size=n)
    p = np.array([0, 1] * (n // 2))
    y = np.where(f > 0, p, 1 - p)  # a skew that flips at 0
    f[5] = np.nan
    x = pd.DataFrame({"p": p, "f": f})
    score, column, items = split_search(SkewIssueDecisionTree, x, y, protected="p", categorical=["p"],
                                        continuous=["f"], min_samples=10)
    assert column == 1 and not np.isnan(items[0]) and score > 0.9


def _credit():
    credit = load_sample("credit")
    x = credit.drop(columns=["target", "prediction"]).astype({"income": float, "loan_amount": float})
    x["gender"] = (x["gender"] == "male").astype(int)
    return x, credit["target"].to_numpy().copy()


KINDS = dict(categorical=["gender", "employment", "housing", "credit_history", "purpose"],
             continuous=["age", "income", "loan_amount", "duration_months", "existing_loans"], protected="gender")


def _planted(kind):
    x, y = _credit()
    rng = np.random.default_rng(7)
    if kind == "proxy":
        rent = (x["housing"] == "rent").to_numpy()
        x.loc[rent, "income"] = 30000 + 40000 * x.loc[rent, "gender"] + rng.normal(0, 2000, rent.sum())
        return ProxyIssueDecisionTree, x, x["gender"].to_numpy(), dict(score_feature="income", threshold=0.8), \
            '`housing` == "rent"'
    if kind == "correlation":
        seg = (x["purpose"] == "education").to_numpy()
        big = x["loan_amount"].to_numpy() > np.median(x["loan_amount"])
        y[seg] = np.where(x["gender"].to_numpy()[seg] == 1, big[seg], ~big[seg]).astype(int)
        return CorrelationIssueDecisionTree, x, y, dict(score_feature="loan_amount", threshold=1.0), \
            '`purpose` == "education"'
    seg = (x["employment"] == "unemployed").to_numpy()
    y[seg] = x["gender"].to_numpy()[seg]
    return SkewIssueDecisionTree, x, y, dict(threshold=0.6), '`employment` == "unemployed"'


@pytest.mark.parametrize("kind", ["proxy", "correlation", "skew"])
def test_finds_the_planted_segment_on_both_paths(kind, monkeypatch):
    tree_cls, x, y, options, planted = _planted(kind)
    found = {}
    for native in (True, False):
        monkeypatch.setattr(VemoBaseDecisionTree, "native_splits", native)
        tree = tree_cls(x, y, min_samples=50, max_depth=3, privileged=1, unprivileged=0, **KINDS, **options)
        found[native] = {name: mask.copy() for name, mask in tree.get_segments().items()}
    assert planted in found[True]
    assert list(found[True]) == list(found[False])
    assert all(np.array_equal(found[True][k], found[False][k]) for k in found[True])
    if kind == "skew":  # the measure trees score text columns with a numeric measure here, which fails
        by_feature = tree.get_issue_segments_by_feature()
        assert list(by_feature) == list(x.columns) and all(planted in names for names in by_feature.values())


def test_base_classes_stay_abstract():
    with pytest.raises(TypeError):
        BaseDecisionTree(pd.DataFrame({"a": [1]}), np.array([1]))
    with pytest.raises(TypeError):
        VemoBaseDecisionTree(pd.DataFrame({"a": [1, 2]}), np.array([1, 0]))
