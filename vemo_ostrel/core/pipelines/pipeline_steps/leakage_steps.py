"""Leakage steps whose correlation measure is chosen per feature from the kinds of the two sides."""

from __future__ import annotations

from abc import abstractmethod
from logging import Logger
from typing import Any, Dict, NamedTuple, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset
from vemo_ostrel.core.datasets.bias_dataset import BiasDataset
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder
from vemo_ostrel.core.measures import MeasureCallback, cramersv, pearsons, pointbiserial, rankbiserial
from vemo_ostrel.core.pipelines.step import Step

__all__ = [
    "LeakageIssueParams",
    "AbstractCustomMetricLeakageStep",
    "TargetCustomMetricLeakageStep",
    "DemographicCustomMetricLeakageStep",
]


class LeakageIssueParams(NamedTuple):
    segment_label: Any
    feature_name: str
    issue_measure_value: float
    issue_name: str
    group_volume: int
    group_volume_issue: str


def distinct_count(values) -> int:
    # a missing value counts as one value of its own
    return int(pd.Series(values).nunique(dropna=False))


def judge_leakage(pipeline, builder, aggregate, issue_name, label, feature, measure, value, volume,
                  issue_threshold, group_threshold) -> Tuple[str, str]:
    """(issue name, volume label) of one scored pair; a leaking pair in a large enough segment
    becomes an issue, any other pair is counted as tested."""
    row_issue = issue_name if np.absolute(value) > issue_threshold else "no_issue"
    volume_issue = "no_issue" if volume > group_threshold else "low_volume_group"
    if row_issue == issue_name and volume >= group_threshold:
        issue = (
            builder.reset()
            .add_issue_name(issue_name)
            .add_feature_name(feature)
            .add_segment(label)
            .add_upper_threshold(issue_threshold)
            .add_measure(measure, value)
            .build()
        )
        aggregate.add_issue_found(issue)
        pipeline.add_issue(issue)
    else:
        aggregate.add_issue_tested()
    return row_issue, volume_issue


def _split_of(dataset: AbstractDataset) -> str:
    """The split the segments run over: training, or validation when training is empty."""
    return "training" if dataset.number_of_training_samples > 0 else "validation"


