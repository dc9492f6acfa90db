"""Steps of a root-cause walk: which graph edges a node's outcome allows and the contexts they lead to."""

import copy
from typing import Any, List, Optional, Set, Tuple

from vemo_ostrel.engine.entities.rca_config.rca_config import (
    LineageTransitionOption,
    TransitionCondition,
    VemoDataset,
    VemoTestContext,
)
from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState

# Context field moved up the lineage for each transition option, in the order they are compared.
_SLOTS = (
    (LineageTransitionOption.BASE, "dataset"),
    (LineageTransitionOption.COMPARISON, "comparison_dataset"),
    (LineageTransitionOption.COMPARISON_LABEL, "comparison_dataset_labels"),
    (LineageTransitionOption.BASE_LABEL, "dataset_labels"),
)


def is_valid_transition(*, agraph: Any, anedge: Tuple[str, str], current_node_has_issues: bool) -> bool:
    condition = agraph.edges[anedge]["condition"]
    if condition == TransitionCondition.either:
        return True
    if condition == TransitionCondition.success:
        return not current_node_has_issues
    if condition == TransitionCondition.failure:
        return bool(current_node_has_issues)
    return False


def get_valid_parent_datastates(
    dataset: VemoDataset, feature_filter: Optional[Set[str]] = None, required_base_features: Optional[Set[str]] = None
) -> List[VemoDataset]:
    parents = []
    for parent in dataset.state.parent:
        # a model or agent among the parents (predictions made by a model) has no data to test
        if not isinstance(parent, AbstractDataState):
            continue
        if feature_filter is None:
            keep = True
        elif not required_base_features:
            keep = any(parent.feature_present_in_datastate(feature) for feature in feature_filter)
        else:
            features = set(parent.features)
            keep = all(feature in features for feature in required_base_features)
        if not keep:
            continue
        column_filter = None
        if feature_filter is not None:
            column_filter = sorted(set(feature_filter) & set(parent.features))
        parents.append(VemoDataset.from_scanned_state(parent, is_base=False, column_filter=column_filter))
    return parents


def get_valid_parent_contexts(
    *,
    rcacontext: VemoTestContext,
    feature_filter: Optional[Set[str]] = None,
    entrypoint: Optional[str] = None,
    data_lineage_transition_options: LineageTransitionOption = LineageTransitionOption.BASE,
    maintain_base_comparison_linkage: bool = False,
) -> List[VemoTestContext]:
    entrypoint = entrypoint if entrypoint is not None else rcacontext.entrypoint
    slot = next((field for option, field in _SLOTS if data_lineage_transition_options == option), None)
    if slot is None:
        raise NotImplementedError("Unknown data lineage transition specified.")
    moved = getattr(rcacontext, slot)
    if moved is None:
        return []
    parent_datasets = get_valid_parent_datastates(moved, feature_filter, set(rcacontext.base_features))
    contexts = [
        rcacontext.model_copy(
            update={slot: parent, "entrypoint": entrypoint, "child_context": rcacontext, "parent_contexts": set()}
        )
        for parent in parent_datasets
    ]
    comparison = rcacontext.comparison_dataset
    if maintain_base_comparison_linkage and comparison is not None:
        base_state, comparison_state = rcacontext.dataset.state, comparison.state
        between = rcacontext.dataset.state.get_all_states_between(comparison_state)
        if data_lineage_transition_options == LineageTransitionOption.BASE:
            contexts = [c for c in contexts if c.dataset.state in between or c.dataset.state is comparison_state]
        elif data_lineage_transition_options == LineageTransitionOption.COMPARISON:
            contexts = [
                c for c in contexts
                if c.comparison_dataset.state in between or c.comparison_dataset.state is base_state
            ]  # fmt: skip
    return contexts


def get_candidate_transitions(
    rca_graph: Any, node: str, context: VemoTestContext, issue_features: Set[str], node_issues_stack: List[bool]
) -> List[Tuple[str, VemoTestContext]]:
    has_issues = any(node_issues_stack)
    if node not in rca_graph:
        return []
    candidates = []
    for source, target, options in rca_graph.out_edges(node, data=True):
        if options["switch_to_parent_context"]:
            contexts = get_valid_parent_contexts(
                rcacontext=context,
                feature_filter=issue_features if options["feature_filter"] else None,
                data_lineage_transition_options=options["lineage_transition_option"],
                maintain_base_comparison_linkage=options["maintain_base_comparison_linkage"],
            )
        else:
            contexts = [context]
        if is_valid_transition(agraph=rca_graph, anedge=(source, target), current_node_has_issues=has_issues):
            candidates.extend((str(target), next_context) for next_context in contexts)
    return candidates


def update_parameter_and_metadata(test_config: Any, akey: str, asubkey: str, parameter_value: Any, metadata_value: Any):
    test_config.parameters[akey] = parameter_value
    parameters = test_config.metadata.setdefault("parameters", {})
    parameters.setdefault(akey, {})[asubkey] = metadata_value


def update_config_with_context(test_config: Any, current_context: VemoTestContext) -> Any:
    config = test_config.model_copy(deep=True)
    if current_context.model is not None:
        config.parameters["model"] = current_context.model.state.object_id
    if "features" in config.parameters and current_context.base_features:
        config.parameters["features"] = copy.copy(current_context.base_features)
    dataset = current_context.dataset
    update_parameter_and_metadata(config, "dataset", "features", dataset.state.object_id, dataset.columns)
    if current_context.dataset_labels is not None:
        labels = current_context.dataset_labels
        update_parameter_and_metadata(config, "dataset_label", "features", labels.state.object_id, labels.columns)
    if current_context.comparison_dataset is not None:
        comparison = current_context.comparison_dataset
        update_parameter_and_metadata(
            config, "comparison_dataset", "features", comparison.state.object_id, comparison.columns
        )
        if current_context.comparison_dataset_labels is not None:
            labels = current_context.comparison_dataset_labels
            update_parameter_and_metadata(
                config, "comparison_dataset_label", "features", labels.state.object_id, labels.columns
            )
    return config
