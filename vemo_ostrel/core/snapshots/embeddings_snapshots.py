"""Snapshots of item embeddings."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, List, Mapping, Optional

from vemo_ostrel.core.config import PipelineDetails, use_config_for_missing_args
from vemo_ostrel.core.datasets import AbstractEmbeddingsDataset
from vemo_ostrel.core.issues import DEFAULT_ISSUE_LIMIT
from vemo_ostrel.core.pipelines.embeddings_pipelines import EmbeddingsDriftScanPipeline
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
    "EmbeddingsSnapshot",
    "EmbeddingsSnapshotManager",
    "output_to_dataframe",
    "ScanResult",
    "SegmentsType",
    "IssuesType",
    "AggregateIssuesType",
]

@dataclass(eq=False)
class EmbeddingsSnapshot(VariantSnapshot):
    # The fields of this kind; the others, and the order of all, come from VariantSnapshot.
    dataset: AbstractEmbeddingsDataset
    comparison_dataset: Optional[AbstractEmbeddingsDataset]
    store: Store = field(default_factory=Store)  # each record its own

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: "Project") -> "EmbeddingsSnapshot":
        return cls._from_json(record_json, project)

    @use_config_for_missing_args
    def scan_drift_metrics(
        self,
        *,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        **kwargs: Any,
    ) -> ScanResult:
        """Drift of the comparison embeddings from the base embeddings, tested against thresholds."""
        if self.comparison_dataset is None:
            raise ValueError("This snapshot needs a comparison dataset in order to be able to run a drift metrics scan.")
        pipeline = EmbeddingsDriftScanPipeline(
            dataset=self.dataset,
            comparison_dataset=self.comparison_dataset,
            issue_storage_limit=issue_storage_limit,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            metric_filter=metric_filter,
            **kwargs,
        )
        pipeline.run()
        return pipeline_tables(pipeline)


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
