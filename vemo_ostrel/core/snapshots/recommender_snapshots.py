"""Snapshots of recommender scores."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Optional

from vemo_ostrel.core.config import use_config_for_missing_args
from vemo_ostrel.core.datasets import AbstractRecommenderDataset
from vemo_ostrel.core.issues import DEFAULT_ISSUE_LIMIT
from vemo_ostrel.core.pipelines.recommender_pipelines import RecommenderAccuracyMetricsScanPipeline
from vemo_ostrel.core.snapshots.types import SnapshotScanType
from vemo_ostrel.core.store import Store

from ._common import (
    AggregateIssuesType,
    IssuesType,
    ScanResult,
    SegmentsType,
    VariantSnapshot,
    VariantSnapshotManager,
    fill_pipeline_ids,
    output_to_dataframe,
)
from ._pipeline_scans import run_as_scan

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.projects import Project

__all__ = [
    "RecommenderSnapshot",
    "RecommenderSnapshotManager",
    "output_to_dataframe",
    "ScanResult",
    "SegmentsType",
    "IssuesType",
    "AggregateIssuesType",
]


@dataclass(eq=False)
class RecommenderSnapshot(VariantSnapshot):
    # The fields of this kind; the others, and the order of all, come from VariantSnapshot.
    dataset: AbstractRecommenderDataset
    comparison_dataset: Optional[AbstractRecommenderDataset]
    store: Store = field(default_factory=Store)

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: "Project") -> "RecommenderSnapshot":
        return cls._from_json(record_json, project)

    @use_config_for_missing_args
    def scan_accuracy_metrics(self, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Any) -> ScanResult:
        """The recommender metrics of the snapshot's dataset, tested against thresholds, stored as one scan."""
        # Built first: arguments the pipeline refuses leave no scan behind.
        pipeline = RecommenderAccuracyMetricsScanPipeline(
            dataset=self.dataset, issue_storage_limit=issue_storage_limit, metric_kwargs=dict(kwargs)
        )
        return run_as_scan(self, pipeline, "scan_accuracy_metrics", SnapshotScanType.RECOMMENDER_METRICS)


class RecommenderSnapshotManager(VariantSnapshotManager):
    def create(
        self,
        *,
        name: str,
        dataset: AbstractRecommenderDataset,
        comparison_dataset: Optional[AbstractRecommenderDataset] = None,
        pipeline_id: Optional[str] = None,
        pipeline_run_id: Optional[str] = None,
        **kwargs,
    ) -> RecommenderSnapshot:
        pipeline_id, pipeline_run_id = fill_pipeline_ids(pipeline_id, pipeline_run_id)
        return self._new_record(
            RecommenderSnapshot, name, dataset, comparison_dataset, pipeline_id, pipeline_run_id, **kwargs
        )
