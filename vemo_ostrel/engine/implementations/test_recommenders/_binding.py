"""What the pool-based recommenders share: the record of a bound state and de-duplication."""

from typing import Any, Dict, Iterable, List

from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState
from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest


def state_record(state) -> Dict[str, Any]:
    return {"names": list(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


def bind_pair(test: EntityTest, state, comparison_state) -> None:
    """Bind `state` as the dataset and `comparison_state` as the comparison dataset; the metadata
    holds only the two records afterwards."""
    test.parameters["dataset"] = state.object_id
    test.parameters["comparison_dataset"] = comparison_state.object_id
    test.metadata = {
        "parameters": {"dataset": state_record(state), "comparison_dataset": state_record(comparison_state)}
    }


def unique(tests: Iterable[EntityTest]) -> List[EntityTest]:
    """Equal configurations once, the first of each kept in place."""
    seen = set()
    kept = []
    for test in tests:
        if test not in seen:
            seen.add(test)
            kept.append(test)
    return kept


def data_parents(state) -> List[AbstractDataState]:
    """The direct data parents of `state`, earliest capture first: a parent set has no order of its own,
    and ordering by line keeps the recommendations of one scan in the same order on every run."""
    parents = [p for p in state.parent if isinstance(p, AbstractDataState)]
    return sorted(parents, key=lambda p: (p.line_no, sorted(p.names)))
