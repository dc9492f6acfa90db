"""Snapshots of time series."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional

from vemo_ostrel.core.config import PipelineDetails, use_config_for_missing_args
from vemo_ostrel.core.datasets import AbstractTimeseriesDataset
from vemo_ostrel.core.issues import DEFAULT_ISSUE_LIMIT
from vemo_ostrel.core.pipelines.identify_timeseries_pipeline import TimeseriesPipeline
from vemo_ostrel.core.snapshot_stage import SnapshotStatus
from vemo_ostrel.core.store import Store

from ._common import (
    AggregateIssuesType,
    IssuesType,
    ScanResult,
    SegmentsType,
    VariantSnapshot,
    VariantSnapshotManager,
    output_to_dataframe,
    pipeline_tables,
    pipeline_ids_of,
)

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.projects import Project

__all__ = [
    "TimeseriesSnapshot",
    "TimeseriesSnapshotManager",
    "output_to_dataframe",
    "ScanResult",
    "SegmentsType",
    "IssuesType",
    "AggregateIssuesType",
]

@dataclass(eq=False)
class TimeseriesSnapshot(VariantSnapshot):
    # The fields of this kind; the others, and the order of all, come from VariantSnapshot.
    dataset: AbstractTimeseriesDataset
    comparison_dataset: Optional[AbstractTimeseriesDataset]
    store: Store = field(default_factory=Store)  # each record its own

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: "Project") -> "TimeseriesSnapshot":
        return cls._from_json(record_json, project)

    @use_config_for_missing_args
    def scan_timeseries_metrics(
        self,
        *,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        metric_filter: Optional[List[str]] = None,
        threshold_lookup: Optional[Dict[str, Dict[str, Any]]] = None,
        **kwargs: Any,
    ) -> ScanResult:
        """The time-series profile checks, tested against their table of bounds."""
        pipeline = TimeseriesPipeline(
            dataset=self.dataset,
            comparison_dataset=self.comparison_dataset,
            issue_storage_limit=issue_storage_limit,
            metric_filter=metric_filter,
            threshold_lookup=threshold_lookup,
            **kwargs,
        )
        pipeline.run()
        return pipeline_tables(pipeline)


class TimeseriesSnapshotManager(VariantSnapshotManager):
    def create(
        self,
        *,
        name: str,
        dataset: AbstractTimeseriesDataset,
        comparison_dataset: Optional[AbstractTimeseriesDataset] = None,
        pipeline_details: Optional[PipelineDetails] = None,
        status: SnapshotStatus = SnapshotStatus.INITIAL,
    ) -> TimeseriesSnapshot:
        pipeline_id, run_id = pipeline_ids_of(pipeline_details)
        return self._new_record(TimeseriesSnapshot, name, dataset, comparison_dataset, pipeline_id, run_id, status=status)
