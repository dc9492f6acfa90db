"""Snapshots of time series."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Optional

from vemo_ostrel.core.config import PipelineDetails
from vemo_ostrel.core.datasets import AbstractTimeseriesDataset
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

# Records made without a store of their own all work on this one.
_SHARED_STORE = Store()


@dataclass(eq=False)
class TimeseriesSnapshot(VariantSnapshot):
    # The fields of this kind; the others, and the order of all, come from VariantSnapshot.
    dataset: AbstractTimeseriesDataset
    comparison_dataset: Optional[AbstractTimeseriesDataset]
    store: Store = field(default_factory=lambda: _SHARED_STORE)

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: "Project") -> "TimeseriesSnapshot":
        return cls._from_json(record_json, project)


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
