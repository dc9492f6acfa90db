"""The debias stage: a bias-source search and/or a repair on top of a data pipeline, then measure again."""
from __future__ import annotations

import pandas as pd

from vemo_ostrel.core.pipelines.data_pipeline import DataPipeline, default_metrics, metric_steps, warn_if_fitted
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.pipelines.steps import (
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DebiasPipelineKPIsStep,
    FitRepairedModelStep,
)
from vemo_ostrel.core.store import Store

THRESHOLD_DEFINITIONS = {
    "index_threshold": "%, used in profiler method: if a group indexes for a feature above this threshold relative "
    "to the average, then it is highlighted as such",
    "limited_features_threshold": "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for "
    "unprivileged class is lower than that for the privileged class by more than this threshold, then issue detected",
    "group_threshold": "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this "
    "threshold, then any findings for this group are inconclusive",
    "low_priv_sample_threshold": "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class "
    "in this group is outside this threshold then issue found",
    "low_unpriv_sample_threshold": "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged "
    "class in this group is outside this threshold then issue found",
    "priv_skew_threshold": "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out "
    "of total unprivileged vs. its privileged equivalent is outside this threshold of difference then issue found",
    "unpriv_skew_threshold": "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out "
    "of total privileged vs. its unprivileged equivalent is outside this threshold of difference then issue found",
    "correlation_threshold": "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and "
    "target for unprivileged group vs. privileged group outside this threshold then issue identified, see docs",
    "proxy_threshold": "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and "
    "demographic outside this threshold then feature possible proxy for demographic, see docs",
}
_THRESHOLD_STEPS = ("ProfilerStep", "ProtectedStatsStep")


def thresholds_table(thresholds: list) -> pd.DataFrame:
    """The distinct (name, value) settings of the profiler and protected-statistics steps, with definitions."""
    pd.set_option("display.max_colwidth", 200)
    kept = {(name, value) for step, name, value in thresholds
            if step in _THRESHOLD_STEPS and name in THRESHOLD_DEFINITIONS}
    definitions = pd.DataFrame(
        {"threshold": list(THRESHOLD_DEFINITIONS), "definition": list(THRESHOLD_DEFINITIONS.values())}
    )
    table = pd.DataFrame(list(kept), columns=["threshold", "value"])
    return table.merge(definitions, on="threshold", how="left").reset_index(drop=True)


class SegmentViews:
    """Segment labels and the training rows of one labelled segment, read from the pipeline's store."""

    def get_identify_segment_all_labels(self):
        try:
            return self.store.all_segment_labels
        except AttributeError:
            raise AttributeError("there is no mask available for the segment") from None

    def get_identify_segment_by_label(self, label):
        store = self.store
        if label not in store.all_segment_labels:
            raise ValueError(str(label) + " not in the segments definedby the identify method")
        try:
            mask = store.segment_masks[label]
            dataset = self._segment_dataset()
            return (dataset.features_training[mask], dataset.target_training[mask],
                    dataset.protected_training[mask])
        except AttributeError as error:
            raise AttributeError(self._no_mask_message(error)) from None

    def _segment_dataset(self):
        return self.store.dataset

    @staticmethod
    def _no_mask_message(error: AttributeError) -> str:
        return "There is no mask available for the segment"


