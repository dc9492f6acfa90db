"""Compiled split scoring of the issue trees: every candidate of a column in one kernel call.

Each function returns None when the column or the measure is one the kernels do not serve; the
tree then asks its own scoring hooks, one candidate at a time.
"""
import logging
from typing import Optional

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core._factorize import factorize
from vemo_ostrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vemo_ostrel.core.measures.measures import cramersv_batch, pearsons_batch, rankbiserial_batch

PEARSON, CRAMERSV, RANKBISERIAL = 0, 1, 2
_KINDS = {pearsons: PEARSON, pointbiserial: PEARSON, cramersv: CRAMERSV, rankbiserial: RANKBISERIAL}
_NO_CODES = np.zeros(0, dtype=np.int64)
_NO_VALUES = np.zeros(0, dtype=np.float64)
_NO_GROUPS = np.zeros(0, dtype=np.int8)


def _debug_on() -> bool:
    return logging.getLogger().isEnabledFor(logging.DEBUG)


def _numbers(values) -> Optional[np.ndarray]:
    values = np.asarray(values)
    if values.dtype.kind not in "biuf":
        if values.dtype.kind != "O":
            return None
        try:
            values = values.astype(np.float64)
        except (TypeError, ValueError):
            return None
    return np.ascontiguousarray(values, dtype=np.float64)


def _codes(values) -> tuple:
    codes, uniques = factorize(pd.Series(values, dtype=object if np.asarray(values).dtype.kind == "O" else None))
    return np.ascontiguousarray(codes, dtype=np.int64), len(uniques)


def _split_values(tree, col: int) -> Optional[np.ndarray]:
    return _numbers(tree._node_column(col))


def _groups(tree) -> np.ndarray:
    from vemo_ostrel.core.algorithms.decisiontree import _in_group

    protected = tree.x[tree.protected].to_numpy()[tree._rows]
    group = np.zeros(len(protected), dtype=np.int8)
    group[_in_group(protected, tree.unprivileged)] = 2
    group[_in_group(protected, tree.privileged)] = 1
    return group


def _measure_pair(tree) -> Optional[tuple]:
    """The measure's kind and its two samples over the node's rows, in the tree's argument order."""
    kind = _KINDS.get(tree.score_measure)
    if kind is None:
        return None
    from vemo_ostrel.core.algorithms.decisiontree import _member

    feature = tree._node_column(list(tree.x.columns).index(tree.score_feature))
    target = tree.y_mask
    first, second = (feature, target) if _member(tree.score_feature, tree.categorical) else (target, feature)
    if kind == PEARSON:
        a, b = _numbers(first), _numbers(second)
        if a is None or b is None:
            return None
        return kind, (_NO_CODES, 0, a, _NO_CODES, 0, b)
    a_codes, na = _codes(first)
    if kind == CRAMERSV:
        b_codes, nb = _codes(second)
        return kind, (a_codes, na, _NO_VALUES, b_codes, nb, _NO_VALUES)
    b = _numbers(second)
    if b is None:
        return None
    return kind, (a_codes, na, _NO_VALUES, _NO_CODES, 0, b)


def _is_correlation(tree) -> bool:
    from vemo_ostrel.core.algorithms.decisiontree import CorrelationIssueDecisionTree

    return isinstance(tree, CorrelationIssueDecisionTree)


def _is_skew(tree) -> bool:
    from vemo_ostrel.core.algorithms.decisiontree import SkewIssueDecisionTree

    return isinstance(tree, SkewIssueDecisionTree)


def _positive(tree) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(tree.y_mask == tree.positive_class, dtype=np.uint8))


