"""The work behind the local service's request handlers."""

import uuid
from typing import Any, Dict, List, Type

import vemo_ostrel.engine.implementations.test_recommenders as test_recommenders
from vemo_ostrel.engine.implementations.test_recommenders import RecommenderRepository
from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender


def _code_line(state) -> str:
    # States the model hooks make for an argument (model.fit(df[cols], y)) have no statement of their
    # own; they keep their line and their tests instead of failing the scan's whole list.
    statement = state.node.as_string() if state.node is not None else ""
    return "Line " + str(state.line_no) + ": " + statement


def generate_recommendations(
    recommender_repository: RecommenderRepository, scan_results: AbstractCodeScannerResult
) -> List[Dict[str, Any]]:
    """One record per recommended test of every candidate state, sorted by rank (ties keep the
    candidate-state order, then the repository's order)."""
    records = []
    for state in scan_results.candidate_test_states:
        for test in recommender_repository.recommend(state):
            records.append(
                {
                    "vemo_api": "vemo." + test.alias,
                    "description": test.description,
                    "code_line": _code_line(state),
                    "line_no": state.line_no,
                    "test_id": test.alias + "__" + str(uuid.uuid4()),
                    "content": test.to_dict(),
                    "rank": test.get_test_rank(scan_results),
                }
            )
    return sorted(records, key=lambda record: record["rank"])


def get_all_recommenders() -> List[Type[BaseTestRecommender]]:
    """The recommender classes the service's repository is built from, in export order."""
    return [
        getattr(test_recommenders, name) for name in test_recommenders.__all__ if name != "RecommenderRepository"
    ]
