"""Split planning from columns sorted and coded once per table, against the plain per-node path."""
import logging

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel import _native
from vemo_ostrel.core.algorithms import VemoDriftDecisionTreePandas, VemoMetricDecisionTreePandas
from vemo_ostrel.core.algorithms.abstract_decision_tree import (
    BaseDecisionTree,
    ColumnOrders,
    category_candidates,
    quantile_levels,
    sorted_quantiles,
)
from vemo_ostrel.core.measures.drift_measures import psi
from vemo_ostrel.core.metrics.accuracy import accuracy


def _column(kind, rng, n):
    if kind == "normal with nan":
        values = rng.normal(size=n)
        values[rng.random(n) < 0.2] = np.nan
        return values
    if kind == "few integers":
        return rng.integers(-3, 3, n)
    if kind == "infinities and ties":
        return rng.choice([np.nan, np.inf, -np.inf, 0.0, 1.5, -2.0, 1e300], n)
    if kind == "large unsigned":
        return rng.integers(0, 2**62, n).astype(np.uint64)
    if kind == "float32":
        return rng.normal(size=n).astype(np.float32)
    raise AssertionError(kind)


KINDS = ["normal with nan", "few integers", "infinities and ties", "large unsigned", "float32"]


@pytest.mark.parametrize("kind", KINDS)
def test_node_quantiles_are_numpys_bit_for_bit(kind):
    rng = np.random.default_rng(len(kind))
    for trial in range(300):
        n = int(rng.integers(1, 300))
        values = _column(kind, rng, n)
        member = rng.random(n) < rng.uniform(0.05, 1.0)
        present = values[member]
        if present.dtype.kind == "f":
            present = present[~np.isnan(present)]
        levels = quantile_levels(int(rng.integers(1, 40)), max(1, int(member.sum())))[1]
        if not levels:
            continue
        order = ColumnOrders().rows("c", values)
        count, lower, upper, lowest, highest = _native.node_ranked_rows([order], member.view(np.uint8),
                                                                        np.asarray(levels))[0]
        assert count == len(present)
        if count == 0:
            assert lowest == highest == -1
            continue
        assert (values[lowest], values[highest]) == (present.min(), present.max())
        with np.errstate(invalid="ignore"):
            expected = np.quantile(present, levels)
        got = sorted_quantiles(values[lower], values[upper], count, levels)
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)  # NaN where numpy gives NaN, exact elsewhere


def test_ranked_rows_refuses_rows_outside_the_table():
    with pytest.raises(ValueError):
        _native.node_ranked_rows([np.array([0, 5], dtype=np.int64)], np.ones(3, dtype=np.uint8), np.array([0.5]))


def test_orders_and_codes_are_computed_once_per_key():
    orders = ColumnOrders()
    values = np.array([3.0, np.nan, 1.0, 1.0, 2.0])
    first = orders.rows("a", values)
    assert list(first) == [2, 3, 4, 0] and orders.rows("a", values) is first
    uniques, inverse = orders.codes("a", values)
    assert list(uniques[:3]) == [1.0, 2.0, 3.0] and np.isnan(uniques[3]) and list(inverse) == [2, 3, 0, 0, 1]
    assert orders.codes("a", values)[0] is uniques


def _frames(rows, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "x": rng.normal(size=rows), "n": _column("normal with nan", rng, rows),
        "i": rng.integers(0, 50, rows), "inf": _column("infinities and ties", rng, rows),
        "cat": rng.integers(0, 4, rows), "fcat": rng.choice([0.5, 1.5, np.nan], rows),
        "txt": rng.choice(["p", "q", "r"], rows).astype(object),
    })
    frame.loc[frame["x"] > 1.0, "x"] += 2.0
    return frame


@pytest.fixture
def plain_planning(monkeypatch):
    """The per-node path: quantiles by numpy.quantile, categories by numpy.unique, codes per node."""
    def use():
        monkeypatch.setattr(BaseDecisionTree, "_ranked_thresholds", lambda self, *args: None)
        monkeypatch.setattr(BaseDecisionTree, "_node_categories",
                            lambda self, anode, column, values: category_candidates(values))
        monkeypatch.setattr(ColumnOrders, "codes", _codes_of_node)
    return use


def _codes_of_node(self, key, values):
    # coding the column afresh at every call gives the same codes, without anything shared
    uniques, inverse = np.unique(values, return_inverse=True)
    return uniques, inverse.reshape(-1)


