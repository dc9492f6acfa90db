"""Pipelines that look for the sources of bias and for feature leakage in a dataset's training rows."""

from __future__ import annotations

from typing import Any, Callable, Iterable

import numpy as np

from vemo_ostrel.core.issues import SegmentBuilder
from vemo_ostrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vemo_ostrel.core.metrics.accuracy import accuracy, true_pos_rate
from vemo_ostrel.core.models import DefaultRandomForestClassifier
from vemo_ostrel.core.pipelines.data_pipeline import DATA_LEAK_WARNING
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.pipeline_steps.leakage_steps import (
    DemographicCustomMetricLeakageStep,
    TargetCustomMetricLeakageStep,
)
from vemo_ostrel.core.pipelines.steps import (
    DemographicLeakageStep,
    FitSegmentStep,
    GetGroupLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    TargetLeakageStep,
)
from vemo_ostrel.core.store import Store

__all__ = [
    "IdentifyBiasSources",
    "IdentifyLeakagePipeline",
    "IdentifyTargetLeakagePipeline",
    "IdentifyDemographicLeakagePipeline",
]

FITTED_MODEL_WARNING = DATA_LEAK_WARNING

BIAS_SOURCE_THRESHOLDS = {
    "proxy_issue": (0.0, 0.5),
    "correlation_issue": (0.0, 0.2),
    "skew_threshold": (0.0, 0.2),
    "limited_features_threshold": (0.0, 0.2),
    "sampling_threshold": (0.8, 1.0),
}

_BIAS_SOURCE_GROUPS = ["unsupervised", "feature_level"]
_LEAKAGE_GROUPS = ["cluster_level", "feature_level"]


def prepare_store(pipeline: Pipeline | None, store: Store | None) -> Store:
    """The given store, else a new one under the data pipeline's; the metric maps are added where the chain
    lacks them."""
    if not store:
        store = Store(parent_store=pipeline.store) if pipeline else Store()
    for name in ("computed_metrics", "protected_metrics", "diff_metrics"):
        store.set_default(name, {})
    return store


def measure_name(measure: Callable) -> str:
    return getattr(measure, "__name__", str(measure))


def adopt_parent_model(pipeline: Pipeline, into_steps: bool) -> None:
    parent = pipeline.parent
    if parent is None or not hasattr(parent, "model"):
        return
    pipeline.log.info("Using parent model")
    pipeline.model = parent.model
    if into_steps:
        for step in pipeline.steps or ():
            if hasattr(step, "model"):
                step.model = pipeline.model


def save_labelled_segments(pipeline: Pipeline, tags_of: Callable[[Any], set], labels: Iterable | None = None) -> None:
    """One segment per label of the store's masks (or of `labels`, in the masks' order)."""
    store = pipeline.store
    masks = store.segment_masks
    wanted = None if labels is None else set(labels)
    builder = SegmentBuilder()
    for label in masks:
        if wanted is not None and label not in wanted:
            continue
        tags = tags_of(label)
        segment = (
            builder.reset()
            .add_name(label)
            .add_tag(tags)
            .add_business_rule(store.segment_business_rules[label])
            .add_mask(masks[label])
            .build()
        )
        pipeline.add_segment(segment)


class StoreAccessors:
    """Reads of the store chain shared by the bias-source and leakage pipelines."""

    def get_debias_params_by_key(self, key: str):
        """used to return bias params artefacts logged by Name"""
        return getattr(self.store.bias_params, key, None)

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_issues(self):
        return self.store.issues_summary

    def get_profile(self):
        return self.store.profiler_dataframe_top5

    def get_dataset(self):
        return self.store.dataset


class BiasSourceBase:
    """Fields, evaluation steps and factory shared by the two bias-source pipelines."""

    def set_bias_fields(self, identify_model, fit_metrics, bias_metric, random_seed, continuous_continuous_measure,
                        categorical_categorical_measure, binary_continuous_measure,
                        categorical_continuous_measure) -> None:
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure
        self.model = identify_model if identify_model else DefaultRandomForestClassifier()
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric if bias_metric else true_pos_rate
        self.random_seed = random_seed
        self.thresholds = dict(BIAS_SOURCE_THRESHOLDS)

    def segment_evaluation_steps(self, train_model_segment, cutoff, profiler_group_threshold,
                                 min_cluster_size) -> list:
        """Fit, rank, profile and protected statistics: the steps after the segmentation."""
        return [
            FitSegmentStep(
                model=self.model, fit_metrics=self.fit_metrics, bias_metric=self.bias_metric,
                train_model_segment=train_model_segment,
            ),
            RankBiasedSegmentsStep(cutoff=cutoff),
            ProfilerStep(descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                         group_threshold=profiler_group_threshold),
            ProtectedStatsStep(
                low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, priv_skew_threshold=0.2,
                unpriv_skew_threshold=0.2, limited_features_threshold=0.2, correlation_threshold=0.2,
                proxy_threshold=0.5, group_threshold=min_cluster_size,
            ),
        ]

    @classmethod
    def from_debias_pipeline(cls, debias_pipeline, identify_model=None, **kwargs):
        store = Store(parent_store=debias_pipeline.store)
        store.dataset = debias_pipeline.store.repaired_datasets[-1]
        # a missing model gets a fresh one in the constructor: a shared one would carry fits across pipelines
        return cls(pipeline=debias_pipeline.data_pipeline, identify_model=identify_model, store=store, **kwargs)

    def auto_debias(self) -> None:
        return None

    def warn_if_fitted(self) -> None:
        if getattr(self.model, "model_fitted", None) is not None:
            self.log.warning(FITTED_MODEL_WARNING)


