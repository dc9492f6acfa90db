"""Snapshots of time series."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Optional

from vemo_ostrel.core.config import PipelineDetails, get_pipeline_details
from vemo_ostrel.core.datasets import AbstractTimeseriesDataset
from vemo_ostrel.core.snapshot_stage import SnapshotStatus
from vemo_ostrel.core.store import Store

from ._variant import AggregateIssuesType, IssuesType, ScanResult, SegmentsType, VariantSnapshotMixin, output_to_dataframe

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

# Records made without a store of their own all work on this one.
_SHARED_STORE = Store()


@dataclass(eq=False)
class TimeseriesSnapshot(VariantSnapshotMixin):
    project: "Project"
    id: Optional[str]
    name: str
    dataset: AbstractTimeseriesDataset
    comparison_dataset: Optional[AbstractTimeseriesDataset]
    pipeline_id: Optional[str]
    run_id: Optional[str]
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=lambda: _SHARED_STORE)

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: "Project") -> "TimeseriesSnapshot":
        return cls(
            id=record_json["id"],
            name=record_json["name"],
            status=record_json["status"],
            pipeline_id=record_json["pipeline_id"],
            run_id=record_json["run_id"],
            project=project,
            dataset=None,
            comparison_dataset=None,
        )


class TimeseriesSnapshotManager:
    def __init__(self, aproject: "Project"):
        self._project = aproject

    def create(
        self,
        *,
        name: str,
        dataset: AbstractTimeseriesDataset,
        comparison_dataset: Optional[AbstractTimeseriesDataset] = None,
        pipeline_details: Optional[PipelineDetails] = None,
        status: SnapshotStatus = SnapshotStatus.INITIAL,
    ) -> TimeseriesSnapshot:
        if pipeline_details is None:
            pipeline_details = get_pipeline_details()
        pipeline_id = pipeline_details.name if pipeline_details is not None else None
        run_id = pipeline_details.run_id if pipeline_details is not None else None
        return TimeseriesSnapshot(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            project=self._project,
            pipeline_id=pipeline_id,
            run_id=run_id,
            status=status,
        )
