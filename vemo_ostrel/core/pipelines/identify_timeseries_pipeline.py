"""The time-series profile checks, tested against a table of bounds per metric and result key."""

import copy
from logging import Logger
from typing import Any, Dict, List, Optional, Sequence

from vemo_ostrel.core.datasets import AbstractTimeseriesDataset
from vemo_ostrel.core.issues import DEFAULT_ISSUE_LIMIT, IssueAggregate, IssueBuilder
from vemo_ostrel.core.metrics.timeseries import TIMESERIES_METRICS_REGISTRY
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.pipeline_steps.scan_metric_steps import (
    NO_ISSUE,
    choose_metrics,
    comparable,
    ensure_whole_data_segment,
    hand_over_segments,
    record_metric_issue,
    run_metrics,
    summary_frame,
)
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.store import Store

DEFAULT_THRESHOLDS: Dict[str, Dict[str, Sequence[Optional[float]]]] = {
    "regularity_stl_decomposition_profile": {"seasonality_ratio": (None, 0.1)},
    "regularity_acf_pacf_analysis_profile": {"num_of_acf_peaks": (None, 0), "num_of_pacf_peaks": (None, 0)},
    "regularity_stationarity_checks_profile": {"adf_pvalue": (0.05, None), "kpss_pvalue": (None, 0.05)},
    "anomalies_value_consistency_profile": {"num_of_outliers": (None, 0)},
    "anomalies_statistical_drift_profile": {"ks_pvalue": (0.05, None), "t_pvalue": (0.05, None)},
    "rca_residual_diagnostics_profile": {
        "shapiro_pvalue": (0.05, None),
        "ljungbox_pvalue": (0.05, None),
        "adf_pvalue": (None, 0.0499999),
        "wMAPE": (None, 20.0),
    },
    "rca_model_overfitting_check_profile": {"wMAPE_train": (20.0, None), "wMAPE_test": (None, 20.0)},
    "rca_seasonality_strength_check_profile": {"stvr": (None, 0.2)},
}


class CalculateTimeseriesMetrics(Step):
    def __init__(self, dataset, comparison_dataset, metric_filter: Optional[List[str]] = None, **kwargs: Any):
        self.dataset = dataset
        self.comparison_dataset = comparison_dataset
        self.metric_filter = metric_filter
        self.kwargs = kwargs

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        self.metrics = choose_metrics(TIMESERIES_METRICS_REGISTRY, self.metric_filter)
        comparison = self.comparison_dataset
        inputs = dict(
            dataset=self.dataset.data,
            predictions=self.dataset.predictions,
            date_col=getattr(self.dataset, "time_identifier", None),
            comparison_dataset=comparison.data if comparison is not None else None,
            comparison_dataset_predictions=comparison.predictions if comparison is not None else None,
        )
        inputs.update(self.kwargs)
        pipeline.store.metrics = run_metrics(log, self.metrics, inputs, "time-series")
        log.info("Computed time-series metrics %s", pipeline.store.metrics)


class TestMetricIssue(Step):
    def __init__(self, threshold_lookup=None, metrics_list: Optional[List] = None, **kwargs: Any):
        self.metrics_list = metrics_list if metrics_list is not None else []
        self.threshold_lookup = threshold_lookup if threshold_lookup else copy.deepcopy(DEFAULT_THRESHOLDS)

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        store = pipeline.store
        builder = IssueBuilder()
        lookup = {metric.__name__: metric for metric in self.metrics_list}
        ensure_whole_data_segment(store)
        hand_over_segments(pipeline, lookup.keys())

        aggregates: Dict[str, IssueAggregate] = {}
        rows: List[Dict[str, Any]] = []
        for name, result in store.metrics.items():
            for key, bounds in self.threshold_lookup.get(name, {}).items():
                below, above = f"{key}_below_threshold", f"{key}_above_threshold"
                aggregates[below] = IssueAggregate(name=below, metric=lookup.get(name), threshold=bounds)
                aggregates[above] = IssueAggregate(name=above, metric=lookup.get(name), threshold=bounds)
                aggregates[below].add_issue_tested()
                aggregates[above].add_issue_tested()
                low, high = bounds[0], bounds[1]
                if not low and not high:
                    continue
                value = result.get(key) if isinstance(result, dict) else None
                # A key the check did not report (an empty series, a failed computation) or a
                # value that is no number cannot be judged: no issue, and the reason is logged.
                if not comparable(value):
                    log.info("Skipped the bounds of %s of %s: the result holds %r", key, name, value)
                    continue
                finding = NO_ISSUE
                if low and value < low:
                    finding = below
                if high and value > high:
                    finding = above
                if finding == NO_ISSUE:
                    continue
                record_metric_issue(pipeline, builder, rows, aggregates[finding], lookup.get(name), value, key)

        for aggregate in aggregates.values():
            pipeline.add_aggregate_issue(aggregate)
        store.issues_summary = summary_frame(rows)


class TimeseriesPipeline(Pipeline):
    TYPE = "timeseries-metrics-issue"

    def __init__(
        self,
        *,
        dataset: AbstractTimeseriesDataset,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        metric_filter: Optional[List[str]] = None,
        threshold_lookup: Optional[Dict[str, Dict[str, Sequence[Optional[float]]]]],
        comparison_dataset: Optional[AbstractTimeseriesDataset] = None,
        **kwargs: Any,
    ):
        store = Store()
        self.dataset = dataset
        self.comparison_dataset = comparison_dataset
        self.metric_filter = metric_filter
        self.threshold_lookup = threshold_lookup
        self.kwargs = kwargs
        super().__init__(store=store, issue_storage_limit=issue_storage_limit, **kwargs)
        self.add_tag("Timeseries pipeline.")

    def init_steps(self) -> None:
        if self.steps:
            return
        self.steps = [
            CalculateTimeseriesMetrics(
                dataset=self.dataset,
                comparison_dataset=self.comparison_dataset,
                metric_filter=self.metric_filter,
                **self.kwargs,
            ),
            TestMetricIssue(metrics_list=TIMESERIES_METRICS_REGISTRY, threshold_lookup=self.threshold_lookup, **self.kwargs),
        ]

    def get_issues_summary(self):
        return self.store.issues_summary
