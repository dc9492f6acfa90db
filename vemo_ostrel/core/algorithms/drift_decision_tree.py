from typing import Any, Callable, List, Optional, Sequence

import numpy as np
import pandas as pd

from vemo_ostrel.core.algorithms import _native_splits
from vemo_ostrel.core.algorithms.abstract_decision_tree import TreeNode, VemoBaseDecisionTree
from vemo_ostrel.core.measures.drift_measures import DriftMeasure, psi


class VemoDriftDecisionTree(VemoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        measure: Callable[[List[float], List[float]], DriftMeasure] = psi,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold,
                         min_samples=min_samples, max_depth=max_depth, maximize=maximize,
                         find_most_granular=find_most_granular, split_on_features=split_on_features, **kwargs)
        self.score_feature = score_feature
        self.measure = measure
        self.disjoint_mask = True
        self.kwargs = kwargs

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.score_feature

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        base = self.get_x_masked_feature(anode, self.score_feature)
        comparison = self.get_y_masked_feature(anode, self.score_feature)
        return self.measure(base, comparison, **self.kwargs).value

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        base = self.get_x_masked_feature(anode, self.score_feature)
        comparison = self.get_y_masked_feature(anode, self.score_feature)
        base_left, base_right = self._split_sides(anode, split_feature, split_function, split_value, "x")
        comparison_left, comparison_right = self._split_sides(anode, split_feature, split_function, split_value,
                                                              "y")
        num_lhs, num_rhs = int(np.sum(base_left)), int(np.sum(base_right))
        if num_lhs < 2 or num_rhs < 2:
            return None
        # base rows first, as for the node's own score
        left_score = self.measure(base[base_left], comparison[comparison_left], **self.kwargs).value
        right_score = self.measure(base[base_right], comparison[comparison_right], **self.kwargs).value
        return self._combine_sides(split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                                   right_score)

    def _split_log_lines(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                         right_score) -> List[str]:
        condition = f"{split_feature} {split_symbol} {split_value}"
        return [
            f"{condition} = {num_lhs} members not {condition} = {num_rhs} members",
            f"Score for feature {self.score_feature} where {condition} is {left_score}",
            f"Score for feature {self.score_feature} where not ({condition} is {right_score}",
        ]

    def _kernel_split_scores(self, anode, plans):
        return _native_splits.drift_side_scores(self, anode, plans)

    def get_title(self) -> str:
        return f"Feature [{self.score_feature}] Drift RCA Decision Tree"
