from collections import Counter
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.core._factorize import sorted_values
from vemo_ostrel.core.algorithms import _bias_native
from vemo_ostrel.core.algorithms.abstract_decision_tree import SideScores, TreeNode, VemoBaseDecisionTree, missing_values
from vemo_ostrel.core.calculation_handlers import time_as_numbers
from vemo_ostrel.core.datasets.utils import quantile_cuts
from vemo_ostrel.core.measures.drift_measures import DriftMeasure, kl_divergence

# the class of a missing value: one class, sorted after every other
MISSING = None


def sorted_classes(classes) -> list:
    """Classes ascending, the missing class last."""
    present = [c for c in classes if c is not MISSING]
    ordered = sorted_values(present)
    if len(present) < len(classes):
        ordered.append(MISSING)
    return ordered


def _as_numbers(values: np.ndarray) -> np.ndarray:
    values = np.asarray(time_as_numbers(np.asarray(values)))
    if values.dtype.kind in "biuf":
        return values.astype(np.float64, copy=False)
    numbers = np.full(len(values), np.nan)
    present = ~missing_values(values)
    numbers[present] = values[present].astype(np.float64)
    return numbers


def _first_seen_counts(values: np.ndarray) -> Tuple[np.ndarray, np.ndarray, int]:
    """Distinct present values in order of first occurrence, their counts, and the number of missing ones."""
    codes, uniques = pd.factorize(values, use_na_sentinel=True)
    counts = np.bincount(codes[codes >= 0], minlength=len(uniques))
    return np.asarray(uniques, dtype=object), counts, int(np.count_nonzero(codes < 0))


def _positions(classes: list, values) -> np.ndarray:
    """Position of every value among the classes (the missing class matches a missing value)."""
    values = np.asarray(values)
    keys = np.asarray(classes) if classes else np.zeros(0)
    if keys.dtype.kind in "biuf" and values.dtype.kind in "biuf" and len(keys):
        # numbers against sorted numbers: no object index needed
        positions = np.minimum(np.searchsorted(keys, values), len(keys) - 1)
        found = keys[positions] == values
    else:
        index = pd.Index(classes, dtype=object)
        positions = np.asarray(index.get_indexer(np.asarray(values, dtype=object)), dtype=np.int64)
        found = positions >= 0
    if not found.all():
        raise ValueError("A class value is not among the classes of its counter")
    return positions


