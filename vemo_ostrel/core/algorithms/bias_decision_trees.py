import logging
from typing import Any, Callable, List, Optional, Sequence

import numpy as np
import pandas as pd

from vemo_ostrel.core.algorithms import _bias_native
from vemo_ostrel.core.algorithms.abstract_decision_tree import TreeNode, VemoBaseDecisionTree
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.measures.measures import MeasureCallback, cramersv, pearsons, pointbiserial, rankbiserial


def _required(bias_params: Optional[BiasParams], tree: str) -> BiasParams:
    if bias_params is None:
        raise ValueError(f"{tree} needs bias_params (the protected attribute and its groups)")
    return bias_params


def _many_valued(tree: VemoBaseDecisionTree, acolumn) -> bool:
    """A categorical column with more than two distinct values, a missing value not counted (a binary
    column with gaps stays binary); a column without values fails by name."""
    return sum(1 for value in tree.cat_sets[acolumn] if not pd.isnull(value)) > 2


def _side_lines(score_feature, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                right_score) -> List[str]:
    condition = f"{split_feature} {split_symbol} {split_value}"
    return [
        f"{condition} = {num_lhs} members ,{' ' * 26}not {condition} = {num_rhs} members",
        f"Score for feature {score_feature} where {condition} is {left_score}",
        f"Score for feature {score_feature} where not ({condition} is {right_score}",
    ]


def _larger_side(tree: VemoBaseDecisionTree, split_feature, split_symbol, split_value, num_lhs, num_rhs,
                 left_score, right_score) -> Any:
    """A split is worth its larger side whatever the search direction; a side alone when only it holds
    min_samples rows. On equality, and on a comparison with NaN, the left side stays."""
    if tree.logger.isEnabledFor(logging.DEBUG):
        for line in tree._split_log_lines(split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                                          right_score):
            tree.logger.log(logging.DEBUG, line)
    min_samples = tree.min_samples
    if (num_lhs >= min_samples) == (num_rhs >= min_samples):
        if left_score is None:
            return right_score
        if right_score is None:
            return left_score
        return right_score if right_score > left_score else left_score
    return left_score if num_lhs >= min_samples else right_score


def _split_log_lines(tree, *sides) -> List[str]:
    return _side_lines(tree.score_feature, *sides)


def _group_masks(tree, anode: TreeNode) -> tuple:
    protected = tree.get_x_masked_feature(anode, tree.bias_params.protected)
    return np.isin(protected, tree.bias_params.privileged), np.isin(protected, tree.bias_params.unprivileged)


def _keep_measures(tree, score_feature: str, bias_params: Optional[BiasParams], measures: tuple) -> None:
    tree.cont_cont_measure, tree.cat_cat_measure, tree.cat_cont_measure, tree.binary_cont_measure = measures
    tree.score_feature = score_feature
    tree.bias_params = _required(bias_params, type(tree).__name__)
    tree.measure = tree.cont_cont_measure


def _sides(tree: VemoBaseDecisionTree, anode: TreeNode, split_feature, split_function, split_value):
    """Both sides of a split over the node's rows (a missing split value on neither) and their sizes."""
    left, right = tree._split_sides(anode, split_feature, split_function, split_value)
    return left, right, int(np.sum(left)), int(np.sum(right))


