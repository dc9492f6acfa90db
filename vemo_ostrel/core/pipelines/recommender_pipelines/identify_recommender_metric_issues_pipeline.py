"""How well a recommender's scores match the engagement users showed."""

from logging import Logger
from typing import Any, Dict, List, Optional

from vemo_ostrel.core.datasets import AbstractRecommenderDataset
from vemo_ostrel.core.issues import DEFAULT_ISSUE_LIMIT
from vemo_ostrel.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.pipeline_steps.scan_metric_steps import (
    ThresholdMetricTest,
    choose_metrics,
    run_metrics,
)
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.store import Store

# One default per flag, for the constructor's check and for the test step alike.
IGNORE_LOWER_DEFAULT = False
IGNORE_UPPER_DEFAULT = False


class TestMetricIssue(ThresholdMetricTest):
    pass


class CalculateRecommenderAccuracyMetrics(Step):
    def __init__(
        self,
        pred=None,
        label=None,
        item_metadata=None,
        relevance_threshold: float = 4.0,
        metric_filter: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        self.pred = pred
        self.label = label
        self.item_metadata = item_metadata
        self.relevance_threshold = relevance_threshold
        self.metric_filter = metric_filter
        self.kwargs = kwargs
        if pred is None:
            raise ValueError("Input dataset needs to have recommendation predictions.")
        if label is None:
            raise ValueError("Output labels/values need to be specified in order to  calculate accuracy metrics.")

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        self.metrics = choose_metrics(RECOMMENDER_METRICS_REGISTRY, self.metric_filter)
        inputs = dict(
            pred=self.pred, label=self.label, item_metadata=self.item_metadata, relevance_threshold=self.relevance_threshold
        )
        inputs.update(self.kwargs)
        pipeline.store.metrics = run_metrics(log, self.metrics, inputs, "recommender")
        log.info("Computed accuracy metrics for the recommender dataset %s", pipeline.store.metrics)


class RecommenderAccuracyMetricsScanPipeline(Pipeline):
    TYPE = "recommender-accuracy-metrics-issue"

    def __init__(
        self,
        dataset: AbstractRecommenderDataset,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        metric_kwargs: Optional[Dict[str, Any]] = None,
        **kwargs: Any,
    ):
        metric_kwargs = {} if metric_kwargs is None else metric_kwargs
        if metric_kwargs.get("ignore_lower_threshold", IGNORE_LOWER_DEFAULT) and metric_kwargs.get(
            "ignore_upper_threshold", IGNORE_UPPER_DEFAULT
        ):
            raise ValueError("Both the upper and lower threshold cannot be ignored.")
        if dataset is None:
            raise ValueError(f"A {type(self).__name__} object needs a Dataset object to read data from.")
        store = Store()
        self.metric_kwargs = metric_kwargs
        store.dataset = dataset
        super().__init__(store=store, issue_storage_limit=issue_storage_limit, **kwargs)
        self.add_tag("scan recommender accuracy metrics pipeline")

    def init_steps(self) -> None:
        if self.steps:
            return
        dataset = self.store.dataset
        pred, label, metadata = dataset.recommendation_scores, dataset.engagement_scores, dataset.item_metadata
        self.steps = [
            CalculateRecommenderAccuracyMetrics(
                pred=pred,
                label=label,
                item_metadata=metadata,
                item_col=dataset.item_identifier,
                user_col=dataset.user_identifier,
                **self.metric_kwargs,
            ),
            TestMetricIssue(metrics_list=RECOMMENDER_METRICS_REGISTRY, **self.metric_kwargs),
        ]

    def get_issues_summary(self):
        return self.store.issues_summary
