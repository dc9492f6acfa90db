"""Comparison of a metric between the privileged and the unprivileged group."""

from __future__ import annotations

from typing import Any, Callable, Dict, Tuple

import numpy as np

from vemo_ostrel.core.calculation_handlers import get_calculation_handler

# the counterfactual metric compares groups itself; a per-group value means nothing
_GROUP_FREE_METRIC = "individual_fairness_cf"


def _group_value(metric, pred, label, data, protected, group, positive_outcome_label, negative_outcome_label):
    mask = np.isin(protected, group)
    kwargs = dict(
        pred=pred[mask],
        label=label[mask],
        positive_outcome_label=positive_outcome_label,
        negative_outcome_label=negative_outcome_label,
    )
    if data is not None:
        kwargs["data"] = data[mask]
    return metric(**kwargs).value


def _group_values(metric, pred, label, protected, data, privileged, unprivileged,
                  positive_outcome_label, negative_outcome_label) -> Tuple[Any, Any]:
    privileged_value = _group_value(metric, pred, label, data, protected, privileged,
                                    positive_outcome_label, negative_outcome_label)
    unprivileged_value = _group_value(metric, pred, label, data, protected, unprivileged,
                                      positive_outcome_label, negative_outcome_label)
    return privileged_value, unprivileged_value


def metric_diff(
    metric: Callable = None,
    pred=None,
    label=None,
    protected=None,
    data=None,
    privileged=None,
    unprivileged=None,
    positive_outcome_label=None,
    negative_outcome_label=None,
    *args,
    **kwargs,
) -> Dict[str, Any]:
    name = metric.__name__
    if name == _GROUP_FREE_METRIC:
        return {name: np.nan}

    handler = get_calculation_handler("metric_diff", type(pred) if data is None else type(data))
    if handler is not None:
        return {
            name: handler(
                *args,
                metric=metric,
                pred=pred,
                label=label,
                protected=protected,
                data=data,
                privileged=privileged,
                unprivileged=unprivileged,
                positive_outcome_label=positive_outcome_label,
                negative_outcome_label=negative_outcome_label,
                **kwargs,
            )
        }

    privileged_value, unprivileged_value = _group_values(
        metric, pred, label, protected, data, privileged, unprivileged,
        positive_outcome_label, negative_outcome_label,
    )
    # a NaN on either side gives NaN by itself; a zero is a real value
    return {name: privileged_value - unprivileged_value}


def metric_protected(
    metric: Callable,
    pred=None,
    label=None,
    protected=None,
    data=None,
    privileged=None,
    unprivileged=None,
    positive_outcome_label=None,
    negative_outcome_label=None,
    *args,
    **kwargs,
) -> Dict[str, Tuple]:
    name = metric.__name__
    if name == _GROUP_FREE_METRIC:
        return {name: ("privileged", np.nan, "unprivileged", np.nan)}
    privileged_value, unprivileged_value = _group_values(
        metric, pred, label, protected, data, privileged, unprivileged,
        positive_outcome_label, negative_outcome_label,
    )
    return {name: ("privileged", privileged_value, "unprivileged", unprivileged_value)}


def predictions_changed(predi, predf, positive_outcome_label, negative_outcome_label) -> Dict[str, int]:
    predi, predf = np.asarray(predi), np.asarray(predf)
    initial_pos, initial_neg = predi == positive_outcome_label, predi == negative_outcome_label
    final_pos, final_neg = predf == positive_outcome_label, predf == negative_outcome_label
    pos_changed = int(np.sum(initial_pos & final_neg))
    neg_changed = int(np.sum(initial_neg & final_pos))
    return {
        "pos_outcome_changed": pos_changed,
        "neg_outcome_changed": neg_changed,
        "all_outcome_changed": pos_changed + neg_changed,
        "count_all_pos_changed": int(np.sum(final_pos)) - int(np.sum(initial_pos)),
        "count_all_neg_changed": int(np.sum(final_neg)) - int(np.sum(initial_neg)),
    }
