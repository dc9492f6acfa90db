"""A small threshold tree whose node score is the mean of its target rows, for the tree core's tests."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.algorithms.abstract_decision_tree import VemoBaseDecisionTree


class MeanTree(VemoBaseDecisionTree):
    def calculate_score(self, anode):
        values = self.get_y_masked_feature(anode)
        return float(np.mean(values)) if len(values) else None

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        left, right = self._split_sides(anode, split_feature, split_function, split_value)
        values = self.get_y_masked_feature(anode)
        if left.sum() < 2 or right.sum() < 2:
            return None
        return self._combine_sides(split_feature, split_symbol, split_value, int(left.sum()), int(right.sum()),
                                   float(values[left].mean()), float(values[right].mean()))


@pytest.fixture
def mean_tree():
    def build(x, target, **kwargs):
        return MeanTree(pd.DataFrame(x), pd.DataFrame({"target": target}), **kwargs)

    return build
