"""Split scoring of the bias and concept-drift trees in the native core.

Each function returns the side scores of the planned columns it can score exactly as the tree's own
hooks would (an empty mapping otherwise); the tree scores the rest one candidate at a time.
"""
from typing import Dict, Optional

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core.algorithms import _issue_native, _native_splits
from vemo_ostrel.core.algorithms.abstract_decision_tree import SideScores
from vemo_ostrel.core.measures.drift_measures import earth_mover_distance, jensen_shannon_distance, kl_divergence

# the per-class distances the kernel computes, by the measure they stand for
_DRIFT_KINDS = {earth_mover_distance: 0, jensen_shannon_distance: 1, kl_divergence: 2}
# count tables above this many cells per bucket are left to the Python path
_MAX_CELLS = 1 << 16


def _with_none(values: np.ndarray, none: np.ndarray) -> list:
    return [None if flag else value for value, flag in zip(values.tolist(), none.tolist())]


# -- concept-drift tree ------------------------------------------------------------------------

def _class_codes(tree, all_values: np.ndarray, is_categorical: bool) -> Optional[tuple]:
    """(codes of every value of both frames, number of classes, every class listed on each side)."""
    from vemo_ostrel.core.algorithms.concept_drift_decision_tree import MISSING, sorted_classes

    if not is_categorical:
        # bins 1..n, the missing class n + 1; a side lists the bins of either side only
        return np.ascontiguousarray(tree._bins(all_values, all_values)), tree.number_of_bins + 2, False
    codes, uniques = pd.factorize(all_values, use_na_sentinel=True)
    classes = list(uniques) + ([MISSING] if (codes < 0).any() else [])
    try:
        ordered = sorted_classes(classes)
    except TypeError:
        return None  # classes that do not order: the Python path raises as it should
    position = pd.Index(ordered, dtype=object).get_indexer(pd.Index(list(uniques), dtype=object))
    lookup = np.append(position, len(ordered) - 1).astype(np.int64)  # code -1 (missing) is last
    return np.ascontiguousarray(lookup[codes]), len(ordered), True


def drift_classes(tree) -> Optional[tuple]:
    kind = _DRIFT_KINDS.get(tree.measure)
    if kind is None:
        return None
    target = _class_codes(tree, tree._target_values_all, tree.is_categorical(tree.target_feature))
    feature = _class_codes(tree, tree._feature_values_all, tree.is_categorical(tree.score_feature))
    if target is None or feature is None or target[1] * feature[1] > _MAX_CELLS:
        return None
    n_x = tree.number_of_samples
    return (target[0][:n_x], feature[0][:n_x], target[0][n_x:], feature[0][n_x:], target[1], feature[1],
            target[2], feature[2], kind)


def concept_drift_side_scores(tree, anode, plans) -> Dict[int, SideScores]:
    context = _native_splits._context(tree, drift_classes)
    if context is None:
        return {}
    columns = _native_splits._plan_columns(tree, anode, plans, {"x": tree.x_columns, "y": tree.y_columns})
    if not columns.plans:
        return {}
    x_target, x_feature, y_target, y_feature, n_target, n_feature, all_targets, all_features, kind = context
    num_lhs, num_rhs, left, right, left_none, right_none = _native.concept_drift_split_scores(
        x_target, x_feature, y_target, y_feature, n_target, n_feature, all_targets, all_features, kind,
        anode.x_int_mask, anode.y_int_mask, columns.values["x"], columns.codes["x"], columns.values["y"],
        columns.codes["y"], columns.thresholds, columns.counts)
    return columns.scores(num_lhs, num_rhs, _with_none(left, left_none), _with_none(right, right_none))



# -- proxy and correlation trees ---------------------------------------------------------------