class VemoConceptDriftDecisionTree(VemoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        target_feature: str,
        measure: Callable[[List[float], List[float]], DriftMeasure] = kl_divergence,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        number_of_bins: int = 10,
        **kwargs,
    ):
        super().__init__(x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold,
                         min_samples=min_samples, max_depth=max_depth, maximize=maximize,
                         split_on_features=split_on_features, find_most_granular=find_most_granular, **kwargs)
        self.target_feature = target_feature
        self.score_feature = score_feature
        self.measure = measure
        self.number_of_bins = number_of_bins
        self.disjoint_mask = True
        self._feature_values_all = self._both_frames(score_feature)
        self._target_values_all = self._both_frames(target_feature)
        # the classes of the whole columns, worked out once: they are the same for every node
        self._class_cache: Dict[int, tuple] = {}

    def _both_frames(self, name: str) -> np.ndarray:
        base = self._x_values[self.x_columns.index(name)]
        comparison = self._y_values[self.y_columns.index(name)]
        return np.concatenate([base, comparison])

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.score_feature and acolumn != self.target_feature

    # -- classes --------------------------------------------------------------------------------

    def _whole_column(self, all_values, is_categorical: bool) -> tuple:
        """Categorical: the distinct values of all_values in order of first occurrence and whether one
        is missing. Binned: the quantile cut points of its present values (None without any)."""
        key = id(all_values)
        cached = self._class_cache.get(key)
        if cached is not None and cached[0] is all_values and cached[1] == is_categorical:
            return cached[2]
        values = np.asarray(all_values)
        if is_categorical:
            uniques, _, n_missing = _first_seen_counts(values)
            result = (list(uniques), n_missing > 0)
        else:
            numbers = _as_numbers(values)
            present = numbers[~np.isnan(numbers)]
            levels = np.arange(self.number_of_bins) / self.number_of_bins
            result = quantile_cuts(present, levels) if present.size else None
        self._class_cache[key] = (all_values, is_categorical, result)
        return result

    def _bins(self, values, all_values) -> np.ndarray:
        cuts = self._whole_column(all_values, False)
        numbers = _as_numbers(np.asarray(values))
        missing = np.isnan(numbers)
        bins = np.full(len(numbers), self.number_of_bins + 1, dtype=np.int64)
        if cuts is not None:
            bins[~missing] = np.digitize(numbers[~missing], cuts)
        return bins

    def get_counter_values(self, values, all_values, is_categorical: bool = True) -> Tuple[Counter, Any]:
        values_array = np.asarray(values)
        if is_categorical:
            uniques, counts, n_missing = _first_seen_counts(values_array)
            counter = Counter(dict(zip(uniques.tolist(), counts.tolist())))
            classes = values
            if n_missing:
                counter[MISSING] = n_missing
                classes = np.where(missing_values(values_array), MISSING, values_array.astype(object))
            all_uniques, all_missing = self._whole_column(all_values, True)
            for value in all_uniques:
                if value not in counter:
                    counter[value] = 0
            if all_missing and MISSING not in counter:
                counter[MISSING] = 0
            return counter, classes
        bins = self._bins(values_array, all_values)
        uniques, counts, _ = _first_seen_counts(bins)
        return Counter(dict(zip(uniques.tolist(), counts.tolist()))), bins.tolist()

    @staticmethod
    def calculate_conditionals(target_counter: Dict[Any, int], feature_counter: Dict[Any, int],
                               target_values: List[Any], feature_values: List[Any]) -> np.ndarray:
        target_classes = sorted_classes(list(target_counter))
        feature_classes = sorted_classes(list(feature_counter))
        n_target, n_feature = len(target_classes), len(feature_classes)
        shares = np.array([feature_counter[c] for c in feature_classes], dtype=np.int64) / len(feature_values)
        rows = _positions(target_classes, target_values)
        columns = _positions(feature_classes, feature_values)
        counts = np.bincount(rows * n_feature + columns, minlength=n_target * n_feature)
        table = counts.reshape(n_target, n_feature) / len(target_values)
        # a feature class without rows has a share of 0: its column is NaN
        with np.errstate(divide="ignore", invalid="ignore"):
            return table / shares

    # -- scoring --------------------------------------------------------------------------------

    def _segment_values(self, anode: TreeNode, masked_segments) -> Tuple[np.ndarray, ...]:
        values = (
            self.get_x_masked_feature(anode, self.score_feature),
            self.get_y_masked_feature(anode, self.score_feature),
            self.get_x_masked_feature(anode, self.target_feature),
            self.get_y_masked_feature(anode, self.target_feature),
        )
        if masked_segments is None:
            return values
        base, comparison = (np.asarray(s, dtype=bool) for s in masked_segments)
        return values[0][base], values[1][comparison], values[2][base], values[3][comparison]

    def _side_counters(self, base_values, comparison_values, all_values, is_categorical: bool):
        base_counter, base_classes = self.get_counter_values(base_values, all_values, is_categorical)
        comparison_counter, comparison_classes = self.get_counter_values(comparison_values, all_values,
                                                                         is_categorical)
        # both tables list every class of either side, so their rows and columns pair up
        for counter, other in ((base_counter, comparison_counter), (comparison_counter, base_counter)):
            for aclass in other:
                if aclass not in counter:
                    counter[aclass] = 0
        return base_counter, base_classes, comparison_counter, comparison_classes

    def _score_masked_segment(self, anode: TreeNode,
                              masked_segments: Optional[Tuple[List[bool], List[bool]]] = None) -> Optional[float]:
        base_feature, comparison_feature, base_target, comparison_target = self._segment_values(
            anode, masked_segments)
        if len(base_feature) == 0 or len(comparison_feature) == 0:
            # no rows in one frame: nothing to compare
            return None
        base_tc, base_tv, comparison_tc, comparison_tv = self._side_counters(
            base_target, comparison_target, self._target_values_all, self.is_categorical(self.target_feature))
        base_fc, base_fv, comparison_fc, comparison_fv = self._side_counters(
            base_feature, comparison_feature, self._feature_values_all, self.is_categorical(self.score_feature))
        base_cp = self.calculate_conditionals(base_tc, base_fc, base_tv, base_fv)
        comparison_cp = self.calculate_conditionals(comparison_tc, comparison_fc, comparison_tv, comparison_fv)
        self.logger.debug("%s", base_cp)
        self.logger.debug("%s", comparison_cp)
        n_columns = base_cp.shape[1]
        skipped = np.isnan(base_cp).any(axis=0) | np.isnan(comparison_cp).any(axis=0)
        distance = 0.0
        if n_columns and not skipped[0]:
            try:
                distance = self.measure(base_cp[:, 0].tolist(), comparison_cp[:, 0].tolist()).value
            except Exception:
                self.logger.debug(f"base cp shape = {base_cp.shape}")
                self.logger.debug(f"comp cp shape = {comparison_cp.shape}")
                self.logger.debug("%s", base_cp)
                self.logger.debug("%s", comparison_cp)
                raise
        for k in range(1, n_columns):
            if skipped[k]:
                continue
            d = self.measure(base_cp[:, k].tolist(), comparison_cp[:, k].tolist()).value
            if not distance > d:
                distance = d
        return distance

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        return self._score_masked_segment(anode)

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        base_left, base_right = self._split_sides(anode, split_feature, split_function, split_value, "x")
        comparison_left, comparison_right = self._split_sides(anode, split_feature, split_function, split_value, "y")
        num_lhs, num_rhs = int(np.sum(base_left)), int(np.sum(base_right))
        left_score = self._score_masked_segment(anode, (base_left, comparison_left))
        right_score = self._score_masked_segment(anode, (base_right, comparison_right))
        return self._combine_sides(split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                                   right_score)

    def _split_log_lines(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                         right_score) -> List[str]:
        condition = f"{split_feature} {split_symbol} {split_value}"
        return [
            f"{condition} = {num_lhs}  members, not {condition} = {num_rhs} members",
            f"Score for feature {self.score_feature} where {condition} is {left_score}",
            f"Score for feature {self.score_feature} where not ({condition} is {right_score}",
        ]

    def _kernel_split_scores(self, anode, plans) -> Dict[int, SideScores]:
        return _bias_native.concept_drift_side_scores(self, anode, plans)

    def _scored_split(self, column, symbol: str, value, sides: SideScores, i: int) -> Any:
        # no fixed lower bound on a side's rows here: only min_samples decides
        return self._combine_sides(column, symbol, value, int(sides.num_lhs[i]), int(sides.num_rhs[i]),
                                   sides.left[i], sides.right[i])

    def stop_split(self, anode: TreeNode) -> bool:
        if super().stop_split(anode):
            return True
        return anode.score == 0.0

    def get_title(self) -> str:
        return f"Concept Drift for feature {self.score_feature} RCA Decision Tree"