class IdentifyBiasSources(StoreAccessors, BiasSourceBase, Pipeline):
    TYPE = "identify"

    def __init__(
        self,
        pipeline: Pipeline | None = None,
        identify_model=None,
        train_model_segment: bool = False,
        nr_groups: int | None = None,
        cluster_labels=None,
        group_def: list = _BIAS_SOURCE_GROUPS,
        steps: list | None = None,
        store: Store | None = None,
        fit_metrics: list | None = None,
        bias_metric=None,
        cutoff: float = 0.4,
        random_seed: int = 4,
        continuous_continuous_measure=pearsons,
        categorical_categorical_measure=cramersv,
        binary_continuous_measure=pointbiserial,
        categorical_continuous_measure=rankbiserial,
        min_cluster_size: int = 1000,
        **kwargs,
    ):
        self.set_bias_fields(identify_model, fit_metrics, bias_metric, random_seed, continuous_continuous_measure,
                             categorical_categorical_measure, binary_continuous_measure,
                             categorical_continuous_measure)
        if not steps:
            steps = [GetGroupLabelStep(group_def=group_def, nr_groups=nr_groups, cluster_labels=cluster_labels)]
            steps += self.segment_evaluation_steps(train_model_segment, cutoff, 1000, min_cluster_size)
        store = prepare_store(pipeline, store)
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)
        self.warn_if_fitted()

    def get_algorithm_class_name(self):
        # the users see the parent's model; this pipeline's own model only serves the segment fits
        parent = self.parent
        return parent.get_algorithm_class_name() if parent else None

    def run(self) -> None:
        adopt_parent_model(self, into_steps=True)
        super().run()

    def init_steps(self) -> None:
        if not self.steps:
            raise NotImplementedError("Pipeline must define steps")


class IdentifyLeakagePipeline(StoreAccessors, Pipeline):
    TYPE = "identify-feature-leak"

    def __init__(
        self,
        pipeline: Pipeline | None = None,
        nr_groups: int | None = None,
        cluster_labels=None,
        group_def: list = _LEAKAGE_GROUPS,
        steps: list | None = None,
        store: Store | None = None,
        issue_metric=None,
        random_seed: int = 4,
        issue_threshold: float = 0.9,
        group_threshold: int = 1000,
        **kwargs,
    ):
        self.issue_metric = issue_metric if issue_metric else np.corrcoef
        self.random_seed = random_seed
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        if not steps:
            leak = dict(issue_metric=self.issue_metric, issue_threshold=self.issue_threshold,
                        group_threshold=self.group_threshold)
            steps = [
                GetGroupLabelStep(group_def=group_def, nr_groups=nr_groups, cluster_labels=cluster_labels),
                TargetLeakageStep(**leak),
                DemographicLeakageStep(**leak),
            ]
        store = prepare_store(pipeline, store)
        super().__init__(steps=steps, parent_pipeline=pipeline, store=store, **kwargs)
        self.add_tag("IdentifyDataLeakage")

    def get_issues_all(self):
        return self.store.target_leakage_data, self.store.demographic_leakage_data

    def save_segments(self) -> None:
        tags = {measure_name(self.issue_metric)}
        save_labelled_segments(self, lambda label: set(tags))

    def run(self) -> None:
        adopt_parent_model(self, into_steps=True)
        super().run()
        self.save_segments()


class _RecordingMeasures:
    """Keeps the measure chosen for every pair, in the order the step scores them."""

    def execute(self, log, pipeline, **kwargs) -> None:
        self.chosen_measures = []
        super().execute(log, pipeline, **kwargs)

    def _choose(self, *args):
        measure = super()._choose(*args)
        self.chosen_measures.append(measure)
        return measure

    def measures_by_segment(self, labels: list) -> dict:
        chosen = getattr(self, "chosen_measures", [])
        if not labels or not chosen:
            return {}
        # the step scores every feature of a segment before it moves on to the next one
        width = len(chosen) // len(labels)
        return {label: {measure_name(m) for m in chosen[k * width:(k + 1) * width]} for k, label in enumerate(labels)}