class AbstractCustomMetricLeakageStep(Step):
    def __init__(
        self,
        cont_cont_measure: MeasureCallback = pearsons,
        cat_cat_measure: MeasureCallback = cramersv,
        cat_cont_measure: MeasureCallback = rankbiserial,
        binary_cont_measure: MeasureCallback = pointbiserial,
        issue_threshold: float = 0.9,
        group_threshold: int = 1000,
    ):
        self.cont_cont_measure = cont_cont_measure
        self.cat_cat_measure = cat_cat_measure
        self.cat_cont_measure = cat_cont_measure
        self.binary_cont_measure = binary_cont_measure
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        self.issue_measure_used = None

    def get_step_name(self) -> str:
        return "CustomMetricStep"

    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Unknown leakage"

    def verify_dataset(self, pipeline) -> bool:
        return hasattr(pipeline.store, "dataset")

    def get_issue_name(self) -> str:
        return "leakage"

    @abstractmethod
    def get_data(self, adataset) -> Tuple[np.ndarray, np.ndarray]:
        """(feature matrix, target-side values) of the split the segments run over."""

    @abstractmethod
    def is_target_binary(self, dataset) -> bool:
        """Whether the target side takes exactly two distinct values."""

    def is_target_categorical(self, dataset) -> bool:
        return bool(dataset.target_categorical)

    def _choose(self, feature_categorical: bool, feature_binary: bool, target_categorical: bool, binary: bool):
        if feature_categorical:
            if target_categorical:
                return self.cat_cat_measure
            return self.binary_cont_measure if feature_binary else self.cat_cont_measure
        if target_categorical:
            return self.binary_cont_measure if binary else self.cat_cont_measure
        return self.cont_cont_measure

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        step_name = self.get_step_name()
        store = pipeline.store
        store.set_default("thresholds", [])
        store.thresholds.extend(
            [
                (step_name, "group_threshold", self.group_threshold),
                (step_name, "issue_threshold", self.issue_threshold),
                (
                    step_name,
                    "issue_metric",
                    [self.cat_cat_measure, self.cat_cont_measure, self.binary_cont_measure, self.cont_cont_measure],
                ),
            ]
        )
        issue_name = self.get_issue_name() + "_issue"
        pipeline.add_tag(self.get_step_tag())

        rows = []
        aggregates: Dict[str, IssueAggregate] = {}
        builder = IssueBuilder()

        if not self.verify_dataset(pipeline):
            raise ValueError('Unable to run "' + self.get_step_name() + '" analysis on pipeline dataset.')
        dataset = store.dataset
        x, y = self.get_data(dataset)
        binary = self.is_target_binary(dataset)
        target_categorical = self.is_target_categorical(dataset)
        feature_names = list(dataset.feature_names)
        categorical = set(dataset.categorical_features)
        two_valued: Dict[str, bool] = {}

        for label in store.segment_masks:
            mask = np.asarray(store.segment_masks[label], dtype=bool)
            x_segment = x[mask]
            y_segment = y[mask]
            volume = int(x_segment.shape[0])
            for i, feature in enumerate(feature_names):
                is_categorical = feature in categorical
                if is_categorical and feature not in two_valued:
                    # decided on the whole dataset, so it is the same in every segment
                    two_valued[feature] = distinct_count(dataset.feature(feature)) == 2
                measure = self._choose(is_categorical, two_valued.get(feature, False), target_categorical, binary)
                self.issue_measure_used = measure
                if is_categorical:
                    name, value = measure(x_segment[:, i], y_segment)
                else:
                    name, value = measure(y_segment, x_segment[:, i])
                aggregate = aggregates.get(name)
                if aggregate is None:
                    aggregate = IssueAggregate(name=issue_name, threshold=(0, self.issue_threshold), measure=measure)
                    aggregates[name] = aggregate
                    pipeline.add_aggregate_issue(aggregate)
                row_issue, volume_issue = judge_leakage(
                    pipeline, builder, aggregate, issue_name, label, feature, measure, value, volume,
                    self.issue_threshold, self.group_threshold,
                )
                rows.append(LeakageIssueParams(label, feature, value, row_issue, volume, volume_issue))

        issue_rows = [row for row in rows if row.issue_name == issue_name]
        setattr(store, self.get_issue_name() + "_data", rows)
        setattr(store, self.get_issue_name() + "_issues", issue_rows)
        summary = store.get("issues_summary", None)
        if summary is not None:
            summary.extend(issue_rows)
            store.issues_summary = summary
        else:
            store.issues_summary = issue_rows


class TargetCustomMetricLeakageStep(AbstractCustomMetricLeakageStep):
    def get_step_name(self) -> str:
        return "TargetLeakageStep"

    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Target leakage"

    def verify_dataset(self, pipeline) -> bool:
        return isinstance(pipeline.store.dataset, AbstractDataset)

    def get_issue_name(self) -> str:
        return "target_leakage"

    def get_data(self, adataset) -> Tuple[np.ndarray, np.ndarray]:
        split = _split_of(adataset)
        return getattr(adataset, "features_" + split).to_numpy(), getattr(adataset, "target_" + split).to_numpy()

    def is_target_binary(self, dataset) -> bool:
        if not dataset.target_categorical:
            return False
        return distinct_count(dataset.target) == 2


class DemographicCustomMetricLeakageStep(AbstractCustomMetricLeakageStep):
    def get_step_name(self) -> str:
        return "DemographicLeakageStep"

    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Demographic leakage"

    def verify_dataset(self, pipeline) -> bool:
        return isinstance(pipeline.store.dataset, BiasDataset)

    def get_issue_name(self) -> str:
        return "demographic_leakage"

    def get_data(self, adataset) -> Tuple[np.ndarray, np.ndarray]:
        split = _split_of(adataset)
        return getattr(adataset, "features_" + split).to_numpy(), getattr(adataset, "protected_" + split).to_numpy()

    def is_target_binary(self, dataset) -> bool:
        return distinct_count(getattr(dataset, "protected_" + _split_of(dataset))) == 2

    def is_target_categorical(self, dataset) -> bool:
        # the protected attribute's own kind, not the target's: groups unless it is listed as continuous
        return dataset.protected_name not in set(dataset.continuous_features)
