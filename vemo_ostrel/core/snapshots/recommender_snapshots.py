"""Snapshots of recommender scores."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Optional

from vemo_ostrel.core.datasets import AbstractRecommenderDataset
from vemo_ostrel.core.db import events  # noqa: F401  (loads the persistence handlers)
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