def _threshold_values(tree, anode, plan) -> Optional[tuple]:
    """(split values as floats, thresholds) of a threshold column the kernels take, else None."""
    # a plan read off the sorted column carries no node values
    values = plan.values if plan.values is not None else tree.get_x_masked_feature(anode, plan.column)
    split = _issue_native._numbers(values)
    thresholds = np.asarray(plan.candidates)
    if split is None or thresholds.dtype.kind not in "biuf":
        return None
    thresholds = np.ascontiguousarray(thresholds, dtype=np.float64)
    if np.isnan(thresholds).any() or (np.diff(thresholds) <= 0).any():
        return None
    return split, thresholds


def _per_column(tree, anode, plans, threshold_sides, category_sides) -> Dict[int, SideScores]:
    """Side scores of every planned column a kernel takes: threshold_sides(split values, thresholds) or
    category_sides(plan, codes) gives them, None where the column is left to the tree."""
    result = {}
    for index, plan in enumerate(plans):
        if plan is None:
            continue
        if plan.categorical:
            codes = _category_codes(tree, anode, plan)
            sides = None if codes is None else category_sides(plan, codes)
        else:
            column = _threshold_values(tree, anode, plan)
            sides = None if column is None else threshold_sides(*column)
        if sides is not None:
            result[index] = sides
    return result


def _category_codes(tree, anode, plan) -> Optional[np.ndarray]:
    position = tree.x_columns.index(plan.column)
    return _native_splits._codes(plan.values, plan.candidates, tree, "x", position, anode.x_int_mask)


def _groups(mask_priv: np.ndarray, mask_unpriv: np.ndarray) -> Optional[np.ndarray]:
    """0 neither, 1 privileged, 2 unprivileged; None when a row is in both groups."""
    if (mask_priv & mask_unpriv).any():
        return None
    group = np.zeros(len(mask_priv), dtype=np.int8)
    group[mask_priv] = 1
    group[mask_unpriv] = 2
    return group


def _measure_samples(tree, anode) -> Optional[tuple]:
    """The measure's kind and its two samples over the node's rows, in the tree's argument order."""
    kind = _issue_native._KINDS.get(tree.measure)
    if kind is None:
        return None
    feature = tree.get_x_masked_feature(anode, tree.score_feature)
    target = tree.get_y_masked_feature(anode)
    first, second = (feature, target) if tree.is_categorical(tree.score_feature) else (target, feature)
    none_codes, none_values = _issue_native._NO_CODES, _issue_native._NO_VALUES
    if kind == _issue_native.PEARSON:
        a, b = _issue_native._numbers(first), _issue_native._numbers(second)
        if a is None or b is None:
            return None
        return kind, (none_codes, 0, a, none_codes, 0, b)
    a_codes, n_a = _issue_native._codes(first)
    if kind == _issue_native.CRAMERSV:
        b_codes, n_b = _issue_native._codes(second)
        return kind, (a_codes, n_a, none_values, b_codes, n_b, none_values)
    b = _issue_native._numbers(second)
    if b is None:
        return None
    return kind, (a_codes, n_a, none_values, none_codes, 0, b)


def _moderate(values: np.ndarray) -> bool:
    finite = values[np.isfinite(values)]
    return not finite.size or float(np.max(np.abs(finite))) < 1e100


def _side_values(values: np.ndarray, grouped: bool) -> np.ndarray:
    """Side scores from measure values (..., group): absolute, or the absolute group difference."""
    with np.errstate(invalid="ignore"):
        return np.abs(values[..., 0] - values[..., 1]) if grouped else np.abs(values[..., 0])


