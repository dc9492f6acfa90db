"""Whole-file runs: the recommended tests of every candidate state, then a root-cause walk per state."""

import logging
from typing import Any, Dict, List, Tuple

from vemo_ostrel.engine.daemons.utils import batch_components

logger = logging.getLogger(__name__)


def run_tests(
    scan_results,
    test_recommender_repository=None,
    test_runner=None,
    rca_repo=None,
    max_tests: int = 15,
    telemetry=None,
) -> Dict[Any, List[Any]]:
    """The results of at most `max_tests` recommended tests per candidate state, by state; a failing
    test is logged and skipped."""
    repository, runner = batch_components(scan_results, test_recommender_repository, test_runner, rca_repo, telemetry)
    results: Dict[Any, List[Any]] = {}
    for state in scan_results.debug_candidate_test_states:
        for test in repository.recommend(state)[:max_tests]:
            try:
                result = runner.run(test)
                results.setdefault(state, []).append(result)
            except Exception:
                logger.debug("Unhandled exception while running %s on variable with names %s", test.name, state.names)
    return results


def run_rca_on_test_results(test_results_dict: Dict[Any, List[Any]], scan_results) -> Dict[Any, Tuple[Any, Any]]:
    """One root-cause walk per state, for its last result that found issues and has a configuration;
    ordered by source line."""
    from vemo_ostrel.engine.entities.rca_config.rca_config import VemoTestContext
    from vemo_ostrel.engine.implementations.rca import VemoLineageRCARunner

    analysed: Dict[Any, Tuple[Any, Any]] = {}
    for state, results in test_results_dict.items():
        for result in results:
            if result.rca_config is None or not result.number_of_issues() > 0 or result.test is None:
                continue
            context = VemoTestContext.from_test(test_config=result.test, scan_results=scan_results)
            analysis = VemoLineageRCARunner.run(
                rca_config=result.rca_config, test_context=context, code_scanner_result=scan_results
            )
            analysed[state] = (result, analysis)
    return dict(sorted(analysed.items(), key=lambda item: item[0].line_no))

