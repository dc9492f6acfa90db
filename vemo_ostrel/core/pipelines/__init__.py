from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState
from vemo_ostrel.core.pipelines.ge_pipeline import GEPipeline

__all__ = ["PipelineState", "Pipeline", "GEPipeline"]