def measure_side_scores(tree, anode, plans, grouped: bool) -> Dict[int, SideScores]:
    if not tree.use_native_splits:
        return {}
    pair = _measure_samples(tree, anode)
    if pair is None:
        return {}
    kind, samples = pair
    group = _issue_native._NO_GROUPS
    if grouped:
        group = _groups(*tree._group_masks(anode))
        if group is None:
            return {}

    # Pearson's sides come from running co-moments in one sweep, unless values near the double range
    # could make NumPy's arithmetic overflow where the sweep's does not
    sweep = kind == _issue_native.PEARSON and _moderate(samples[2]) and _moderate(samples[5])

    def threshold_sides(split, thresholds):
        if sweep:
            counts, values = _native.pearson_threshold_sides(split, thresholds, samples[2], samples[5], group)
            return _scored(counts.reshape(-1, 2), _side_values(values.reshape(-1, 2, 2), grouped))
        counts, values, overflow = _native.issue_measure_sides(split, thresholds, kind, *samples, group)
        if overflow:
            return None  # sums beyond the double range: the tree's own scoring decides
        return _scored(counts.reshape(-1, 2), _side_values(values.reshape(-1, 2, 2), grouped))

    def category_sides(plan, codes):
        present = codes >= 0
        sides = []
        for k in range(len(plan.candidates)):
            sides += [np.flatnonzero(codes == k), np.flatnonzero(present & (codes != k))]
        counts = np.array([len(rows) for rows in sides], dtype=np.int64).reshape(-1, 2)
        if grouped:
            sides = [rows[group[rows] == g] for rows in sides for g in (1, 2)]
        values = _issue_native._batch(kind, samples, sides)
        return _scored(counts, _side_values(values.reshape(-1, 2, 2 if grouped else 1), grouped))

    return _per_column(tree, anode, plans, threshold_sides, category_sides)


def _scored(counts: np.ndarray, scores: np.ndarray) -> SideScores:
    return SideScores(counts[:, 0], counts[:, 1], scores[:, 0].tolist(), scores[:, 1].tolist())


# -- skew tree ---------------------------------------------------------------------------------

def _skews(priv, priv_pos, unpriv, unpriv_pos) -> np.ndarray:
    # each rate divided exactly as the tree divides it; an empty group has rate 0.0
    unpriv_frac = np.where(unpriv > 0, unpriv_pos / np.maximum(unpriv, 1), 0.0)
    priv_frac = np.where(priv > 0, priv_pos / np.maximum(priv, 1), 0.0)
    return np.abs(unpriv_frac - priv_frac)


def skew_side_scores(tree, anode, plans) -> Dict[int, SideScores]:
    if not tree.use_native_splits:
        return {}
    group = _groups(*tree._group_masks(anode))
    positive = np.asarray(tree.get_y_masked_feature(anode) == tree.bias_params.positive_outcome_label)
    if group is None or positive.dtype != np.bool_ or positive.shape != group.shape:
        return {}

    def threshold_sides(split, thresholds):
        sides = _native.issue_skew_sides(split, thresholds, group, positive.view(np.uint8)).reshape(-1, 2)
        present = np.sort(split[~np.isnan(split)])
        num_lhs = np.searchsorted(present, thresholds, side="right")
        return SideScores(num_lhs, len(present) - num_lhs, sides[:, 0].tolist(), sides[:, 1].tolist())

    def category_sides(plan, codes):
        n = len(plan.candidates)
        present = codes >= 0

        def count(mask):
            per_code = np.bincount(codes[present & mask], minlength=n + 1)
            return per_code[:n], per_code.sum() - per_code[:n]

        priv, unpriv = group == 1, group == 2
        (rows_l, rows_r), (priv_l, priv_r), (priv_pos_l, priv_pos_r), (unpriv_l, unpriv_r), (
            unpriv_pos_l, unpriv_pos_r) = (count(m) for m in (present, priv, priv & positive, unpriv,
                                                               unpriv & positive))
        left = _skews(priv_l, priv_pos_l, unpriv_l, unpriv_pos_l)
        right = _skews(priv_r, priv_pos_r, unpriv_r, unpriv_pos_r)
        return SideScores(rows_l, rows_r, left.tolist(), right.tolist())

    return _per_column(tree, anode, plans, threshold_sides, category_sides)
