"""The split-scoring kernels against plain NumPy and the measure and metric functions themselves."""
import logging

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel import _native
from vemo_ostrel.core.algorithms import VemoDriftDecisionTreePandas, VemoMetricDecisionTreePandas
from vemo_ostrel.core.algorithms import _native_splits
from vemo_ostrel.core.calculation_handlers import (
    HISTOGRAM_CALCULATION_HANDLERS,
    category_codes,
    register_histogram_handler,
)
from vemo_ostrel.core.measures import psi
from vemo_ostrel.core.metrics.accuracy import accuracy, true_neg_rate, true_pos_rate
from vemo_ostrel.core.metrics.accuracy import metrics as accuracy_metrics
from vemo_ostrel.core.metrics.bias import demographic_parity, equal_odds_tnr, equal_odds_tpr, equal_opportunity

EMPTY_F = np.empty(0)
EMPTY_I = np.empty(0, dtype=np.int64)


@pytest.mark.parametrize("n", list(range(0, 20)) + [63, 64, 127, 128, 129, 255, 256, 300, 1000])
def test_sum_matches_numpy_bit_for_bit(n):
    values = np.random.default_rng(n).standard_normal(n) * 10.0 ** np.random.default_rng(n + 1).uniform(-8, 8, n)
    assert _native.numpy_sum(values) == np.sum(values)


def _sides(values, candidate, equality):
    present = ~np.isnan(values)
    left = values == candidate if equality else values <= candidate
    return left, ~left & present


def _random_column(rng, n, ties):
    values = rng.integers(0, ties, n).astype(float) if ties else rng.normal(size=n)
    values[rng.random(n) < 0.1] = np.nan
    if not ties:
        values[rng.random(n) < 0.05] = np.inf
        values[rng.random(n) < 0.05] = -np.inf
    return values


def _codes(values, candidates):
    codes = np.full(len(values), len(candidates), dtype=np.int64)
    for position, candidate in enumerate(candidates):
        codes[values == candidate] = position
    codes[np.isnan(values)] = -1
    return codes


class _Node:
    """A random node of two tables: score values, node rows and one threshold and one equality column."""

    CATEGORIES = [0.0, 1.0, 2.0, 3.0, 4.0]

    def __init__(self, seed, max_rows, scores):
        rng = np.random.default_rng(seed)
        n_x, n_y = int(rng.integers(0, max_rows + 1)), int(rng.integers(0, max_rows + 1))
        self.base_scores, self.comparison_scores = scores(rng, n_x, n_y)
        self.x_rows = np.sort(rng.choice(n_x, size=int(rng.integers(0, n_x + 1)), replace=False)).astype(np.int64)
        self.y_rows = np.sort(rng.choice(n_y, size=int(rng.integers(0, n_y + 1)), replace=False)).astype(np.int64)
        x_cont, y_cont = _random_column(rng, n_x, 0), _random_column(rng, n_y, 0)
        x_cat, y_cat = _random_column(rng, n_x, 5), _random_column(rng, n_y, 7)
        self.thresholds = np.unique(rng.normal(size=int(rng.integers(1, 12))))
        self.columns = ((x_cont, y_cont, self.thresholds, False), (x_cat, y_cat, self.CATEGORIES, True))
        self.kernel_columns = (
            [x_cont, EMPTY_F], [EMPTY_I, _codes(x_cat[self.x_rows], self.CATEGORIES)], [y_cont, EMPTY_F],
            [EMPTY_I, _codes(y_cat[self.y_rows], self.CATEGORIES)], [self.thresholds, EMPTY_F],
            [len(self.thresholds), len(self.CATEGORIES)])

    def sides(self, measure):
        """Per candidate, both sides' base row count and the measure of their scores."""
        for column_x, column_y, candidates, equality in self.columns:
            for candidate in candidates:
                bx = _sides(column_x[self.x_rows], candidate, equality)
                by = _sides(column_y[self.y_rows], candidate, equality)
                yield [(int(bx[k].sum()), measure(self.base_scores[self.x_rows][bx[k]],
                                                  self.comparison_scores[self.y_rows][by[k]]).value) for k in (0, 1)]


