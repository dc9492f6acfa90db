"""What the snapshot modules share: the scan-result types, the variant records' fields and identity."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Optional, Sequence, Tuple

import pandas as pd

from vemo_ostrel.core.config import PipelineDetails, get_pipeline_details
from vemo_ostrel.core.snapshot_stage import SnapshotStatus
from vemo_ostrel.core.snapshots.snapshot_scans.scan_results import with_measure_names
from vemo_ostrel.core.store import Store

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.projects import Project

SegmentsType = pd.DataFrame
IssuesType = pd.DataFrame
AggregateIssuesType = pd.DataFrame
ScanResult = Tuple[SegmentsType, IssuesType, AggregateIssuesType]


def output_to_dataframe(output: Sequence[Any]) -> ScanResult:
    """Output results as a tuble of DataFrames"""
    return (pd.DataFrame(output[0]), with_measure_names(pd.DataFrame(output[1])),
            with_measure_names(pd.DataFrame(output[2])))


def pipeline_tables(pipeline: Any) -> ScanResult:
    """The three tables of a pipeline's result lists, read after its run."""
    return output_to_dataframe((pipeline.get_segments(), pipeline.get_issues_output(), pipeline.get_aggregate_issues()))


def fill_pipeline_ids(pipeline_id: Optional[str], pipeline_run_id: Optional[str]) -> Tuple[Optional[str], Optional[str]]:
    """The given ids, each missing one taken from the running pipeline's details (looked up every time)."""
    details = get_pipeline_details()
    if pipeline_id is None and details is not None:
        pipeline_id = details.name
    if pipeline_run_id is None and details is not None:
        pipeline_run_id = details.run_id
    return pipeline_id, pipeline_run_id


def pipeline_ids_of(pipeline_details: Optional[PipelineDetails]) -> Tuple[Optional[str], Optional[str]]:
    """Name and run id of the given details, or else of the running pipeline's; none without either."""
    if pipeline_details is None:
        pipeline_details = get_pipeline_details()
    if pipeline_details is None:
        return None, None
    return pipeline_details.name, pipeline_details.run_id


@dataclass(eq=False)
class VariantSnapshot:
    """Fields and identity of the embeddings, recommender and time-series records.

    Each kind declares its own `dataset`, `comparison_dataset` and `store` again,
    with its dataset type and store default; they keep the places given here.
    Identity is the id, within the record's own class only.
    """

    project: "Project"
    id: Optional[str]
    name: str
    dataset: Any
    comparison_dataset: Any
    pipeline_id: Optional[str]
    run_id: Optional[str]
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)

    def __post_init__(self):
        # Variant snapshots are not stored; nothing is announced.
        _ = self.id

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return False
        if self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        return hash(self.id)

    @classmethod
    def _from_json(cls, record_json: Mapping[str, Any], project: "Project"):
        # Keys are read in this order, so a missing one is reported first-missing-first.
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


class VariantSnapshotManager:
    """Creates the records of one variant kind for its project."""

    def __init__(self, aproject: "Project"):
        self._project = aproject

    def _new_record(self, record_class, name, dataset, comparison_dataset, pipeline_id, run_id, /, **fields):
        # Positional-only, so that further fields named like these reach the record's
        # constructor and fail there, as a direct call would.
        return record_class(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            project=self._project,
            pipeline_id=pipeline_id,
            run_id=run_id,
            **fields,
        )
