"""Bias-source results before and after a debias run's repair, side by side."""
from __future__ import annotations

from vemo_ostrel.core.pipelines.debias_pipeline import EVALUATED_DATASET_KEY, EvaluateSourcesBiasStep, SegmentViews
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.store import Store

_LIST_KEYS = (
    "segment_masks", "segment_business_rules", "all_segment_labels", "repaired_datasets",
    "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
    "corr_dataframe_clean", "issues_dataframe_final", "issues_summary",
)
_MAP_KEYS = ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics")


class EvaluateDebiasPipeline(SegmentViews, Pipeline):
    TYPE = "evaluate-debias"

    def __init__(self, data_pipeline=None, debias_pipeline=None, identify_pipeline=None, steps=None,
                 store: Store | None = None, random_seed: int = 4, **kwargs):
        if not debias_pipeline:
            raise ValueError("The debias_pipeline parameter cannot be None")
        self.debias_pipeline = debias_pipeline
        self.data_pipeline = data_pipeline if data_pipeline else debias_pipeline.data_pipeline
        self.identify_pipeline = identify_pipeline if identify_pipeline else debias_pipeline.identify_pipeline
        self.random_seed = random_seed
        store = store if store else Store()
        steps = steps if steps else [EvaluateSourcesBiasStep()]
        for key in _LIST_KEYS:
            store.set_default(key, [])
        for key in _MAP_KEYS:
            store.set_default(key, {})
        super().__init__(steps=steps, store=store, parent_pipeline=debias_pipeline, **kwargs)

    def init_steps(self) -> None:
        """The steps are fixed by the constructor."""

    def auto_debias(self):
        """Runs the default debias pipeline."""

    def _own(self, key: str, hint: str):
        try:
            return getattr(self.store, key)
        except AttributeError:
            raise AttributeError(f"{key}: {hint}") from None

    def _segment_dataset(self):
        # the dataset the re-evaluation ran on: its masks select rows of that dataset's training split
        evaluated = self.store.get(EVALUATED_DATASET_KEY, None)
        if evaluated is not None:
            return evaluated
        return self._own("dataset", "the store holds no dataset before a run unless it is chained to the data "
                                    "pipeline's store")

    @staticmethod
    def _no_mask_message(error: AttributeError) -> str:
        return f"There is no mask available for the segment ({error})"

    def get_dataset(self):
        return self._own("dataset", "the pipeline's own store holds no dataset; build it with a store chained to "
                                    "the data pipeline's store")

    def get_debias_params_all(self):
        return self._own("bias_params", "the pipeline's own store holds no bias parameters; build it with a store "
                                        "chained to the data pipeline's store")

    def get_identify_segment_labels(self):
        return self.store.segment_masks

    def get_issues_list_before_repair(self):
        return self.debias_pipeline.store.issues_dataframe_final

    def get_issues_list_after_repair(self):
        return self.store.issues_dataframe_final

    def get_issues_summary_before_repair(self):
        return self.debias_pipeline.store.issues_summary

    def get_issues_summary_after_repair(self):
        return self.store.issues_summary

    def get_proxy_summary_before_repair(self):
        return self.debias_pipeline.store.proxy_dataframe_clean

    def get_proxy_summary_after_repair(self):
        return self.store.proxy_dataframe_clean

    def get_corr_summary_before_repair(self):
        return self.debias_pipeline.store.corr_dataframe_clean

    def get_corr_summary_after_repair(self):
        return self.store.corr_dataframe_clean

    def get_profiler_before_repair(self):
        return self.debias_pipeline.store.profiler_dataframe_clean

    def get_profiler_after_repair(self):
        return self.store.profiler_dataframe_clean

    def get_profiler_top5_before_repair(self):
        return self.debias_pipeline.store.profiler_dataframe_top5

    def get_profiler_top5_after_repair(self):
        return self.store.profiler_dataframe_top5
