from typing import Any, Callable, List, Optional, Sequence, Tuple

from vemo_ostrel.core.algorithms.abstract_dataset_decision_tree import SplitMode, TreeNode, VemoBaseDecisionTree
from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vemo_ostrel.core.measures.drift_measures import DriftMeasure, psi


class VemoDriftDecisionTree(VemoBaseDecisionTree):
    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        score_feature: str,
        measure: Callable[[Any, Any], DriftMeasure] = psi,
        maximize: bool = True,
        threshold: float = 0.5,
        stop_min_threshold: Optional[float] = None,
        stop_max_threshold: Optional[float] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(x=base_dataset, y=comparison_dataset, threshold=threshold,
                         stop_min_threshold=stop_min_threshold, stop_max_threshold=stop_max_threshold,
                         min_samples=min_samples, max_depth=max_depth, maximize=maximize,
                         find_most_granular=find_most_granular, disjoint_mask=True,
                         dataset_segment=DatasetSegment.ALL, cont_split_mode=SplitMode.PERCENTILES,
                         split_on_features=split_on_features, **kwargs)
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.score_feature = score_feature
        self.drift_measure = measure
        self.kwargs = kwargs
        if self.x.number_of_samples == 0:
            raise ValueError("The dataset has no data to use for drift calculation.")

    def is_split_feature(self, acolumn: str) -> bool:
        return super().is_split_feature(acolumn) and acolumn != self.score_feature

    def calculate_score(self, anode: TreeNode) -> Any:
        return self.score_condition(anode.x_mask)

    def score_condition(self, condition: str) -> Any:
        base = self.base_dataset.get_segment_data(name=self.score_feature, mask=condition,
                                                  dataset_segment=self.dataset_segment)
        comparison = self.comparison_dataset.get_segment_data(name=self.score_feature, mask=condition,
                                                              dataset_segment=self.dataset_segment)
        return self.drift_measure(base, comparison, **self.kwargs).value

    def score_split(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> Any:
        return self._score_sides(anode, split_value, split_feature, split_symbol)

    def _side_lines(self, text: str, left: Optional[Tuple[Any, str]], right: Optional[Tuple[Any, str]]) -> List[str]:
        lines = []
        if left is not None:
            lines += [f"Score where {text} is {left[0]}", f"Filter = {left[1]}"]
        if right is not None:
            lines.append(f"Score where not ({text}) is {right[0]}")
            if left is not None:
                lines.append(f"Filter = {right[1]}")
        return lines

    def get_title(self) -> str:
        return f"Feature [{self.score_feature}] Drift RCA Decision Tree"