class RecordingTargetLeakageStep(_RecordingMeasures, TargetCustomMetricLeakageStep):
    pass


class RecordingDemographicLeakageStep(_RecordingMeasures, DemographicCustomMetricLeakageStep):
    pass


def _resolve_threshold(leak_threshold, issue_threshold) -> float:
    if leak_threshold is not None and issue_threshold is not None and leak_threshold != issue_threshold:
        raise ValueError(
            f"leak_threshold ({leak_threshold}) and issue_threshold ({issue_threshold}) disagree; give one of them"
        )
    for value in (leak_threshold, issue_threshold):
        if value is not None:
            return value
    return 0.9


class _CustomMetricLeakagePipeline(StoreAccessors, Pipeline):
    TYPE = "identify-feature-leak"
    LEAKAGE_STEP: type = RecordingTargetLeakageStep
    DATA_KEY = "target_leakage_data"

    def __init__(
        self,
        pipeline: Pipeline | None = None,
        nr_groups: int | None = None,
        cluster_labels=None,
        group_def: list = _LEAKAGE_GROUPS,
        steps: list | None = None,
        store: Store | None = None,
        cont_cont_measure=pearsons,
        cat_cat_measure=cramersv,
        cat_cont_measure=rankbiserial,
        binary_cont_measure=pointbiserial,
        random_seed: int = 4,
        leak_threshold: float | None = None,
        group_threshold: int = 1000,
        issue_threshold: float | None = None,
        **kwargs,
    ):
        self.random_seed = random_seed
        self.issue_threshold = _resolve_threshold(leak_threshold, issue_threshold)
        self.group_threshold = group_threshold
        if not steps:
            self.label_step = GetGroupLabelStep(group_def=group_def, nr_groups=nr_groups,
                                                cluster_labels=cluster_labels)
            self.leakage_step = self.LEAKAGE_STEP(
                cont_cont_measure=cont_cont_measure, cat_cat_measure=cat_cat_measure,
                cat_cont_measure=cat_cont_measure, binary_cont_measure=binary_cont_measure,
                issue_threshold=self.issue_threshold, group_threshold=self.group_threshold,
            )
            steps = [self.label_step, self.leakage_step]
        store = prepare_store(pipeline, store)
        super().__init__(steps=steps, parent_pipeline=pipeline, store=store, **kwargs)
        self.add_tag("IdentifyDataLeakage")
        self._last_run_rows: list = []
        self._last_run_tags: list = []

    def get_issues_all(self):
        return self.store.get_attribute(self.DATA_KEY)

    def save_segments(self) -> None:
        used = self.leakage_step.issue_measure_used
        by_segment = {}
        if used is not None and hasattr(self.leakage_step, "measures_by_segment"):
            by_segment = self.leakage_step.measures_by_segment(list(self.store.segment_masks))

        def tags_of(label):
            if used is None:
                return set()
            return set(by_segment.get(label, {measure_name(used)}))

        save_labelled_segments(self, tags_of)

    def _forget_last_run(self) -> None:
        """Drops the summary rows and tags the previous run of this pipeline added, in place, so rows and
        tags of other steps on the same store stay."""
        summary = self.store.get("issues_summary", None)
        if summary is not None and self._last_run_rows:
            mine = {id(row) for row in self._last_run_rows}
            summary[:] = [row for row in summary if id(row) not in mine]
        tags = self.store.get("tags", None)
        if tags is not None:
            for tag in self._last_run_tags:
                for k in range(len(tags) - 1, -1, -1):
                    if tags[k] == tag:
                        del tags[k]
                        break
        self._last_run_rows, self._last_run_tags = [], []

    def run(self) -> None:
        adopt_parent_model(self, into_steps=False)
        self._forget_last_run()
        tags_before = list(self.store.get("tags", []))
        summary_before = {id(row) for row in self.store.get("issues_summary", [])}
        try:
            super().run()
        finally:
            tags_after = self.store.get("tags", [])
            self._last_run_tags = tags_after[len(tags_before):] if tags_after[:len(tags_before)] == tags_before \
                else []
            self._last_run_rows = [row for row in self.store.get("issues_summary", []) if id(row) not in summary_before]
        self.save_segments()


class IdentifyTargetLeakagePipeline(_CustomMetricLeakagePipeline):
    LEAKAGE_STEP = RecordingTargetLeakageStep
    DATA_KEY = "target_leakage_data"


class IdentifyDemographicLeakagePipeline(_CustomMetricLeakagePipeline):
    LEAKAGE_STEP = RecordingDemographicLeakageStep
    DATA_KEY = "demographic_leakage_data"