def _grow(make, caplog):
    caplog.clear()
    # three different trees on the same frames share one set of orders
    trees = [make(orders, i) for i, orders in enumerate([ColumnOrders()] * 3)]
    with caplog.at_level(logging.DEBUG):
        for tree in trees:
            tree.build_decision_tree()
    lines = [(r.name, r.getMessage()) for r in caplog.records]
    return [(t.get_all_segments(include_segments_below_min=True), t.get_segments()) for t in trees], lines


def _summaries(grown):
    return [[{k: (v.number_of_samples, v.score) for k, v in segments.items()} for segments in pair]
            for pair in grown]


@pytest.mark.parametrize("tree", ["drift", "metric"])
def test_trees_sharing_orders_grow_as_the_per_node_path(tree, caplog, plain_planning):
    base, comparison = _frames(3000, 1), _frames(2500, 2)
    categorical = ["cat", "fcat", "txt"]
    continuous = ["x", "n", "i", "inf"]

    def make(orders, i):
        score, maximize = ["x", "n", "i"][i], i != 1
        if tree == "drift":
            made = VemoDriftDecisionTreePandas(x=base, y=comparison, score_feature=score, measure=psi,
                                              threshold=0.05 if maximize else 0.0, min_samples=60, max_depth=3,
                                              maximize=maximize, continuous=continuous, categorical=categorical)
        else:
            target = pd.DataFrame({"t": (base["x"] > 0).astype(int)})
            predictions = np.where(base["cat"] == 1, 1 - target["t"], target["t"])
            made = VemoMetricDecisionTreePandas(x=base, y=target, predictions=predictions, metric=accuracy,
                                                threshold=[0.5, 0.6, 0.55][i], min_samples=60, max_depth=3, maximize=False,
                                                continuous=continuous, categorical=categorical)
        made.column_orders = orders
        return made

    shared, shared_lines = _grow(make, caplog)
    plain_planning()
    plain, plain_lines = _grow(make, caplog)
    assert _summaries(shared) == _summaries(plain)
    assert shared_lines == plain_lines
    assert any(len(all_segments) > 3 for all_segments, _ in shared)


def _psi_inputs(rng, n_x, n_y):
    # few distinct scores: ties decide the order of equal values
    base, comparison = rng.integers(0, 30, n_x).astype(float), rng.integers(5, 40, n_y).astype(float)
    split_x, split_y = rng.normal(size=n_x), rng.normal(size=n_y)
    thresholds = np.unique(np.quantile(split_x, np.linspace(0.1, 0.9, 9)))
    empty_i = np.empty(0, dtype=np.int64)
    return base, comparison, ([split_x], [empty_i], [split_y], [empty_i], [thresholds], [len(thresholds)])


@pytest.mark.parametrize("share", [1.0, 0.5, 0.1, 0.01])
def test_psi_kernel_reading_the_table_order_gives_the_same_scores(share):
    rng = np.random.default_rng(int(share * 100))
    base, comparison, columns = _psi_inputs(rng, 4000, 3000)
    x_rows = np.flatnonzero(rng.random(len(base)) < share).astype(np.int64)
    y_rows = np.flatnonzero(rng.random(len(comparison)) < share).astype(np.int64)
    plain = _native.psi_split_scores(base, x_rows, comparison, y_rows, *columns, 0, np.empty(0))
    ordered = _native.psi_split_scores(base, x_rows, comparison, y_rows, *columns, 0, np.empty(0),
                                       base_order=np.argsort(base, kind="stable"),
                                       comparison_order=np.argsort(comparison, kind="stable"))
    for got, expected in zip(ordered, plain):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("order", [
    lambda v: np.argsort(v, kind="stable")[:-1],  # a row left out
    lambda v: np.r_[np.argsort(v, kind="stable")[:-1], 0],  # a row twice
    lambda v: np.argsort(v, kind="stable")[::-1].copy(),  # descending
    lambda v: np.lexsort((-np.arange(len(v)), v)),  # ties not by row
])
def test_psi_kernel_refuses_an_order_that_does_not_follow_the_scores(order):
    rng = np.random.default_rng(5)
    base, comparison, columns = _psi_inputs(rng, 200, 150)
    rows_x, rows_y = np.arange(200, dtype=np.int64), np.arange(150, dtype=np.int64)
    with pytest.raises(ValueError, match="order"):
        _native.psi_split_scores(base, rows_x, comparison, rows_y, *columns, 0, np.empty(0),
                                 base_order=np.ascontiguousarray(order(base), dtype=np.int64))
