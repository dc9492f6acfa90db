from vemo_ostrel.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline import (
    RecommenderAccuracyMetricsScanPipeline,
)

__all__ = ["RecommenderAccuracyMetricsScanPipeline"]
