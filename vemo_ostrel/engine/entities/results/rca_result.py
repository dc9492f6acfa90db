"""Results of one root-cause analysis: the test result at every visited (node, context) pair, the
contexts where issues last occur, the lineage they span and a text interpretation."""
from __future__ import annotations

from typing import Any, Dict, Iterator, List, Optional, Set, Tuple

import pandas as pd
from pydantic import BaseModel, Field

from vemo_ostrel.engine.entities.rca_config.rca_config import VemoTestContext
from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult

TerminalContext = Tuple[VemoTestContext, EntityTestResult, Set[str]]


def feature_in_result(afeature: str, testresult: Tuple[Any, pd.DataFrame, Any]) -> bool:
    issues = testresult[1]
    if "feature" not in issues.columns:
        return False
    return afeature in set(issues["feature"].unique())


def _present(state: Any) -> bool:
    """A data state without records counts as absent."""
    return state is not None and len(state) > 0


def _state(member: Any) -> Any:
    return None if member is None else member.state


def interpret_context(context: VemoTestContext, prefix: str = "") -> str:
    model = _state(context.model)
    base_dataset = _state(context.dataset)
    comparison_dataset = _state(context.comparison_dataset)
    lines = []
    if model is not None:
        lines.append(f'{prefix}Model with variable names "{set(model.names)!r}" (created on line {model.line_no})')
    if _present(base_dataset) and not _present(comparison_dataset):
        var_names = ", ".join(base_dataset.names)
        lines.append(f'{prefix}Dataset with variable names "{var_names}" (created on line {base_dataset.line_no})')
    elif _present(base_dataset):
        base_names = ", ".join(base_dataset.names)
        comp_names = ", ".join(comparison_dataset.names)
        lines.append(
            f'{prefix}Dataset with variable names "{base_names}" (created on line {base_dataset.line_no})'
            f' compared with Dataset with variable names "{comp_names}"'
            f" (created on line {comparison_dataset.line_no}).")
    return "\n".join(lines)


def _issues(test_result: EntityTestResult) -> Any:
    """The issues table of a test result, or None when it has no result triple."""
    return test_result.result[1] if test_result.result else None


def _issue_names(test_result: EntityTestResult) -> Set[Any]:
    issues = _issues(test_result)
    if isinstance(issues, pd.DataFrame) and "name" in issues.columns:
        return set(issues["name"].unique())
    return set()


