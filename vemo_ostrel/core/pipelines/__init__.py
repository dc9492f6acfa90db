from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState

__all__ = ["PipelineState", "Pipeline"]