def _assert_sides(node, measure, outputs, exact):
    lhs, rhs, left, right, left_none, right_none = outputs
    for i, ((n_left, psi_left), (n_right, psi_right)) in enumerate(node.sides(measure)):
        assert (lhs[i], rhs[i]) == (n_left, n_right)
        for value, none, reference in ((left[i], left_none[i], psi_left), (right[i], right_none[i], psi_right)):
            assert bool(none) == (reference is None)
            if reference is not None:
                assert value == (reference if exact else pytest.approx(reference, rel=1e-12, abs=1e-12))


def _numeric_scores(rng, n_x, n_y):
    return rng.normal(size=n_x).round(1), rng.normal(0.3, 1.2, size=n_y).round(1)


@pytest.mark.parametrize("options", [{}, {"number_of_bins": 3}, {"breakpoints": [-1.0, 0.0, 0.5, 1.0, 2.0]}])
# seeds 14 and 25 give one table no rows at all
@pytest.mark.parametrize("seed, max_rows", [(0, 300), (1, 300), (2, 300), (3, 300), (4, 2), (5, 1), (6, 0), (14, 3),
                                            (25, 3)])
def test_psi_of_every_side_matches_psi(options, seed, max_rows):
    node = _Node(seed, max_rows, _numeric_scores)
    edges = np.asarray(options.get("breakpoints", EMPTY_F), dtype=float)
    outputs = _native.psi_split_scores(node.base_scores, node.x_rows, node.comparison_scores, node.y_rows,
                                       *node.kernel_columns, options.get("number_of_bins", 0), edges)
    _assert_sides(node, lambda base, comparison: psi(base, comparison, **options), outputs, exact=False)


def _group(values):
    return np.asarray(values, dtype=np.uint8)


