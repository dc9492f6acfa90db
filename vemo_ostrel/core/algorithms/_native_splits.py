"""Split scoring of whole columns in the native core, for the built-in measures and metrics.

A tree hands over the columns it has planned for a node (their candidates already chosen in Python);
the kernels return both sides' row counts and scores for every candidate, which the tree combines and
logs exactly as its own per-candidate scoring would. Columns a kernel cannot score exactly as the
Python path does are left out, and the tree scores those one candidate at a time.
"""
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core.algorithms.abstract_decision_tree import SideScores, missing_values
from vemo_ostrel.core.calculation_handlers import (
    category_codes,
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
    numeric_edges,
)
from vemo_ostrel.core.measures.drift_measures import psi
from vemo_ostrel.core.metrics.accuracy import metrics as accuracy_metrics
from vemo_ostrel.core.metrics.bias import metrics as bias_metrics

_NUMERIC = "biuf"
_EMPTY_F = np.empty(0, dtype=np.float64)
_EMPTY_I = np.empty(0, dtype=np.int64)


def _numeric(values: np.ndarray) -> Optional[np.ndarray]:
    if values.dtype.kind not in _NUMERIC:
        return None
    return np.ascontiguousarray(values, dtype=np.float64)


def _factorized(tree, table: str, position: int) -> tuple:
    """Codes of a whole text column (-1 for missing) and the position of each distinct value."""
    cache = tree.__dict__.setdefault("_native_factorized", {})
    key = (table, position)
    if key not in cache:
        values = tree._x_values[position] if table == "x" else tree._y_values[position]
        codes, uniques = pd.factorize(values, use_na_sentinel=True)
        cache[key] = (codes.astype(np.int64), {value: i for i, value in enumerate(uniques)})
    return cache[key]


def _codes(values: np.ndarray, candidates: list, tree, table: str, position: int, rows) -> Optional[np.ndarray]:
    """Per node row: the position of the candidate its value equals, len(candidates) for a present value
    that equals none, -1 for a missing one; None when a candidate is itself a missing text value."""
    n = len(candidates)
    if values.dtype.kind in _NUMERIC:
        present = np.asarray([c for c in candidates if c == c])
        if present.dtype.kind not in _NUMERIC:
            return None
        # the table's distinct values are coded once; a node row's code follows from its value's
        column = tree._x_values[position] if table == "x" else tree._y_values[position]
        names = tree.x_columns if table == "x" else tree.y_columns
        uniques, inverse = tree.column_orders.codes((table, names[position]), column)
        lookup = np.full(len(uniques), n, dtype=np.int64)
        if len(present):
            found = np.minimum(np.searchsorted(present, uniques), len(present) - 1)
            hit = present[found] == uniques
            lookup[hit] = found[hit]
        if uniques.dtype.kind == "f":
            lookup[np.isnan(uniques)] = -1
        return lookup[inverse[rows]]
    if any(missing_values(np.asarray(candidates, dtype=object))):
        return None
    column_codes, positions = _factorized(tree, table, position)
    lookup = np.full(len(positions) + 1, n, dtype=np.int64)
    lookup[-1] = -1  # the code of a missing value
    for i, candidate in enumerate(candidates):
        if candidate in positions:
            lookup[positions[candidate]] = i
    return lookup[column_codes[rows]]


class _Columns:
    """The inputs of one kernel call, one entry per column it scores."""

    def __init__(self):
        self.plans: List[int] = []
        self.values: Dict[str, list] = {"x": [], "y": []}
        self.codes: Dict[str, list] = {"x": [], "y": []}
        self.thresholds: list = []
        self.counts: list = []

    def add(self, index: int, candidates: list, thresholds: np.ndarray, sides: Dict[str, tuple]):
        self.plans.append(index)
        for table, (values, codes) in sides.items():
            self.values[table].append(values)
            self.codes[table].append(codes)
        self.thresholds.append(thresholds)
        self.counts.append(len(candidates))

    def scores(self, num_lhs, num_rhs, left, right) -> Dict[int, SideScores]:
        result, start = {}, 0
        for index, count in zip(self.plans, self.counts):
            end = start + count
            result[index] = SideScores(num_lhs[start:end], num_rhs[start:end], left[start:end], right[start:end])
            start = end
        return result


def _float_column(tree, table: str, position: int) -> Optional[np.ndarray]:
    cache = tree.__dict__.setdefault("_native_float_columns", {})
    key = (table, position)
    if key not in cache:
        values = tree._x_values[position] if table == "x" else tree._y_values[position]
        cache[key] = _numeric(values)
    return cache[key]


