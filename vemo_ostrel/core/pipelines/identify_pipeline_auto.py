"""Bias-source and feature-leakage pipelines whose segments are cut by issue trees."""

from __future__ import annotations

import numpy as np

from vemo_ostrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vemo_ostrel.core.pipelines.identify_pipeline import (
    BiasSourceBase,
    StoreAccessors,
    adopt_parent_model,
    measure_name,
    prepare_store,
    save_labelled_segments,
)
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.steps import DemographicLeakageStep, GetTreeSegmentLabelStep, TargetLeakageStep
from vemo_ostrel.core.store import Store

__all__ = ["IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"]


class IdentifyBiasSourcesAuto(StoreAccessors, BiasSourceBase, Pipeline):
    TYPE = "identify"

    def __init__(
        self,
        pipeline: Pipeline | None = None,
        identify_model=None,
        train_model_segment: bool = False,
        steps: list | None = None,
        store: Store | None = None,
        fit_metrics: list | None = None,
        bias_metric=None,
        cutoff: float = 0.4,
        random_seed: int = 4,
        min_cluster_size: int = 1000,
        continuous_continuous_measure=pearsons,
        categorical_categorical_measure=cramersv,
        binary_continuous_measure=pointbiserial,
        categorical_continuous_measure=rankbiserial,
        **kwargs,
    ):
        self.set_bias_fields(identify_model, fit_metrics, bias_metric, random_seed, continuous_continuous_measure,
                             categorical_categorical_measure, binary_continuous_measure,
                             categorical_continuous_measure)
        if not steps:
            steps = [
                GetTreeSegmentLabelStep(
                    proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2,
                    group_threshold=min_cluster_size, max_tree_depth=5,
                    continuous_continuous_measure=self.continuous_continuous_measure,
                    categorical_categorical_measure=self.categorical_categorical_measure,
                    categorical_continuous_measure=self.categorical_continuous_measure,
                    binary_continuous_measure=self.binary_continuous_measure,
                ),
            ]
            steps += self.segment_evaluation_steps(train_model_segment, cutoff, min_cluster_size, min_cluster_size)
        store = prepare_store(pipeline, store)
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)
        self.warn_if_fitted()

    def run(self) -> None:
        # the segment fits must use the model that the run names, as in the label-segmented variant
        adopt_parent_model(self, into_steps=True)
        super().run()


class IdentifyFeatureLeakPipelineAuto(StoreAccessors, Pipeline):
    TYPE = "identify-feature-leak-auto"

    def __init__(
        self,
        pipeline: Pipeline | None = None,
        steps: list | None = None,
        store: Store | None = None,
        issue_metric=None,
        random_seed: int = 4,
        **kwargs,
    ):
        self.issue_metric = issue_metric if issue_metric else np.corrcoef
        self.random_seed = random_seed
        if not steps:
            leak = dict(issue_metric=self.issue_metric, issue_threshold=0.9, group_threshold=1000)
            steps = [
                GetTreeSegmentLabelStep(proxy_threshold=0.6, skew_threshold=0.2, correlation_threshold=0.2,
                                        group_threshold=1000, max_tree_depth=5),
                TargetLeakageStep(**leak),
                DemographicLeakageStep(**leak),
            ]
        store = prepare_store(pipeline, store)
        super().__init__(steps=steps, parent_pipeline=pipeline, store=store, **kwargs)
        self.add_tag("IdentifyDataLeakageAuto")

    def get_issues_all(self):
        return self.store.target_leakage_data, self.store.demographic_leakage_data

    def run(self) -> None:
        super().run()
        # the segments the issues point at are kept, so a reader can resolve an issue's segment
        named = {issue.segment for issue in self.issues if issue.segment is not None}
        if named:
            tags = {measure_name(self.issue_metric)}
            save_labelled_segments(self, lambda label: set(tags), labels=named)