@pytest.mark.parametrize("seed, n, ties", [(0, 500, 6), (1, 500, 0), (2, 500, 2), (3, 1, 6), (4, 0, 6)])
def test_counts_and_rates_of_every_side(seed, n, ties):
    rng = np.random.default_rng(seed)
    counters = rng.integers(0, 2, (n, 4)).astype(np.uint8)
    counters[:, 1] |= counters[:, 0]
    rows = np.sort(rng.choice(n, n * 4 // 5 + (n == 1), replace=False)).astype(np.int64)
    column = _random_column(rng, n, ties)
    thresholds = np.array([0.5, 1.0, 3.0, 9.0])
    categories = [0.0, 1.0, 2.0, 5.0]
    for mode, k in ((0, 2), (1, 4)):
        lhs, rhs, left, right = _native.metric_split_scores(
            rows, np.ascontiguousarray(counters[:, :k]), mode, [column, EMPTY_F],
            [EMPTY_I, _codes(column[rows], categories)], [thresholds, EMPTY_F], [4, 4])
        i = 0
        for candidates, equality in ((thresholds, False), (categories, True)):
            for candidate in candidates:
                for side, count, score in zip(_sides(column[rows], candidate, equality), (lhs, rhs), (left, right)):
                    c = counters[rows][side].sum(axis=0) if side.any() else np.zeros(4, dtype=int)
                    rate = c[0] / c[1] if c[1] else np.nan
                    if mode:
                        rate = rate - (c[2] / c[3] if c[3] else np.nan)
                    assert count[i] == side.sum()
                    np.testing.assert_equal(score[i], rate)
                i += 1


@pytest.mark.parametrize("call", [
    lambda: _native.metric_split_scores(np.array([5]), np.zeros((3, 2), np.uint8), 0, [EMPTY_F], [EMPTY_I], [EMPTY_F], [0]),
    lambda: _native.metric_split_scores(np.array([0]), np.zeros((3, 2), np.uint8), 1, [EMPTY_F], [EMPTY_I], [EMPTY_F], [0]),
    lambda: _native.metric_split_scores(np.array([0]), np.zeros((3, 2), np.uint8), 0, [EMPTY_F], [np.array([7])], [EMPTY_F], [2]),
    lambda: _native.metric_split_scores(np.array([0]), np.zeros((3, 2), np.uint8), 0, [np.zeros(3)], [EMPTY_I],
                                        [np.array([2.0, 1.0])], [2]),
    lambda: _native.metric_split_scores(np.array([0]), np.zeros((3, 2), np.uint8), 0, [np.zeros(2)], [EMPTY_I],
                                        [np.array([1.0])], [1]),
])
def test_inconsistent_inputs_are_refused(call):
    with pytest.raises(ValueError):
        call()


# -- whole trees: the kernels and the Python path find the same segments ---------------------------

def _frame(rng, n, shift=0.0):
    frame = pd.DataFrame({f"c{i}": rng.normal(size=n).round(1) for i in range(3)})
    frame["ties"] = rng.integers(0, 6, n)
    frame["k"] = rng.integers(0, 4, n).astype(float)
    frame["t"] = rng.choice(["a", "b", "c"], n)
    frame.loc[rng.random(n) < 0.1, "c1"] = np.nan
    frame.loc[rng.random(n) < 0.1, "k"] = np.nan
    frame.loc[rng.random(n) < 0.02, "c2"] = np.inf
    frame.loc[rng.random(n) < 0.02, "c2"] = -np.inf
    frame["s"] = rng.normal(size=n) + shift * (frame["c0"] > 0.3)
    return frame


KINDS = dict(categorical=["k", "t"], continuous=["c0", "c1", "c2", "ties", "s"])


def _segments(tree):
    tree.build_decision_tree()
    return [(key, summary.number_of_samples, summary.score, summary.parent_business_rule)
            for key, summary in tree.get_all_segments(include_segments_below_min=True).items()]


def _both_paths(build):
    found = []
    for native in (True, False):
        tree = build()
        tree.use_native_splits = native
        found.append(_segments(tree))
    assert len(found[0]) > 3
    return found


@pytest.mark.parametrize("metric, use_metric_diff", [
    (accuracy, False), (true_pos_rate, False), (true_neg_rate, False),
    (demographic_parity, True), (equal_odds_tpr, True), (equal_odds_tnr, True), (equal_opportunity, True),
    (accuracy, True),
])
@pytest.mark.parametrize("seed", range(2))
def test_metric_tree_segments_agree(metric, use_metric_diff, seed):
    rng = np.random.default_rng(seed)
    x = _frame(rng, 2000)
    y = pd.DataFrame({"label": rng.integers(0, 2, 2000)})
    predictions = np.where(rng.random(2000) < 0.2 + 0.5 * (x["c0"] > 0), 1 - y["label"], y["label"])
    protected = rng.choice(["p", "u", "n"], 2000)

    def build():
        tree = VemoMetricDecisionTreePandas(
            x, y, metric=metric, predictions=predictions, protected=protected, use_metric_diff=use_metric_diff,
            min_samples=40, max_depth=4, threshold=2.0, positive_outcome_label=1, negative_outcome_label=0,
            privileged=["p"], unprivileged=["u"], **KINDS)
        assert _native_splits.metric_counters(tree) is not None
        return tree

    native, python = _both_paths(build)
    np.testing.assert_equal(native, python)


@pytest.mark.parametrize("options", [{}, {"number_of_bins": 4}, {"breakpoints": [-3.0, -1.0, 0.0, 1.0, 3.0]}])
@pytest.mark.parametrize("seed", range(2))
def test_drift_tree_segments_agree(options, seed):
    rng = np.random.default_rng(seed)
    base, comparison = _frame(rng, 1500), _frame(rng, 1200, shift=1.5)

    def build():
        tree = VemoDriftDecisionTreePandas(base, comparison, score_feature="s", min_samples=40, max_depth=4,
                                           threshold=50.0, **KINDS, **options)
        assert _native_splits.psi_options(tree) is not None
        return tree

    native, python = _both_paths(build)
    assert [row[:2] + row[3:] for row in native] == [row[:2] + row[3:] for row in python]
    for ours, reference in zip(native, python):
        assert ours[2] == pytest.approx(reference[2], rel=1e-12)


def _debug_lines(caplog, tree, native):
    tree.use_native_splits = native
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=type(tree).__name__):
        tree.build_decision_tree()
    return [r.getMessage() for r in caplog.records]


def test_debug_lines_are_the_same_on_both_paths(caplog):
    rng = np.random.default_rng(7)
    x = _frame(rng, 300)
    y = pd.DataFrame({"label": rng.integers(0, 2, 300)})
    tree = VemoMetricDecisionTreePandas(x, y, predictions=rng.integers(0, 2, 300), min_samples=30, max_depth=2,
                                        threshold=2.0, **KINDS)
    lines = _debug_lines(caplog, tree, True)
    assert lines == _debug_lines(caplog, tree, False)
    assert any(line.startswith("Score where not (") for line in lines)
    drift = VemoDriftDecisionTreePandas(x, _frame(rng, 200, shift=1.0), score_feature="s", min_samples=30,
                                        max_depth=2, threshold=50.0, **KINDS)
    lines = _debug_lines(caplog, drift, True)
    assert lines == _debug_lines(caplog, drift, False)
    assert any(line.startswith("Score for feature s where not (") for line in lines)


def test_handlers_and_own_metrics_keep_the_python_path():
    x = pd.DataFrame({"a": np.arange(50.0)})
    y = pd.DataFrame({"label": np.arange(50) % 2})
    own = VemoMetricDecisionTreePandas(x, y, metric=lambda **kw: accuracy(**kw), predictions=np.zeros(50))
    assert _native_splits.metric_counters(own) is None
    registry = vars(accuracy_metrics)["__ACCURACY_METRIC_HANDLER_REGISTRY"]
    accuracy_metrics.proxy_accuracy_metric("accuracy", np.ndarray)(lambda **kw: 0.25)
    try:
        tree = VemoMetricDecisionTreePandas(x, y, predictions=np.zeros(50), continuous=["a"], categorical=["z"],
                                            threshold=0.9)
        assert _native_splits.metric_counters(tree) is None
        tree.build_decision_tree()
        assert tree.nodes[0].score == 0.25
    finally:
        del registry["accuracy"][np.ndarray]
    categorical = VemoDriftDecisionTreePandas(x, x, score_feature="a", is_categorical=True)
    assert _native_splits.psi_options(categorical) is None


# -- categorical score feature -----------------------------------------------------------------------

def _score_categories(rng, n, kind, only):
    """Score values of one table: `only` adds a category the other table lacks."""
    if kind == "text":
        values = rng.choice(np.array(["a", "b", "c", only, None, np.nan], dtype=object), n,
                            p=[0.3, 0.25, 0.2, 0.1, 0.1, 0.05])
    elif kind == "float":  # NaNs are one category, and so are 0.0 and -0.0
        values = rng.choice(np.array([0.0, -0.0, 1.5, np.nan, only]), n, p=[0.2, 0.2, 0.3, 0.2, 0.1])
    else:
        values = rng.choice(np.array([0, 1, 2, 3, only]), n, p=[0.1, 0.3, 0.3, 0.2, 0.1])
    return values


@pytest.mark.parametrize("kind, only", [("text", "x-only"), ("int", 7), ("float", 7.5)])
@pytest.mark.parametrize("seed, max_rows", [(0, 300), (1, 300), (2, 40), (3, 5), (4, 2), (5, 1), (6, 0)])
def test_categorical_psi_of_every_side_is_psi(kind, only, seed, max_rows):
    def scores(rng, n_x, n_y):
        return (_score_categories(rng, n_x, kind, only),
                _score_categories(rng, n_y, kind, {"text": "y-only", "int": 9, "float": 9.5}[kind]))

    node = _Node(seed, max_rows, scores)
    n_x = len(node.base_scores)
    codes, n_codes = category_codes(np.concatenate((node.base_scores, node.comparison_scores)))
    outputs = _native.psi_categorical_split_scores(codes[:n_x], node.x_rows, codes[n_x:], node.y_rows,
                                                   *node.kernel_columns, n_codes)
    # same categories, same order, same sum: equal, not only close
    _assert_sides(node, lambda base, comparison: psi(base, comparison, is_categorical=True), outputs, exact=True)


@pytest.mark.parametrize("kind, only", [("text", "x-only"), ("int", 7)])
def test_categorical_psi_of_every_side_does_not_rest_on_numpy_s_log(np_log_of_another_cpu, kind, only):
    test_categorical_psi_of_every_side_is_psi(kind, only, 0, 300)


@pytest.mark.parametrize("call", [
    lambda: _native.psi_categorical_split_scores(np.array([0, 3]), np.array([0]), np.array([0]), np.array([0]),
                                                 [EMPTY_F], [np.array([0])], [EMPTY_F], [np.array([0])], [EMPTY_F],
                                                 [1], 2),
    lambda: _native.psi_categorical_split_scores(np.array([0, 1]), np.array([2]), np.array([0]), np.array([0]),
                                                 [EMPTY_F], [np.array([0])], [EMPTY_F], [np.array([0])], [EMPTY_F],
                                                 [1], 2),
    lambda: _native.psi_categorical_split_scores(np.array([0, 1]), np.array([0]), np.array([0]), np.array([0]),
                                                 [EMPTY_F], [np.array([0])], [np.zeros(1)], [EMPTY_I],
                                                 [np.array([0.5])], [1], 2),
])
def test_inconsistent_categorical_inputs_are_refused(call):
    with pytest.raises(ValueError):
        call()


def _with_categorical_score(frame, rng, kind, shift):
    """`g`, a categorical score: text with missing values or integers, one category in one table only,
    and in the shifted table more of one category where c0 > 0.3."""
    n = len(frame)
    if kind == "text":
        g = rng.choice(np.array(["u", "v", "w", None, np.nan], dtype=object), n, p=[0.4, 0.3, 0.2, 0.05, 0.05])
        g[(rng.random(n) < 0.6 * shift) & (frame["c0"] > 0.3).to_numpy()] = "w"
        g[rng.random(n) < 0.03] = "only-base" if not shift else "only-comparison"
    else:
        g = rng.integers(0, 4, n)
        g[(rng.random(n) < 0.6 * shift) & (frame["c0"] > 0.3).to_numpy()] = 3
        g[rng.random(n) < 0.03] = 8 if not shift else 9
    return frame.assign(g=g)


@pytest.mark.parametrize("kind", ["text", "int"])
@pytest.mark.parametrize("seed, rows, min_samples", [(0, 1500, 40), (1, 1500, 40), (2, 60, 2)])
def test_categorical_score_trees_agree_with_the_python_path(caplog, kind, seed, rows, min_samples):
    rng = np.random.default_rng(seed)
    base = _with_categorical_score(_frame(rng, rows), rng, kind, 0.0)
    comparison = _with_categorical_score(_frame(rng, rows * 4 // 5), rng, kind, 1.0)

    def build():
        tree = VemoDriftDecisionTreePandas(base, comparison, score_feature="g", min_samples=min_samples, max_depth=3,
                                           threshold=50.0, is_categorical=True, **KINDS)
        assert _native_splits.categorical_psi_options(tree) is not None
        return tree

    native, python = _both_paths(build)
    assert native == python  # scores equal, not only close
    tree = build()
    lines = _debug_lines(caplog, tree, True)
    assert lines == _debug_lines(caplog, tree, False)
    assert any(line.startswith("Score for feature g where not (") for line in lines)


def test_categorical_score_trees_agree_on_every_cpu(caplog, np_log_of_another_cpu):
    # the same splits and debug lines whichever loop NumPy's log would take
    test_categorical_score_trees_agree_with_the_python_path(caplog, "text", 0, 1500, 40)


def test_what_the_categorical_kernel_does_not_reproduce_keeps_the_python_path():
    frame = pd.DataFrame({"a": np.arange(50.0), "g": np.arange(50) % 3})
    options = _native_splits.categorical_psi_options
    for kwargs in ({"is_categorical": True}, {"is_categorical": True, "number_of_bins": 3, "max_tree_depth": 2}):
        assert options(VemoDriftDecisionTreePandas(frame, frame, score_feature="g", **kwargs)) is not None
    for kwargs in ({"is_categorical": False}, {"is_categorical": True, "measure": lambda a, b, **kw: psi(a, b, **kw)},
                   {"is_categorical": True, "new_dist": [1.0]}):
        assert options(VemoDriftDecisionTreePandas(frame, frame, score_feature="g", **kwargs)) is None
    register_histogram_handler(np.ndarray, lambda expected, new, **kwargs: ([1.0], [1.0]))
    try:
        assert options(VemoDriftDecisionTreePandas(frame, frame, score_feature="g", is_categorical=True)) is None
    finally:
        del HISTOGRAM_CALCULATION_HANDLERS[np.ndarray]