class DebiasPipeline(SegmentViews, Pipeline):
    """The DebiasPipeline calculates metrics on the Repaired datasets"""

    TYPE = "debias"

    def __init__(self, data_pipeline=None, metrics: list | None = None, store: Store | None = None,
                 steps: list | None = None, identify_pipeline: Pipeline | None = None,
                 repair_pipeline: Pipeline | None = None, random_seed: int = 4, refit: bool = False, **kwargs):
        self.metrics = default_metrics(metrics)
        if not data_pipeline:
            raise ValueError(
                "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated"
            )
        self.model = data_pipeline.get_model()
        self.random_seed = random_seed
        self.data_pipeline = data_pipeline
        self.identify_pipeline = identify_pipeline
        self.repair_pipeline = repair_pipeline
        store = store if store else Store(parent_store=data_pipeline.store)
        if identify_pipeline and repair_pipeline:
            steps = [identify_pipeline, repair_pipeline, *self._repaired_steps(data_pipeline),
                     DebiasPipelineKPIsStep()]
        elif identify_pipeline:
            steps = [identify_pipeline, *metric_steps(store.dataset, store.bias_params, self.metrics, refit),
                     DebiasPipelineKPIsStep()]
        elif repair_pipeline:
            steps = [repair_pipeline, *self._repaired_steps(data_pipeline)]
        for key in ("repaired_datasets", "thresholds"):
            store.set_default(key, [])
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"):
            store.set_default(key, {})
        super().__init__(steps=steps, store=store, parent_pipeline=data_pipeline, **kwargs)
        for sub in (identify_pipeline, repair_pipeline):
            if isinstance(sub, Pipeline) and not sub.parent_id:
                sub.parent_id = self.id
        self.add_tag("debias pipeline")
        warn_if_fitted(self)

    @staticmethod
    def _repaired_steps(data_pipeline) -> list:
        return [FitRepairedModelStep(), CalculateRepairedMetricsStep(),
                CalculatePipelineChangeStatsStep(baseline_pipeline=data_pipeline)]

    def init_steps(self) -> None:
        """The steps are fixed by the constructor."""

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_dataset(self):
        return self.store.dataset

    def get_repaired_dataset(self):
        return self.store.repaired_datasets[0]

    def get_model_architecture(self):
        return self.model.model_architecture

    def get_model_fit(self):
        return self.model.model_fitted

    def get_model(self):
        return self.model

    def auto_debias(self):
        """Runs the default debias pipeline."""

    def get_thresholds(self) -> pd.DataFrame:
        return thresholds_table(self.store.thresholds)

    def get_thresholds_json(self) -> str:
        return self.get_thresholds().to_json(orient="split")

    def get_profiler(self):
        return self.store.profiler_dataframe_clean

    def get_profiler_top5(self):
        return self.store.profiler_dataframe_top5

    def get_issues_summary(self):
        return self.store.issues_summary

    def get_issues_list(self):
        return self.store.issues_dataframe_final

    def get_sampling_summary(self):
        return self.store.sampling_dataframe_clean

    def get_proxy_summary(self):
        return self.store.proxy_dataframe_clean

    def get_corr_summary(self):
        return self.store.corr_dataframe_clean

    def get_kpis(self):
        return self.store.kpis


REEVALUATED_KEYS = (
    "segment_masks", "all_segment_labels", "repaired_datasets", "profiler_dataframe_clean",
    "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
    "issues_dataframe_final", "issues_summary", "computed_metrics", "diff_metrics", "protected_metrics",
)
# the dataset a re-evaluation ran on, kept in the owner's store for its segment views
EVALUATED_DATASET_KEY = "_evaluated_dataset"


class EvaluateSourcesBiasStep(Step):
    """Apply an identify method on a repaired dataset"""

    def execute(self, log, pipeline, **kwargs) -> None:
        debias, data = pipeline.debias_pipeline, pipeline.data_pipeline
        repaired = debias.store.repaired_datasets[0]
        new_data = DataPipeline(dataset=repaired, bias_params=data.store.bias_params, model=data.model,
                                metrics=data.metrics, encoder=data.encoder, record_to_db=False)
        new_data.run()
        new_debias = DebiasPipeline(data_pipeline=new_data, metrics=debias.metrics,
                                    identify_pipeline=pipeline.identify_pipeline, record_to_db=False)
        try:
            new_debias.store.encoder = debias.store.encoder
        except AttributeError:
            pass
        new_debias.run()
        store = pipeline.store
        for key in REEVALUATED_KEYS:
            setattr(store, key, getattr(new_debias.store, key))
        for key in ("computed_metrics", "diff_metrics", "protected_metrics"):
            results = getattr(store, key)
            results[pipeline.name] = results[new_debias.name]
            del results[new_debias.name]
        setattr(store, EVALUATED_DATASET_KEY, repaired)