def _plan_columns(tree, anode, plans, tables: Dict[str, Any]) -> _Columns:
    """The planned columns a kernel can take: threshold columns numeric in every table, equality
    columns whose values can be coded; `tables` maps a table to (its columns, node rows getter)."""
    columns = _Columns()
    for index, plan in enumerate(plans):
        if plan is None:
            continue
        sides = {}
        if plan.categorical:
            for table, column_names in tables.items():
                values = plan.values if table == "x" else tree.get_y_masked_feature(anode, plan.column)
                rows = anode.x_int_mask if table == "x" else anode.y_int_mask
                codes = _codes(values, plan.candidates, tree, table, column_names.index(plan.column), rows)
                if codes is None:
                    break
                sides[table] = (_EMPTY_F, codes)
            else:
                columns.add(index, plan.candidates, _EMPTY_F, sides)
            continue
        thresholds = np.asarray(plan.candidates)
        if thresholds.dtype.kind not in _NUMERIC:
            continue
        thresholds = np.ascontiguousarray(thresholds, dtype=np.float64)
        if np.isnan(thresholds).any() or (np.diff(thresholds) <= 0).any():
            continue
        for table, column_names in tables.items():
            values = _float_column(tree, table, column_names.index(plan.column))
            if values is None:
                break
            sides[table] = (values, _EMPTY_I)
        else:
            columns.add(index, plan.candidates, thresholds, sides)
    return columns


# -- metric tree -------------------------------------------------------------------------------

_RATES = {
    "true_pos_rate": "positive_outcome_label",
    "equal_odds_tpr": "positive_outcome_label",
    "equal_opportunity": "positive_outcome_label",
    "true_neg_rate": "negative_outcome_label",
    "equal_odds_tnr": "negative_outcome_label",
}
_BUILT_IN_METRICS = {
    accuracy_metrics.accuracy, accuracy_metrics.true_pos_rate, accuracy_metrics.true_neg_rate,
    bias_metrics.demographic_parity, bias_metrics.equal_odds_tpr, bias_metrics.equal_odds_tnr,
    bias_metrics.equal_opportunity,
}
_HANDLER_NAMES = ("accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr",
                  "equal_odds_tnr", "equal_opportunity")


def _handlers_registered(data_type: type) -> bool:
    for name in _HANDLER_NAMES:
        if accuracy_metrics.get_proxy_metric_handler(name, data_type) is not None:
            return True
        if bias_metrics.get_proxy_metric_handler(name, data_type) is not None:
            return True
    return get_calculation_handler("metric_diff", data_type) is not None


def _flags(result, n: int) -> Optional[np.ndarray]:
    result = np.asarray(result)
    if result.dtype != np.bool_ or result.shape != (n,):
        return None
    return result


def metric_counters(tree) -> Optional[tuple]:
    """(counters per row, mode) of the tree's metric when it is a count-based built-in, else None."""
    metric = tree.metric
    if metric not in _BUILT_IN_METRICS or _handlers_registered(np.ndarray):
        return None
    n = tree.number_of_samples
    pred, label = tree.predictions, tree.y[:, 0]
    name = metric.__name__
    equal = _flags(pred == label, n)
    if name in ("accuracy", "demographic_parity"):
        hits = equal if name == "accuracy" else _flags(pred == tree.config.get("positive_outcome_label"), n)
        counted = np.ones(n, dtype=bool)
    else:
        counted = _flags(label == tree.config.get(_RATES[name]), n)
        hits = None if equal is None or counted is None else equal & counted
    if hits is None or counted is None:
        return None
    if not tree.use_metric_diff:
        return np.ascontiguousarray(np.column_stack([hits, counted]), dtype=np.uint8), 0
    if tree.protected is None:
        return None
    protected = np.asarray(tree.protected)
    privileged = _flags(np.isin(protected, tree.config.get("privileged")), n)
    unprivileged = _flags(np.isin(protected, tree.config.get("unprivileged")), n)
    if privileged is None or unprivileged is None:
        return None
    columns = [hits & privileged, counted & privileged, hits & unprivileged, counted & unprivileged]
    return np.ascontiguousarray(np.column_stack(columns), dtype=np.uint8), 1


def _context(tree, compute):
    """What a kernel needs of the tree, worked out once per tree; None when the kernel cannot serve it."""
    if not tree.use_native_splits:
        return None
    contexts = tree.__dict__.setdefault("_native_contexts", {})
    if compute not in contexts:
        contexts[compute] = compute(tree)
    return contexts[compute]


def metric_side_scores(tree, anode, plans) -> Dict[int, SideScores]:
    context = _context(tree, metric_counters)
    if context is None:
        return {}
    counters, mode = context
    columns = _plan_columns(tree, anode, plans, {"x": tree.x_columns})
    if not columns.plans:
        return {}
    num_lhs, num_rhs, left, right = _native.metric_split_scores(
        anode.x_int_mask, counters, mode, columns.values["x"], columns.codes["x"], columns.thresholds,
        columns.counts)
    return columns.scores(num_lhs, num_rhs, left.tolist(), right.tolist())