class RCAResults(BaseModel):
    """The RCA Results dataclass."""

    results: Dict[Tuple[str, VemoTestContext], EntityTestResult] = Field(default_factory=dict)

    def _entries_by_context(self) -> Dict[VemoTestContext, List[Tuple[VemoTestContext, EntityTestResult]]]:
        """Entries grouped by equal context, each group in insertion order."""
        grouped: Dict[VemoTestContext, List[Tuple[VemoTestContext, EntityTestResult]]] = {}
        for (_, context), test_result in self.results.items():
            grouped.setdefault(context, []).append((context, test_result))
        return grouped

    def get_terminal_node_context(self) -> List[TerminalContext]:
        """Get the list of RCA nodes that are "terminal", that is, the RCA nodes where an issue
        last occurred when the RCA graph is followed from child node to parents."""
        context_to_results: Dict[VemoTestContext, EntityTestResult] = {}
        for (_, context), test_result in self.results.items():
            context_to_results[context] = test_result
        terminal: List[TerminalContext] = []
        for context, test_result in context_to_results.items():
            current_context_features = test_result.get_results_features()
            issue_count = test_result.number_of_issues()
            if issue_count == 0:
                continue
            if not context.parent_contexts:
                terminal.append((context, test_result, current_context_features or set(context.base_features)))
                continue
            # a parent that was never tested counts as issue-free
            parent_results = [context_to_results[parent] for parent in context.parent_contexts
                              if parent in context_to_results]
            if current_context_features:
                parent_issue_features: Set[str] = set()
                for parent_result in parent_results:
                    if parent_result.number_of_issues() > 0:
                        parent_issue_features |= parent_result.get_results_features()
                node_terminal_features = current_context_features - parent_issue_features
                if node_terminal_features:
                    terminal.append((context, test_result, node_terminal_features))
            else:
                max_parent_issues = max((r.number_of_issues() for r in parent_results), default=0)
                if max_parent_issues < issue_count:
                    terminal.append((context, test_result, set(context.base_features)))
        return terminal

    def get_rca_data_lineage_subgraph(self, lineage_format: str = "dot") -> str:
        """Get the subgraph for the root cause analysis."""
        from vemo_ostrel.engine.utils.lineage_utils import create_lineage_graph_from_nodes

        first_result: Dict[VemoTestContext, EntityTestResult] = {}
        context_stack: List[Tuple[VemoTestContext, EntityTestResult]] = []
        for (_, context), test_result in self.results.items():
            first_result.setdefault(context, test_result)
            if test_result.number_of_issues() > 0 and context.child_context is None:
                context_stack.append((context, test_result))
        node_set = set()
        # each (context, result) pair is expanded once: shared ancestors are not walked again
        done: Set[Tuple[VemoTestContext, int]] = set()
        while context_stack:
            context, test_result = context_stack.pop()
            key = (context, id(test_result))
            if key in done:
                continue
            done.add(key)
            if test_result.number_of_issues() == 0:
                continue
            node_set.add(context.dataset.state)
            for parent in context.parent_contexts:
                if parent not in first_result:
                    raise KeyError(f"No test result for the parent context {parent}")
                context_stack.append((parent, first_result[parent]))
        return create_lineage_graph_from_nodes(states_in_lineage=node_set, lineage_format=lineage_format)

    def interpret(self) -> str:
        results_interpretation = [
            f"Tested : {interpret_context(context)}"
            for (_, context), test_result in self.results.items() if test_result.result
        ]
        rca_path_interpretation = "\n".join(results_interpretation)
        root_causes = [text for text in (self.interpret_features(), self.interpret_base_feature_set()) if text]
        return rca_path_interpretation + " \n\n" + "\n".join(root_causes)

    def _walk_up(self, start: VemoTestContext, qualifies) -> VemoTestContext:
        """Follow the first qualifying parent entry upwards from `start` and return the last context
        reached; a context already visited ends the walk."""
        grouped = self._entries_by_context()
        current = start
        visited = {start}
        while True:
            step = None
            for parent in current.parent_contexts:
                step = next((ctx for ctx, result in grouped.get(parent, ()) if qualifies(parent, result)), None)
                if step is not None:
                    break
            if step is None or step in visited:
                return current
            visited.add(step)
            current = step

    def interpret_features(self) -> str:
        features: Set[str] = set()
        with_triple = [(context, test_result) for (_, context), test_result in self.results.items()
                       if test_result.result]
        for _, test_result in with_triple:
            features |= test_result.get_results_features()

        def shows_feature(afeature):
            def qualifies(_parent, result):
                issues = _issues(result) if result.result is not None else None
                return (isinstance(issues, pd.DataFrame) and len(issues) > 0
                        and afeature in set(issues["feature"].unique()))
            return qualifies

        features_root_cause_lines = []
        for afeature in features:
            start = next(((context, _issues(test_result)) for context, test_result in with_triple
                          if isinstance(_issues(test_result), pd.DataFrame)
                          and feature_in_result(afeature, test_result.result)), None)
            if start is None:
                continue
            feature_start_context, start_issues = start
            feature_current_context = self._walk_up(feature_start_context, shows_feature(afeature))
            context_interpretation = interpret_context(feature_current_context)
            issue_names = set(start_issues["name"].unique())
            features_root_cause_lines.append(
                f'Root cause of issue {issue_names!r} for feature "{afeature}" is at {context_interpretation}')
        return "\n".join(features_root_cause_lines)

    def interpret_base_feature_set(self) -> str:
        if not self.results:
            return ""
        # the same names in another order are the same feature set
        features_set_list: Dict[frozenset, None] = {}
        for (_, context) in self.results:
            if context.base_features:
                features_set_list.setdefault(frozenset(context.base_features), None)

        features_root_cause_lines = []
        for afeature_set in features_set_list:
            start = next(((context, test_result) for (_, context), test_result in self.results.items()
                          if set(context.base_features) == afeature_set and test_result.result is not None),
                         None)
            if start is None:
                continue
            feature_start_context, test_result = start
            issue_set = _issue_names(test_result)

            def qualifies(parent, result):
                return (result.result is not None and set(parent.base_features) == afeature_set
                        and _issue_names(result) == issue_set)

            feature_current_context = self._walk_up(feature_start_context, qualifies)
            context_interpretation = interpret_context(feature_current_context)
            features_root_cause_lines.append(
                f"Root cause(s) of issues {issue_set!r} for feature set {set(afeature_set)!r}"
                f" found at: {context_interpretation}")
        return "\n".join(features_root_cause_lines)