def continuous_split_scores(tree, col: int, cuts: np.ndarray) -> Optional[tuple]:
    """Split score of every cut, and the debug lines of each cut's sides (None unless DEBUG is on)."""
    split = _split_values(tree, col)
    if split is None:
        return None
    cuts = np.ascontiguousarray(cuts, dtype=np.float64)
    if _is_skew(tree):
        sides = _native.issue_skew_sides(split, cuts, _groups(tree), _positive(tree)).reshape(-1, 2)
        lines = None
        if _debug_on():
            name = tree.x.columns[col]
            lines = [[f"Scoring for split at feature {name} at value {cut} is {side}" for side in pair]
                     for cut, pair in zip(cuts.tolist(), sides.tolist())]
        return np.maximum(sides.max(axis=1), 0.0), lines
    pair = _measure_pair(tree)
    if pair is None:
        return None
    kind, samples = pair
    correlation = _is_correlation(tree)
    counts, values, overflow = _native.issue_measure_sides(
        split, cuts, kind, *samples, _groups(tree) if correlation else _NO_GROUPS)
    if overflow:
        return None
    counts, values = counts.reshape(-1, 2), values.reshape(-1, 2, 2)
    lines = None
    if _debug_on():
        lines = [[] if correlation else [f"LHS Split count = {n_left}, RHS Split count = {n_right}"]
                 for n_left, n_right in counts.tolist()]
    with np.errstate(invalid="ignore"):
        if correlation:
            side_scores = np.abs(values[:, :, 0] - values[:, :, 1])
            kept = counts >= tree.min_samples
        else:
            side_scores = np.abs(values[:, :, 0])
            kept = counts > tree.min_samples
    side_scores = np.where(kept & ~np.isnan(side_scores), side_scores, 0.0)
    scores = np.maximum(side_scores.max(axis=1), 0.0)
    scores[(counts < 2).any(axis=1)] = 0.0
    return scores, lines


def _value_rows(codes: np.ndarray, n_codes: int) -> list:
    """Positions of each category's rows, in row order (missing values belong to none)."""
    order = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[order], np.arange(n_codes + 1))
    return [order[bounds[c]:bounds[c + 1]] for c in range(n_codes)]


def _batch(kind: int, samples: tuple, positions: list) -> np.ndarray:
    a_codes, _, a_values, b_codes, _, b_values = samples
    if not positions:
        return np.zeros(0)
    if kind == PEARSON:
        return pearsons_batch(a_values, b_values, positions)
    if kind == CRAMERSV:
        return cramersv_batch(a_codes, b_codes, positions)
    return rankbiserial_batch(a_codes, b_values, positions)


def categorical_split_score(tree, col: int) -> Optional[float]:
    values = tree._node_column(col)
    codes, n_codes = _codes(values)
    sides = _value_rows(codes, n_codes)
    if _is_skew(tree):
        group, positive = _groups(tree), _positive(tree).astype(bool)
        count = lambda m: np.bincount(codes[m & (codes >= 0)], minlength=n_codes).astype(np.int64)  # noqa: E731
        priv, unpriv = count(group == 1), count(group == 2)
        priv_pos, unpriv_pos = count((group == 1) & positive), count((group == 2) & positive)
        with np.errstate(invalid="ignore", divide="ignore"):
            unpriv_frac = np.where(unpriv > 0, unpriv_pos / np.maximum(unpriv, 1), 0.0)
            priv_frac = np.where(priv > 0, priv_pos / np.maximum(priv, 1), 0.0)
        side_scores = np.abs(unpriv_frac - priv_frac).tolist()
        if _debug_on():
            # one line per distinct value in order of first appearance, as the codes are numbered;
            # the missing value holds no row and scores 0.0
            name, code = tree.x.columns[col], 0
            for value in pd.unique(values):
                score = 0.0 if pd.isna(value) else side_scores[code]
                code += 0 if pd.isna(value) else 1
                logging.debug(f"Scoring for split at feature {name} at value {value} is {score}")
        return max([0.0] + side_scores)
    pair = _measure_pair(tree)
    if pair is None:
        return None
    kind, samples = pair
    sizes = np.array([len(s) for s in sides], dtype=np.int64)
    if _is_correlation(tree):
        group = _groups(tree)
        priv = [s[group[s] == 1] for s in sides]
        unpriv = [s[group[s] == 2] for s in sides]
        values = _batch(kind, samples, priv + unpriv)
        with np.errstate(invalid="ignore"):
            side_scores = np.abs(values[:n_codes] - values[n_codes:])
        kept = sizes >= tree.min_samples
    else:
        side_scores = np.abs(_batch(kind, samples, sides))
        kept = sizes > tree.min_samples
    side_scores = np.where(kept & ~np.isnan(side_scores), side_scores, 0.0)
    return float(max([0.0] + side_scores.tolist()))