# -- drift tree --------------------------------------------------------------------------------

def psi_options(tree) -> Optional[tuple]:
    """(base scores, comparison scores, number of bins, edges) when the tree's measure is psi with a
    binning the kernel reproduces, else None."""
    if tree.measure is not psi or get_histogram_calculator(np.ndarray) is not default_histogram_handler:
        return None
    options = tree.kwargs
    if options.get("is_categorical") or options.get("bucket_type", "bins") != "bins":
        return None
    bins, breakpoints = options.get("number_of_bins"), options.get("breakpoints")
    edges = _EMPTY_F
    if breakpoints is not None:
        edges = numeric_edges(breakpoints)
        if edges is None:
            return None
        bins = 0
    elif bins is None:
        bins = 0
    elif isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or bins < 1:
        return None
    try:
        base_position = tree.x_columns.index(tree.score_feature)
        comparison_position = tree.y_columns.index(tree.score_feature)
    except ValueError:
        return None
    base = _float_column(tree, "x", base_position)
    comparison = _float_column(tree, "y", comparison_position)
    if base is None or comparison is None or not (np.isfinite(base).all() and np.isfinite(comparison).all()):
        return None
    # each table's score column sorted once (shared by the trees of a run): large nodes need no sort
    orders = (_score_order(tree, "x", base, tree._x_values[base_position]),
              _score_order(tree, "y", comparison, tree._y_values[comparison_position]))
    return base, comparison, int(bins), edges, orders


def _score_order(tree, table: str, scores: np.ndarray, raw: np.ndarray) -> np.ndarray:
    """The rows in the order of the scores the kernel reads, ties by row. A column that is not float64
    (integers beyond 2**53) can tie as floats where its own values differ, so it is sorted as scores."""
    if raw.dtype == np.float64:
        return tree.column_orders.rows((table, tree.score_feature), raw)
    return tree.column_orders.rows((table, tree.score_feature, "scores"), scores)


# options psi would take for its samples: the measure call fails with them, so the kernel leaves them to it
_SAMPLE_NAMES = {"expected_dist", "new_dist"}


def categorical_psi_options(tree) -> Optional[tuple]:
    """(base codes, comparison codes, number of categories) when the tree's measure is psi of a
    categorical score feature, else None. psi counts categories whatever the binning options say, and
    drops options it does not know. One coding of both whole columns keeps a category's identity in
    every node."""
    if tree.measure is not psi or get_histogram_calculator(np.ndarray) is not default_histogram_handler:
        return None
    options = tree.kwargs
    flag = options.get("is_categorical")
    if not isinstance(flag, (bool, np.bool_)) or not flag or _SAMPLE_NAMES & set(options):
        return None
    try:
        base = tree._x_values[tree.x_columns.index(tree.score_feature)]
        comparison = tree._y_values[tree.y_columns.index(tree.score_feature)]
    except ValueError:
        return None
    codes, n_codes = category_codes(np.concatenate((base, comparison)))
    return np.ascontiguousarray(codes[: len(base)]), np.ascontiguousarray(codes[len(base):]), int(n_codes)


def drift_side_scores(tree, anode, plans) -> Dict[int, SideScores]:
    numeric = _context(tree, psi_options)
    categorical = None if numeric is not None else _context(tree, categorical_psi_options)
    if numeric is None and categorical is None:
        return {}
    columns = _plan_columns(tree, anode, plans, {"x": tree.x_columns, "y": tree.y_columns})
    if not columns.plans:
        return {}
    tables = (columns.values["x"], columns.codes["x"], columns.values["y"], columns.codes["y"], columns.thresholds,
              columns.counts)
    if numeric is not None:
        base, comparison, bins, edges, (base_order, comparison_order) = numeric
        outputs = _native.psi_split_scores(base, anode.x_int_mask, comparison, anode.y_int_mask, *tables, bins, edges,
                                           base_order=base_order, comparison_order=comparison_order)
    else:
        base_codes, comparison_codes, n_codes = categorical
        outputs = _native.psi_categorical_split_scores(base_codes, anode.x_int_mask, comparison_codes,
                                                       anode.y_int_mask, *tables, n_codes)
    num_lhs, num_rhs, left, right, left_none, right_none = outputs
    left = [None if none else value for value, none in zip(left.tolist(), left_none.tolist())]
    right = [None if none else value for value, none in zip(right.tolist(), right_none.tolist())]
    return columns.scores(num_lhs, num_rhs, left, right)
