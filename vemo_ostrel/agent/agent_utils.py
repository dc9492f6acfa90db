"""Orchestration of the code-fix flow: one code-fix query per root-cause result, the fixes of
each dataset reconciled into one, and all of them spliced into a copy of the source text.

Nothing here executes a proposed fix or writes a file: the fixed source is returned as text for
the user to accept.
"""
from __future__ import annotations

import asyncio
import logging
from collections.abc import Mapping
from typing import Any, Dict, List, Optional, Tuple

from vemo_ostrel.agent.code_fix_base_agent import AbstractCodeFixAgent, FullCodeContext, SingleCodeFix
from vemo_ostrel.agent.code_reconciliation_base_agent import (
    AbstractCodeFixReconciliationAgent,
    CodeReconciliationContext,
    ReconciledSingleCodeFix,
)
from vemo_ostrel.agent.prompts import PydanticPrompt
from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult
from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest
from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vemo_ostrel.engine.utils.code_utils import CodeFixRegion, apply_multiline_code_fix

logger = logging.getLogger(__name__)

SINGLE_FIX_RECONCILIATION = "None needed for single fix"


class SingleCodeFixWithOrigin(SingleCodeFix):
    originating_state: State
    originating_test: EntityTest


def _get_codefix_region_for_state(dataset_state: State) -> CodeFixRegion:
    """The region of the statement that produced ``dataset_state``, all from the node's own
    positions so that start and end are measured on the same statement."""
    node = dataset_state.node
    if node is None:
        raise ValueError(f"Unable to get CodeFixRegion for {dataset_state.names}")
    positions = (node.lineno, node.col_offset, node.end_lineno, node.end_col_offset)
    if any(position is None for position in positions):
        # a guessed position would splice the fix into the wrong text
        raise ValueError(f"Unable to get CodeFixRegion for {dataset_state.names}: "
                         "its statement has no complete source position")
    start_line, start_column, end_line, end_column = positions
    return CodeFixRegion(code=node.as_string(), start_line=start_line, start_column=start_column,
                         end_line=end_line, end_column=end_column)


def _in_scanned_script(state: Any, scan_results: Any) -> bool:
    """Whether the statement of ``state`` is one of the scanned script's own: a state recorded in
    another traced file (a helper module) has line numbers of that file, not of the script."""
    node = getattr(state, "node", None)
    if node is None:
        return False
    script = getattr(scan_results, "script_module", None)
    return script is None or node.root() is script


def _script_region(state: Any, scan_results: Any) -> Optional[CodeFixRegion]:
    """The region of a data state's statement in the scanned script, or None when it has none
    there; a refused region is logged and passes over that dataset only."""
    if not isinstance(state, AbstractDataState) or not _in_scanned_script(state, scan_results):
        return None
    try:
        return _get_codefix_region_for_state(state)
    except ValueError as error:
        logger.warning("No code fix for dataset %s: %s", state.object_id, error)
        return None


def _extract_code_fix_regions_and_metadata(
    dataset_state: AbstractDataState, terminal_features_set: set, rca_test_results: EntityTestResult
) -> Tuple[CodeFixRegion, Dict[str, Any], Dict[str, Any]]:
    region = _get_codefix_region_for_state(dataset_state)
    test_summary = rca_test_results.get_test_results_summary(terminal_features_set=terminal_features_set)
    return region, test_summary, dataset_state.metadata_json()


def _start_queries(agent: AbstractCodeFixAgent, source_code: str, scan_results: Any,
                   rca_results_list: List[Any]) -> List[Tuple[int, FullCodeContext, asyncio.Task]]:
    """One started query per root-cause result that locates code, with the result's position."""
    prompt = PydanticPrompt(imports=scan_results.imports)
    started: List[Tuple[int, FullCodeContext, asyncio.Task]] = []
    try:
        for position, rca_results in enumerate(rca_results_list):
            regions: Dict[int, CodeFixRegion] = {}
            tests: Dict[int, Dict[str, Any]] = {}
            datasets: Dict[int, Dict[str, Any]] = {}
            for context, test_results, features in rca_results.get_terminal_node_context():
                object_id = context.dataset.object_id
                if object_id is None:
                    continue
                state = scan_results.get_state_by_object_id(object_id)
                region = _script_region(state, scan_results)
                if region is None:
                    continue
                regions[object_id] = region
                tests[object_id] = test_results.get_test_results_summary(terminal_features_set=features)
                datasets[object_id] = state.metadata_json()
            if regions:
                code_context = FullCodeContext(original_code=source_code, code_fix_regions=regions,
                                               code_scan_results=scan_results, test_result_metadata=tests,
                                               dataset_metadata=datasets)
                task = asyncio.create_task(agent.query_async(prompt=prompt, code_context=code_context))
                started.append((position, code_context, task))
    except BaseException:
        # queries nobody will read must not run on against the model
        for _, _, task in started:
            task.cancel()
        raise
    return started


def _prepare_code_fix_agent_queries(agent: AbstractCodeFixAgent, source_code: str, scan_results: Any,
                                    rca_results_list: List[Any]) -> List[asyncio.Task]:
    return [task for _, _, task in _start_queries(agent, source_code, scan_results, rca_results_list)]


