"""Snapshots of recommender scores."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Optional

from vemo_ostrel.core.config import get_pipeline_details
from vemo_ostrel.core.datasets import AbstractRecommenderDataset
from vemo_ostrel.core.db import events  # noqa: F401  (loads the persistence handlers)
from vemo_ostrel.core.snapshot_stage import SnapshotStatus
from vemo_ostrel.core.store import Store

from ._variant import AggregateIssuesType, IssuesType, ScanResult, SegmentsType, VariantSnapshotMixin, output_to_dataframe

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
class RecommenderSnapshot(VariantSnapshotMixin):
    project: "Project"
    id: Optional[str]
    name: str
    dataset: AbstractRecommenderDataset
    comparison_dataset: Optional[AbstractRecommenderDataset]
    pipeline_id: Optional[str]
    run_id: Optional[str]
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: "Project") -> "RecommenderSnapshot":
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


class RecommenderSnapshotManager:
    def __init__(self, aproject: "Project"):
        self._project = aproject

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
        details = get_pipeline_details()
        if pipeline_id is None and details is not None:
            pipeline_id = details.name
        if pipeline_run_id is None and details is not None:
            pipeline_run_id = details.run_id
        return RecommenderSnapshot(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            project=self._project,
            pipeline_id=pipeline_id,
            run_id=pipeline_run_id,
            **kwargs,
        )
