"""A model's lineage chains, and flat tables and log reports over the chain differential's results."""
import logging
from typing import Any, List, Mapping, Optional, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.engine.entities.scanner import AbstractDataState, ModelState

logger = logging.getLogger(__name__)

TARGET_CORR_COLUMNS = ["child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent"]


class NoModelError(ValueError):
    """The scan result holds no model state to analyse."""


def gather_parent_chain(final_state: Optional[AbstractDataState]) -> List[AbstractDataState]:
    chain: List[AbstractDataState] = []
    seen = set()
    state = final_state
    while state is not None and id(state) not in seen:
        chain.append(state)
        seen.add(id(state))
        if not state.parent:
            break
        parent = next(iter(state.parent))
        # A lineage cycle would otherwise walk forever: stop before a state already in the chain.
        state = parent if isinstance(parent, AbstractDataState) else None
    return chain


def get_model_chains(res: Any) -> Tuple[Optional[ModelState], List, List, List, List]:
    models = res.get_models()
    if not models:
        raise NoModelError("The scan result holds no model state: a model must be trained in the "
                           "scanned code before its data lineage can be compared.")
    # The last model state is the one the analysis is about; a name lookup would return the
    # earliest state seen under the same name instead.
    model = models[-1]
    validation_start = model.validation_dataset[0] if model.validation_dataset else None
    validation_labels_start = model.validation_labels[0] if model.validation_labels else None
    return (model,
            gather_parent_chain(validation_start),
            gather_parent_chain(validation_labels_start),
            gather_parent_chain(model.training_dataset),
            gather_parent_chain(model.training_labels))


def _stored_tables(raw_results: Mapping, metric: str):
    """(chain, step, table) for every non-empty table stored under `metric`, in stored order."""
    for chain_name, steps in raw_results.items():
        for step_idx, record in steps.items():
            table = record.get("diffs", {}).get(metric)
            if isinstance(table, pd.DataFrame) and not table.empty:
                yield chain_name, step_idx, table


def extract_cv_significance(raw_results: Mapping) -> pd.DataFrame:
    parts = []
    for chain_name, step_idx, table in _stored_tables(raw_results, "cv"):
        n = len(table)
        parts.append(pd.DataFrame({
            "chain": [chain_name] * n,
            "step": [step_idx] * n,
            "feature": table["feature"].tolist() if "feature" in table.columns else ["?"] * n,
            "p_value": table["p_value"].tolist() if "p_value" in table.columns else [np.nan] * n,
            "significant_10": (table["significant_10"].tolist() if "significant_10" in table.columns
                               else [0] * n),
        }))
    return pd.concat(parts, ignore_index=True) if parts else pd.DataFrame()


def extract_target_corr_info(raw_results: Mapping) -> pd.DataFrame:
    parts = []
    for chain_name, step_idx, table in _stored_tables(raw_results, "target_corr"):
        n = len(table)
        # A row read as one series takes a common type: all-numeric tables give floats throughout.
        values = table.to_numpy()
        columns = {name: i for i, name in enumerate(table.columns)}
        part = {"chain": [chain_name] * n, "step": [step_idx] * n, "feature": list(table.index)}
        for name in TARGET_CORR_COLUMNS:
            part[name] = list(values[:, columns[name]]) if name in columns else [np.nan] * n
        parts.append(pd.DataFrame(part))
    return pd.concat(parts, ignore_index=True) if parts else pd.DataFrame()


def print_moments_significance(significance_dict: Mapping) -> None:
    logger.info("\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===")
    for chain_name, steps in significance_dict.items():
        for step_idx, table in steps.items():
            if table.empty:
                logger.info("Chain: %s, Step: %s -> No data or no parent above this step", chain_name, step_idx)
                continue
            logger.info("\nChain: %s, Step: %s", chain_name, step_idx)
            logger.info("\n%s", table)