class VemoProxyDecisionTree(VemoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        bias_params: BiasParams,
        cont_cont_measure: MeasureCallback = pearsons,
        cat_cat_measure: MeasureCallback = cramersv,
        cat_cont_measure: MeasureCallback = rankbiserial,
        binary_cont_measure: MeasureCallback = pointbiserial,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold,
                         min_samples=min_samples, max_depth=max_depth, split_on_features=split_on_features,
                         **kwargs)
        _keep_measures(self, score_feature, bias_params,
                       (cont_cont_measure, cat_cat_measure, cat_cont_measure, binary_cont_measure))
        protected = self.bias_params.protected
        if self.is_categorical(score_feature) and self.is_categorical(protected):
            self.measure = self.cat_cat_measure
        elif self.is_categorical(score_feature):
            self.measure = self.cat_cont_measure if _many_valued(self, score_feature) else self.binary_cont_measure
        elif self.is_categorical(protected):
            self.measure = self.cat_cont_measure if _many_valued(self, protected) else self.binary_cont_measure

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.bias_params.protected and acolumn != self.score_feature

    def _ordered(self, x_mask, y_mask) -> tuple:
        return (x_mask, y_mask) if self.is_categorical(self.score_feature) else (y_mask, x_mask)

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        x_mask = self.get_x_masked_feature(anode, self.score_feature)
        y_mask = self.get_y_masked_feature(anode)
        val = abs(self.measure(*self._ordered(x_mask, y_mask)).value)
        if np.isnan(val):
            return None
        return val

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        x_mask = self.get_x_masked_feature(anode, self.score_feature)
        y_mask = self.get_y_masked_feature(anode)
        ids_lhs, ids_rhs, num_lhs, num_rhs = _sides(self, anode, split_feature, split_function, split_value)
        if num_lhs < 2 or num_rhs < 2:
            return None
        left_score = abs(self.measure(*self._ordered(x_mask[ids_lhs], y_mask[ids_lhs])).value)
        right_score = abs(self.measure(*self._ordered(x_mask[ids_rhs], y_mask[ids_rhs])).value)
        return self._combine_sides(split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                                   right_score)

    _split_log_lines = _split_log_lines
    _combine_sides = _larger_side

    def _kernel_split_scores(self, anode, plans):
        return _bias_native.measure_side_scores(self, anode, plans, grouped=False)

    def get_title(self) -> str:
        return f"Proxy RCA Decision Tree {self.bias_params.protected}/{self.score_feature}"


class VemoCorrelationDecisionTree(VemoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        bias_params: BiasParams,
        cont_cont_measure: MeasureCallback = pearsons,
        cat_cat_measure: MeasureCallback = cramersv,
        cat_cont_measure: MeasureCallback = rankbiserial,
        binary_cont_measure: MeasureCallback = pointbiserial,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        target_continuous: bool = False,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        **kwargs,
    ):
        super().__init__(x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold,
                         min_samples=min_samples, max_depth=max_depth, **kwargs)
        _keep_measures(self, score_feature, bias_params,
                       (cont_cont_measure, cat_cat_measure, cat_cont_measure, binary_cont_measure))
        if self.is_categorical(score_feature) and not target_continuous:
            self.measure = self.cat_cat_measure
        elif self.is_categorical(score_feature):
            self.measure = self.cat_cont_measure if _many_valued(self, score_feature) else self.binary_cont_measure
        else:
            target_values = len(pd.unique(y.iloc[:, 0]))
            self.measure = self.cat_cont_measure if target_values > 2 else self.binary_cont_measure

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.score_feature

    _group_masks = _group_masks

    def _difference(self, x_mask, y_mask, mask_priv, mask_unpriv) -> float:
        a, b = (x_mask, y_mask) if self.is_categorical(self.score_feature) else (y_mask, x_mask)
        privileged = self.measure(a[mask_priv], b[mask_priv]).value
        unprivileged = self.measure(a[mask_unpriv], b[mask_unpriv]).value
        return abs(privileged - unprivileged)

    def corr_diff_abs(self, x_mask, y_mask, mask_priv, mask_unpriv) -> float:
        return self._difference(x_mask, y_mask, mask_priv, mask_unpriv)

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        x_mask = self.get_x_masked_feature(anode, self.score_feature)
        y_mask = self.get_y_masked_feature(anode)
        return self._difference(x_mask, y_mask, *self._group_masks(anode))

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        x_mask = self.get_x_masked_feature(anode, self.score_feature)
        y_mask = self.get_y_masked_feature(anode)
        ids_lhs, ids_rhs, num_lhs, num_rhs = _sides(self, anode, split_feature, split_function, split_value)
        if num_lhs < 2 or num_rhs < 2:
            return None
        mask_priv, mask_unpriv = self._group_masks(anode)
        left_score = self.corr_diff_abs(x_mask=x_mask[ids_lhs], y_mask=y_mask[ids_lhs], mask_priv=mask_priv[ids_lhs],
                                        mask_unpriv=mask_unpriv[ids_lhs])
        right_score = self.corr_diff_abs(x_mask=x_mask[ids_rhs], y_mask=y_mask[ids_rhs],
                                         mask_priv=mask_priv[ids_rhs], mask_unpriv=mask_unpriv[ids_rhs])
        return self._combine_sides(split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                                   right_score)

    _split_log_lines = _split_log_lines
    _combine_sides = _larger_side

    def _kernel_split_scores(self, anode, plans):
        # a subclass with its own group difference scores its splits itself
        if type(self).corr_diff_abs is not VemoCorrelationDecisionTree.corr_diff_abs:
            return {}
        return _bias_native.measure_side_scores(self, anode, plans, grouped=True)

    def get_title(self) -> str:
        return f"Correlation RCA Decision Tree {self.score_feature}"


