from vemo_ostrel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline import (
    EmbeddingsDriftScanPipeline,
)

__all__ = ["EmbeddingsDriftScanPipeline"]