async def run_agent_code_fix(scan_results: Any, source_code: str, issues: Mapping,
                             agent: Optional[AbstractCodeFixAgent] = None
                             ) -> Dict[int, List[SingleCodeFixWithOrigin]]:
    """Proposed fixes of every dataset the issues' root causes point at, with their origin."""
    if agent is None:
        from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

        agent = PydanticCodeFixAgentProvider.get_instance()
        if agent is None:
            raise ValueError("Unable to get agent instance and none has been provided.")
    origins = [(test_result.test, state) for test_result, (state, _rca) in issues.items()]
    started = _start_queries(agent, source_code, scan_results, [rca for _state, rca in issues.values()])
    fixes_for_states: Dict[int, List[SingleCodeFixWithOrigin]] = {}
    if not started:
        return fixes_for_states
    results = await asyncio.gather(*(task for _, _, task in started), return_exceptions=True)
    failed_count = 0
    for (position, code_context, _task), result in zip(started, results):
        if isinstance(result, BaseException):
            failed_count += 1
            logger.error("Agent query failed: %s", result)
            continue
        test, state = origins[position]
        for fix in result.output.code_fixes:
            if fix.object_id not in code_context.code_fix_regions:
                # only an agent that skips the id check gets here; its fix has no region of its own
                logger.error("Agent query returned a fix for unknown dataset id %s", fix.object_id)
                continue
            fixes_for_states.setdefault(fix.object_id, []).append(SingleCodeFixWithOrigin(
                object_id=fix.object_id, code_fix=fix.code_fix, code_fix_description=fix.code_fix_description,
                originating_state=state, originating_test=test))
    if failed_count == len(results):
        raise results[0]
    deduplicated: Dict[int, List[SingleCodeFixWithOrigin]] = {}
    for object_id, fixes in fixes_for_states.items():
        by_text: Dict[str, SingleCodeFixWithOrigin] = {}
        for fix in fixes:
            by_text[fix.code_fix] = fix  # the last record of a text, at the place of the first
        deduplicated[object_id] = list(by_text.values())
    return deduplicated


async def run_agent_code_fix_reconciliations(
    scan_results: Any, source_code: str, code_fixes_by_state: Mapping[int, List[SingleCodeFix]],
    agent: Optional[AbstractCodeFixReconciliationAgent] = None,
) -> Dict[int, ReconciledSingleCodeFix]:
    """One fix per dataset: a lone fix passes through, several are merged by the agent."""
    if agent is None:
        from vemo_ostrel.agent.implementations.code_reconciliation_agents import (
            PydanticCodeReconciliationAgentProvider,
        )

        agent = PydanticCodeReconciliationAgentProvider.get_instance()
        if agent is None:
            raise ValueError("Unable to create reconciliation agent and none and been provided.")
    tasks: List[Tuple[int, asyncio.Task]] = []
    reconciled: Dict[int, ReconciledSingleCodeFix] = {}
    try:
        for object_id, fixes in code_fixes_by_state.items():
            if len(fixes) > 1:
                state = scan_results.get_state_by_object_id(object_id)
                region = _script_region(state, scan_results)
                if region is None:
                    continue
                code_context = CodeReconciliationContext(
                    original_code=source_code, code_fix_region=region,
                    single_code_fixes=fixes, dataset_metadata=state.metadata_json(),
                    code_scan_results=scan_results)
                tasks.append((object_id, asyncio.create_task(agent.run(code_context=code_context))))
            elif len(fixes) == 1:
                [fix] = fixes
                reconciled[object_id] = ReconciledSingleCodeFix(
                    object_id=object_id, code_fix=fix.code_fix, code_fix_description=fix.code_fix_description,
                    reconciliation_description=SINGLE_FIX_RECONCILIATION)
            else:
                state = scan_results.get_state_by_object_id(object_id)
                message = (f"No code fixes found for {state.names}" if state is not None
                           else f"Unknown dataset with id {object_id}.")
                raise ValueError(message)
    except BaseException:
        # runs already started are stopped and collected, never left running unobserved
        for _, task in tasks:
            task.cancel()
        await asyncio.gather(*(task for _, task in tasks), return_exceptions=True)
        raise
    if tasks:
        results = await asyncio.gather(*(task for _, task in tasks), return_exceptions=True)
        for (object_id, _task), result in zip(tasks, results):
            if isinstance(result, BaseException):
                continue
            if result.output.object_id != object_id:
                # a merged fix is only ever written at the region of the dataset it was asked for
                logger.error("Reconciliation for dataset %s answered for dataset %s; dropped",
                             object_id, result.output.object_id)
                continue
            reconciled[object_id] = result.output
    return reconciled


def apply_reconciled_fixes(src_code: str, scan_results: Any,
                           reconciled_code_fixes: Mapping[int, ReconciledSingleCodeFix]) -> str:
    """``src_code`` with every reconciled fix in place of its dataset's statement, as a new text."""
    regions: Dict[int, CodeFixRegion] = {}
    fixes: Dict[int, str] = {}
    for object_id, fix in reconciled_code_fixes.items():
        state = scan_results.get_state_by_object_id(object_id)
        if state is not None:
            region = _script_region(state, scan_results)
            if region is None:  # a state outside the script: its fix is passed over
                continue
            regions[object_id] = region
        fixes[object_id] = fix.code_fix
    return apply_multiline_code_fix(full_original_code=src_code, code_fixes=fixes, code_fix_regions=regions)