class VemoSkewDecisionTree(VemoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        bias_params: BiasParams,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        **kwargs,
    ):
        super().__init__(x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold,
                         min_samples=min_samples, max_depth=max_depth, **kwargs)
        self.bias_params = _required(bias_params, "VemoSkewDecisionTree")
        self.score_feature = score_feature

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.score_feature

    _group_masks = _group_masks

    def skew_calculation(self, y_mask, mask_priv, mask_unpriv) -> float:
        mask_positive = y_mask == self.bias_params.positive_outcome_label
        mask_priv_positive = mask_priv & mask_positive
        mask_unpriv_positive = mask_unpriv & mask_positive
        volume_unpriv_pos = np.sum(mask_unpriv_positive)
        volume_unpriv = np.sum(mask_unpriv)
        volume_priv_pos = np.sum(mask_priv_positive)
        volume_priv = np.sum(mask_priv)
        unpriv_pos_frac = volume_unpriv_pos / volume_unpriv if volume_unpriv > 0.0 else 0.0
        priv_pos_frac = volume_priv_pos / volume_priv if volume_priv > 0.0 else 0.0
        return abs(unpriv_pos_frac - priv_pos_frac)

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        mask_priv, mask_unpriv = self._group_masks(anode)
        return self.skew_calculation(y_mask=self.get_y_masked_feature(anode), mask_priv=mask_priv,
                                     mask_unpriv=mask_unpriv)

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        y_mask = self.get_y_masked_feature(anode)
        ids_lhs, ids_rhs, num_lhs, num_rhs = _sides(self, anode, split_feature, split_function, split_value)
        if num_lhs < 2 or num_rhs < 2:
            return None
        mask_priv, mask_unpriv = self._group_masks(anode)
        left_score = self.skew_calculation(y_mask=y_mask[ids_lhs], mask_priv=mask_priv[ids_lhs],
                                           mask_unpriv=mask_unpriv[ids_lhs])
        right_score = self.skew_calculation(y_mask=y_mask[ids_rhs], mask_priv=mask_priv[ids_rhs],
                                            mask_unpriv=mask_unpriv[ids_rhs])
        return self._combine_sides(split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                                   right_score)

    _split_log_lines = _split_log_lines
    _combine_sides = _larger_side

    def _kernel_split_scores(self, anode, plans):
        if type(self).skew_calculation is not VemoSkewDecisionTree.skew_calculation:
            return {}
        return _bias_native.skew_side_scores(self, anode, plans)

    def get_title(self) -> str:
        return f"Skew RCA Decision Tree {self.score_feature}"
