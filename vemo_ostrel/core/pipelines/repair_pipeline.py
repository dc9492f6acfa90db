"""The repair stage of the bias workflow: resample the training data of another pipeline."""
from __future__ import annotations

from vemo_ostrel.core.pipelines.identify_pipeline import prepare_store
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.steps import ResampleUnbiasedSegmentsStep
from vemo_ostrel.core.store import Store


class RepairResamplePipeline(Pipeline):
    TYPE = "repair"

    def __init__(self, pipeline: Pipeline | None = None, steps: list | None = None, store: Store | None = None,
                 debias_metrics=None, random_seed: int = 4, **kwargs):
        self.debias_metrics = debias_metrics
        self.random_seed = random_seed
        store = prepare_store(pipeline, store)
        if not steps:
            steps = [ResampleUnbiasedSegmentsStep(ratio_resample=1)]
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)

    def get_dataset(self):
        return self.store.dataset

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return []

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""

    def auto_debias(self):
        """Runs the default debias pipeline."""
