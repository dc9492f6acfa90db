"""Issue-tree split kernels against plain NumPy references, and the trees' two split paths."""
import re

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel import _native
from vemo_ostrel.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
    VemoBaseDecisionTree,
)
from vemo_ostrel.core.measures import cramersv, pearsons, rankbiserial

NO_I = np.zeros(0, dtype=np.int64)
NO_F = np.zeros(0)


def _split_column(rng, n, kind):
    if kind == "ties":
        values = rng.integers(0, 4, n).astype(float)
    else:
        values = rng.normal(size=n)
    values[rng.random(n) < 0.1] = np.nan
    if n and kind == "inf":
        values[0], values[-1] = np.inf, -np.inf
    return values


def _cuts(values):
    present = values[~np.isnan(values)]
    cuts = list(np.unique(present)[:6]) + [np.nan, -np.inf]
    return np.array(cuts, dtype=float)


def _skew(sel, group, positive):
    def rate(g):
        volume = (sel & (group == g)).sum()
        return (sel & (group == g) & positive).sum() / volume if volume > 0 else 0.0
    return abs(rate(2) - rate(1))


CASES = [(n, kind, seed) for n, kind in [(0, "normal"), (1, "normal"), (2, "ties"), (40, "ties"), (300, "normal"),
                                          (300, "inf")] for seed in (0, 1)]


@pytest.mark.parametrize("n, kind, seed", CASES)
def test_skew_sides_match_reference(n, kind, seed):
    rng = np.random.default_rng(seed)
    split = _split_column(rng, n, kind)
    group = rng.integers(0, 3, n).astype(np.int8)
    positive = rng.integers(0, 2, n).astype(np.uint8)
    cuts = _cuts(split)
    got = _native.issue_skew_sides(split, cuts, group, positive).reshape(-1, 2)
    with np.errstate(invalid="ignore"):
        for k, cut in enumerate(cuts):
            left, right = split <= cut, split > cut
            assert got[k].tolist() == [_skew(left, group, positive.astype(bool)),
                                       _skew(right, group, positive.astype(bool))]


def _pair(rng, n, kind):
    cats = rng.integers(-1, 3, n)  # -1: missing
    numbers = rng.integers(0, 5, n).astype(float) if kind == "ties" else rng.normal(size=n)
    labels = rng.integers(0, 2, n)
    return cats, numbers, labels


MEASURES = [(pearsons, 0), (cramersv, 1), (rankbiserial, 2)]


@pytest.mark.parametrize("measure, kind_code", MEASURES)
@pytest.mark.parametrize("n, kind, seed", CASES)
@pytest.mark.parametrize("grouped", [False, True])
def test_measure_sides_match_the_measure(measure, kind_code, n, kind, seed, grouped):
    rng = np.random.default_rng(seed + 10)
    split = _split_column(rng, n, kind)
    cats, numbers, labels = _pair(rng, n, kind)
    group = rng.integers(0, 3, n).astype(np.int8) if grouped else np.zeros(0, dtype=np.int8)
    cats_obj = np.array([None if c < 0 else f"c{c}" for c in cats], dtype=object)
    if kind_code == 0:
        a_ref, b_ref = labels.astype(float), numbers
        args = (NO_I, 0, np.ascontiguousarray(a_ref), NO_I, 0, np.ascontiguousarray(b_ref))
    elif kind_code == 1:
        a_ref, b_ref = cats_obj, labels
        args = (np.ascontiguousarray(cats, dtype=np.int64), 3, NO_F, np.ascontiguousarray(labels, dtype=np.int64), 2,
                NO_F)
    else:
        a_ref, b_ref = cats_obj, numbers
        args = (np.ascontiguousarray(cats, dtype=np.int64), 3, NO_F, NO_I, 0, np.ascontiguousarray(numbers))
    cuts = _cuts(split)
    counts, values, overflow = _native.issue_measure_sides(split, cuts, kind_code, *args, group)
    counts, values = counts.reshape(-1, 2), values.reshape(-1, 2, 2)
    assert not overflow
    with np.errstate(invalid="ignore", divide="ignore"):
        for k, cut in enumerate(cuts):
            for s, side in enumerate((split <= cut, split > cut)):
                assert counts[k, s] == side.sum()
                subsets = [side & (group == 1), side & (group == 2)] if len(group) else [side]
                for g, rows in enumerate(subsets):
                    expected = measure(list(a_ref[rows]), list(b_ref[rows])).value
                    got = values[k, s, g]
                    assert (np.isnan(got) and np.isnan(expected)) or got == pytest.approx(expected, rel=1e-12,
                                                                                          abs=1e-12)


