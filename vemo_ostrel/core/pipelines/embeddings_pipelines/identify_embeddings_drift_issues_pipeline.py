"""How far the item embeddings of a comparison dataset moved from those of a base dataset."""

from logging import Logger
from typing import Any, List, Optional

from vemo_ostrel.core.datasets import AbstractEmbeddingsDataset
from vemo_ostrel.core.issues import DEFAULT_ISSUE_LIMIT
from vemo_ostrel.core.metrics.encodings import ENCODING_METRICS_REGISTRY
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.pipeline_steps.scan_metric_steps import ThresholdMetricTest, choose_metrics
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.store import Store


class TestMetricIssue(ThresholdMetricTest):
    # Drift only matters downwards here: a low similarity is the finding.
    def __init__(
        self,
        threshold_interval=(0.5, 1.0),
        metric_thresholds=None,
        metrics_list=None,
        ignore_lower_threshold=False,
        ignore_upper_threshold=True,
        **kwargs: Any,
    ):
        super().__init__(threshold_interval, metric_thresholds, metrics_list, ignore_lower_threshold, ignore_upper_threshold)


class CalculateEmbeddingsDriftMetrics(Step):
    def __init__(self, base_embeddings, comparison_embeddings, index_feature, metric_filter=None, **kwargs: Any):
        self.base_embeddings = base_embeddings
        self.comparison_embeddings = comparison_embeddings
        self.index_feature = index_feature
        self.metric_filter = metric_filter
        self.kwargs = kwargs

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        self.metrics = choose_metrics(ENCODING_METRICS_REGISTRY, self.metric_filter)
        values = {}
        for metric in self.metrics:
            values[metric.__name__] = metric(
                base_embedding=self.base_embeddings,
                comparison_embedding=self.comparison_embeddings,
                index_feature=self.index_feature,
                **self.kwargs,
            ).value
        pipeline.store.metrics = values
        log.info("Computed drift metrics for the encodings dataset %s", pipeline.store.metrics)


class EmbeddingsDriftScanPipeline(Pipeline):
    TYPE = "embeddings-drift-metrics-issue"

    def __init__(
        self,
        *,
        dataset: AbstractEmbeddingsDataset,
        comparison_dataset: AbstractEmbeddingsDataset,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        if ignore_lower_threshold and ignore_upper_threshold:
            raise ValueError("Both the upper and lower threshold cannot be ignored.")
        store = Store()
        self.dataset = dataset
        self.comparison_dataset = comparison_dataset
        self.metric_filter = metric_filter
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold
        self.kwargs = kwargs
        super().__init__(store=store, issue_storage_limit=issue_storage_limit, **kwargs)
        self.add_tag("Scan encodings drift pipeline.")

    def init_steps(self) -> None:
        if self.steps:
            return
        self.steps = [
            CalculateEmbeddingsDriftMetrics(
                base_embeddings=self.dataset.embedding_values,
                comparison_embeddings=self.comparison_dataset.embedding_values,
                index_feature=self.dataset.item_identifier,
                metric_filter=self.metric_filter,
                **self.kwargs,
            ),
            TestMetricIssue(
                metrics_list=ENCODING_METRICS_REGISTRY,
                ignore_lower_threshold=self.ignore_lower_threshold,
                ignore_upper_threshold=self.ignore_upper_threshold,
                **self.kwargs,
            ),
        ]

    def get_issues_summary(self):
        return self.store.issues_summary
