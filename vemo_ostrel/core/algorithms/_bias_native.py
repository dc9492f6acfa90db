"""Split scoring of the bias and concept-drift trees in the native core.

Each function returns the side scores of the planned columns it can score exactly as the tree's own
hooks would (an empty mapping otherwise); the tree scores the rest one candidate at a time.
"""
from typing import Dict, Optional

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core.algorithms import _native_splits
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

