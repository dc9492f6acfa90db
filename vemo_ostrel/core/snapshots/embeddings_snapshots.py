"""Snapshots of item embeddings."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Optional

from vemo_ostrel.core.config import PipelineDetails
from vemo_ostrel.core.datasets import AbstractEmbeddingsDataset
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
    "EmbeddingsSnapshot",
    "EmbeddingsSnapshotManager",
    "output_to_dataframe",
    "ScanResult",
    "SegmentsType",
    "IssuesType",
    "AggregateIssuesType",
]

# Records made without a store of their own all work on this one.
_SHARED_STORE = Store()


@dataclass(eq=False)
class EmbeddingsSnapshot(VariantSnapshot):
    # The fields of this kind; the others, and the order of all, come from VariantSnapshot.
    dataset: AbstractEmbeddingsDataset
    comparison_dataset: Optional[AbstractEmbeddingsDataset]
    store: Store = field(default_factory=lambda: _SHARED_STORE)

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: "Project") -> "EmbeddingsSnapshot":
        return cls._from_json(record_json, project)


class EmbeddingsSnapshotManager(VariantSnapshotManager):
    def create(
        self,
        *,
        name: str,
        dataset: AbstractEmbeddingsDataset,
        comparison_dataset: Optional[AbstractEmbeddingsDataset] = None,
        pipeline_details: Optional[PipelineDetails] = None,
        status: SnapshotStatus = SnapshotStatus.INITIAL,
    ) -> EmbeddingsSnapshot:
        pipeline_id, run_id = pipeline_ids_of(pipeline_details)
        return self._new_record(EmbeddingsSnapshot, name, dataset, comparison_dataset, pipeline_id, run_id, status=status)