def _frame(seed, n=400):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "p": rng.integers(0, 2, n),
        "t": rng.integers(0, 3, n).astype(float),   # ties
        "f": rng.normal(size=n),
        "c": rng.choice(["a", "b", "c", None], n),
        "g": rng.integers(0, 4, n),
        "h": rng.integers(0, 5, n) * 1.5,
    })
    x.loc[rng.random(n) < 0.05, "f"] = np.nan
    y = rng.integers(0, 2, n)
    return x, y


TREES = [
    (ProxyIssueDecisionTree, {"score_feature": "h"}, "p"),
    (ProxyIssueDecisionTree, {"score_feature": "c"}, "p"),
    (ProxyIssueDecisionTree, {"score_feature": "h", "continuous": ["f", "t", "h"], "categorical": ["c", "p"]}, "g"),
    (CorrelationIssueDecisionTree, {"score_feature": "h"}, "y"),
    (CorrelationIssueDecisionTree, {"score_feature": "c"}, "y"),
    (CorrelationIssueDecisionTree, {"score_feature": "h", "target_continuous": True}, "y"),
    (SkewIssueDecisionTree, {}, "y"),
]


@pytest.mark.parametrize("tree_cls, options, target", TREES)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_split_search_paths_agree(tree_cls, options, target, seed, monkeypatch):
    x, y = _frame(seed)
    labels = x[target].to_numpy() if target != "y" else y
    options = {"categorical": ["c", "g", "p"], "continuous": ["f", "t", "h"], "protected": "p", "privileged": 1,
               "unprivileged": 0, **options}
    results = {}
    for native in (True, False):
        monkeypatch.setattr(VemoBaseDecisionTree, "native_splits", native)
        tree = tree_cls(x, labels, min_samples=5, build=False, threshold=2.0, **options)
        nodes = [tree] + [tree_cls(x, labels, mask=(x["g"] == g).to_numpy(), min_samples=5, build=False,
                                   threshold=2.0, **options) for g in range(2)]
        results[native] = [node.find_best_split() for node in nodes]
    for fast, slow in zip(results[True], results[False]):
        assert fast[1:] == slow[1:]
        assert fast[0] == pytest.approx(slow[0], rel=1e-12, abs=1e-12)


def test_skew_debug_lines_and_custom_measures_keep_the_python_behaviour(caplog, monkeypatch):
    import logging

    x, y = _frame(5, n=120)
    options = {"categorical": ["c", "g", "p"], "continuous": ["f", "t"], "protected": "p", "privileged": 1,
               "unprivileged": 0}
    for tree_cls, labels, extra, marker in [
        (SkewIssueDecisionTree, y, {}, "Scoring for split at feature c at value None"),
        (ProxyIssueDecisionTree, x["p"].to_numpy(), {"score_feature": "h"}, "LHS Split count = "),
    ]:
        lines = {}
        for native in (True, False):
            monkeypatch.setattr(VemoBaseDecisionTree, "native_splits", native)
            caplog.clear()
            with caplog.at_level(logging.DEBUG):
                tree_cls(x, labels, build=False, threshold=2.0, min_samples=5, **extra, **options).find_best_split()
            # the compiled measures agree with NumPy's within 1e-12, not always to the last digit
            lines[native] = [re.sub(r"\d+\.\d+(e-?\d+)?", lambda m: f"{float(m.group()):.10g}", r.getMessage())
                             for r in caplog.records]
        assert any(line.startswith(marker) for line in lines[False])
        assert lines[True] == lines[False]

    # a measure of the caller's own is always called, candidate by candidate
    calls = []

    def own(a, b):
        calls.append(len(a))
        return pearsons(a, b)

    monkeypatch.setattr(VemoBaseDecisionTree, "native_splits", True)
    ProxyIssueDecisionTree(x, x["p"].to_numpy(), build=False, score_feature="h", threshold=2.0, min_samples=5,
                           cont_cont_measure=own, **options).find_best_split()
    assert len(calls) > 10
