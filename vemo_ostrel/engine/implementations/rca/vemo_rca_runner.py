"""Walks a root-cause graph over the data lineage of a scanned script."""

import logging
from typing import Any, List, Optional, Set, Tuple

from vemo_ostrel.engine.entities.rca_config.rca_config import RCAConfig, VemoTestContext
from vemo_ostrel.engine.entities.results.rca_result import RCAResults
from vemo_ostrel.engine.implementations.rca.rca_runner_helpers import (
    get_candidate_transitions,
    update_config_with_context,
)
from vemo_ostrel.engine.implementations.runners.vemo_test_runner import VemoV1ContextAwareRunner

TERMINAL = "T"


class UnknownRCAEntryPointError(Exception):
    """Exception a specified RCA entry point is not found in the RCA graph."""

    def __init__(self, entrypoint: str) -> None:
        super().__init__(f'The entry point "{entrypoint}" provided in the contextis not present in the RCA graph.')


class InvalidRCAContextError(Exception):
    """Exception raised when there is no valid context for a given RCA node."""

    def __init__(self, current_node: str) -> None:
        super().__init__(f"No valid context for node {current_node}.")


class UnknownTestError(Exception):
    """Exception raised when the test specified at an RCA node is unknown."""

    def __init__(self, test_name: str) -> None:
        super().__init__(f"Unable to find test '{test_name}'")


def _state_names(context: VemoTestContext) -> Any:
    return context.dataset.state.names


def run_test_with_context(
    *, test_name: str, test_config: Any, rca_config: RCAConfig, current_context: VemoTestContext,
    current_node: str, test_runner: VemoV1ContextAwareRunner, logger: logging.Logger, logs_storage: Any,
) -> Tuple[Any, bool, Set[str]]:  # fmt: skip
    modified = update_config_with_context(test_config=test_config, current_context=current_context)
    modified.parameters.update(rca_config.tests.config[current_node].get(test_name, {}))
    logger.debug("Test Parameters = %s", modified.parameters)
    logger.info(
        'Running test at test node "%s" for features %s for dataset "%s"',
        current_node, set(current_context.base_features), _state_names(current_context),
    )  # fmt: skip
    results = test_runner.run(test_config=modified, logs_storage=logs_storage)
    logger.debug('\tCompleted test "%s"', test_name)
    if not results.result:
        return results, False, set()
    issues = results.result[1]
    if len(issues) > 0:
        features = {feature for feature in issues["feature"] if feature is not None and feature == feature}
        logger.info(
            'Found %i issues at test node "%s" for features %s for dataset "%s"',
            len(issues), current_node, features or set(current_context.base_features), _state_names(current_context),
        )  # fmt: skip
        # issues that name no feature are charged to every base feature of the context
        return results, True, features or set(current_context.base_features)
    logger.info('Found no issues at test node "%s"', current_node)
    return results, False, set()


def _pair_key(node: str, context: VemoTestContext) -> tuple:
    # by the captured states' identity and columns: comparing states themselves would compare frames
    members = tuple(None if m is None else (id(m.state), tuple(getattr(m, "columns", ()))) for m in context._members())
    return node, members, context.entrypoint


class VemoLineageRCARunner:
    """VemoLineageRCARunner is responsible for executing the RCA process."""

    @staticmethod
    def run(
        rca_config: RCAConfig,
        test_context: VemoTestContext,
        code_scanner_result: Any,
        logs_storage: Optional[Any] = None,
    ) -> RCAResults:
        from vemo_ostrel.engine.test_pool.config_test_pool import ConfigTestPool

        logger = logging.getLogger(__name__)
        logger.setLevel(logging.INFO)
        test_runner = VemoV1ContextAwareRunner(code_scan_results=code_scanner_result)
        test_lookup = {config.alias: config.model_copy(deep=True) for config in ConfigTestPool().list_all_configs}
        rca_graph = rca_config.rca_networkx_graph
        if not test_context.entrypoint:
            rca_entrypoint = rca_config.rca.default_entrypoint
        else:
            rca_entrypoint = test_context.entrypoint
            if rca_entrypoint not in rca_config.tests.nodes:
                raise UnknownRCAEntryPointError(rca_entrypoint)
        logger.debug("Started running RCA at entry point %s", rca_entrypoint)

        stack: List[Tuple[str, VemoTestContext]] = [(rca_entrypoint, test_context)]
        results = {}
        # A pair met again is not re-run: its transition is already in the parent contexts, and a
        # lineage cycle or a repeated path would otherwise run (and snapshot) the same tests again.
        visited: Set[tuple] = set()
        while stack:
            current_node, current_context = stack.pop()
            if not current_context:
                raise InvalidRCAContextError(current_node)
            key = _pair_key(current_node, current_context)
            if key in visited:
                continue
            visited.add(key)
            logger.debug("Running tests at node %s with context %s", current_node, current_context)
            node_issues_stack: List[bool] = []
            node_issue_features: Set[str] = set()
            for test_name in rca_config.tests.nodes[current_node]:
                logger.debug('\tRunning test "%s" with context %s', test_name, current_context)
                test_config = test_lookup.get(test_name)
                if test_config is None:
                    raise UnknownTestError(test_name)
                test_results, has_issues, features = run_test_with_context(
                    test_name=test_name, test_config=test_config, rca_config=rca_config,
                    current_context=current_context, current_node=current_node, test_runner=test_runner,
                    logger=logger, logs_storage=logs_storage,
                )  # fmt: skip
                node_issue_features |= features
                node_issues_stack.append(has_issues)
                results[(current_node, current_context)] = test_results
            candidates = get_candidate_transitions(
                rca_graph=rca_graph, node=current_node, context=current_context,
                issue_features=node_issue_features, node_issues_stack=node_issues_stack,
            )  # fmt: skip
            if any(node_issues_stack):
                logger.debug("Candidate test nodes/contexts indicated by test failure")
            else:
                logger.debug("success = " + str(candidates))
            onward = [(node, context) for node, context in candidates if node != TERMINAL]
            stack.extend(onward)
            for _, context in onward:
                if context != current_context:
                    current_context.parent_contexts.add(context)
        return RCAResults(results=results)
