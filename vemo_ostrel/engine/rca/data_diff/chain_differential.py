"""Raw statistics and differences of every parent/child step along a model's lineage chains."""
from typing import Any, Dict, List, Optional

import pandas as pd

from vemo_ostrel.engine.entities.scanner import AbstractDataState, ModelState
from vemo_ostrel.engine.rca.data_diff.data_differential import DataDifferential

CHAIN_NAMES = ("validation_dataset_chain", "validation_labs_chain",
               "training_dataset_chain", "training_labs_chain")

# metric name -> (operation of DataDifferential, keyword that carries the target column)
_METRICS = {
    "moments": ("diff_moments", "exclude_col"),
    "mi": ("diff_mi", "label_col"),
    "corr": ("diff_corr_matrix", "exclude_col"),
    "corr_det": ("diff_corr_det", "exclude_col"),
    "corr_avg": ("diff_corr_avg_distance", "exclude_col"),
    "cv": ("diff_cv", "exclude_col"),
    "target_corr": ("diff_target_corr_fisher", "target"),
}


def target_column(exclude_col: Optional[str], target_name: str) -> str:
    """The column every statistic of a step leaves out or predicts."""
    return exclude_col if exclude_col else target_name


def _filtered(chain: List[AbstractDataState]) -> List[AbstractDataState]:
    return [state for state in chain if not state.is_lazy]


def _raw_metrics(df: pd.DataFrame, target: str, with_mi: bool) -> Dict[str, Any]:
    # Mutual information is an estimator run; it is paid for only when the caller asks for it.
    mi = DataDifferential.calc_mi(df, target) if with_mi else pd.Series(dtype=float, name="MI")
    return {"moments": DataDifferential.calc_moments(df, exclude_col=target), "mi": mi}


def _step_statistics(child_df: pd.DataFrame, parent_df: pd.DataFrame, metrics: List[str],
                     target: str) -> Dict[str, Any]:
    with_mi = "mi" in metrics
    raw_child = _raw_metrics(child_df, target, with_mi)
    raw_parent = _raw_metrics(parent_df, target, with_mi)
    diffs: Dict[str, Any] = {}
    for metric in metrics:
        if metric in _METRICS:
            operation, keyword = _METRICS[metric]
            diffs[metric] = getattr(DataDifferential, operation)(child_df, parent_df, **{keyword: target})
        else:
            diffs[metric] = f"Unknown metric '{metric}'"
    return {"raw_child_metrics": raw_child, "raw_parent_metrics": raw_parent, "diffs": diffs}


def _pair_record(child, parent, statistics) -> Dict[str, Any]:
    return {"child_state": child, "parent_state": parent, **statistics}


def _top_record(state, index: int) -> Dict[str, Any]:
    return {"child_state": state, "info": f"No parent above index {index}"}


class SingleChainDifferential:
    @staticmethod
    def _compute_for_parent_child(child_df: pd.DataFrame, parent_df: pd.DataFrame, metrics: List[str],
                                  exclude_col: Optional[str] = None,
                                  target_name: str = "target") -> Dict[str, Any]:
        return _step_statistics(child_df, parent_df, metrics, target_column(exclude_col, target_name))

    @staticmethod
    def run_full_chain_analysis(chain: List[AbstractDataState], metrics: Optional[List[str]] = None,
                                exclude_col: Optional[str] = None,
                                target_name: Optional[str] = None) -> Dict[int, Dict[str, Any]]:
        metrics = ["moments"] if metrics is None else metrics
        target_name = "target" if target_name is None else target_name
        filtered = _filtered(chain)
        steps: Dict[int, Dict[str, Any]] = {}
        for i in range(len(filtered) - 1):
            child, parent = filtered[i], filtered[i + 1]
            statistics = SingleChainDifferential._compute_for_parent_child(
                child_df=child.dataframe, parent_df=parent.dataframe, metrics=metrics,
                exclude_col=exclude_col, target_name=target_name)
            steps[i] = _pair_record(child, parent, statistics)
        if filtered:
            steps[len(filtered) - 1] = _top_record(filtered[-1], len(filtered) - 1)
        return steps


class ChainDifferential:
    def __init__(self, validation_dataset_chain: List[AbstractDataState],
                 validation_labs_chain: List[AbstractDataState],
                 training_dataset_chain: List[AbstractDataState],
                 training_labs_chain: List[AbstractDataState], model: Optional[ModelState] = None):
        self.validation_dataset_chain = _filtered(validation_dataset_chain)
        self.validation_labs_chain = _filtered(validation_labs_chain)
        self.training_dataset_chain = _filtered(training_dataset_chain)
        self.training_labs_chain = _filtered(training_labs_chain)
        self.model = model
        if model is not None and model.training_labels is not None:
            self.target_name = model.training_labels.features[0]
        else:
            self.target_name = "target"

    def _chains(self):
        return [getattr(self, name) for name in CHAIN_NAMES]

    def run_full_chain_analysis(self, metrics: Optional[List[str]] = None,
                                exclude_col: Optional[str] = None) -> Dict[str, Dict[int, Dict[str, Any]]]:
        metrics = ["moments"] if metrics is None else metrics

        def compute_for_chain(child_df: pd.DataFrame, parent_df: pd.DataFrame) -> Dict[str, Any]:
            return _step_statistics(child_df, parent_df, metrics, target_column(exclude_col, self.target_name))

        chains = self._chains()
        results: Dict[str, Dict[int, Dict[str, Any]]] = {name: {} for name in CHAIN_NAMES}
        longest = max((len(chain) for chain in chains), default=0)
        for i in range(longest):
            for name, chain in zip(CHAIN_NAMES, chains):
                if i >= len(chain):
                    continue
                child = chain[i]
                if i == len(chain) - 1:
                    results[name][i] = _top_record(child, i)
                    continue
                parent = chain[i + 1]
                child_df = child.dataframe
                parent_df = parent.dataframe
                results[name][i] = _pair_record(child, parent, compute_for_chain(child_df, parent_df))
        return results
