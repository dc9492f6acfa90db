"""Groups of identical rows in a snapshot's base dataset."""

import logging
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence

import pandas as pd

from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._quality_scans import whole_data_segment
from .abstract_scan import DescribedScan
from .scan_results import ScanResult

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

ISSUE_NAME = "duplicate_row_issue"


def _duplicate_rows(dataset: Any, features: List[Any]) -> pd.DataFrame:
    """The rows the dataset reports as duplicates, with their "duplicate_record_id"."""
    as_table = getattr(dataset, "duplicate_rows", None)
    if as_table is not None:  # pandas datasets hand the rows over as one table, dtypes kept
        return as_table(duplicate_features_subset=features)
    rows = [row for _, row in dataset.check_duplicate_row_violations(duplicate_features_subset=features)]
    return pd.DataFrame(rows) if rows else pd.DataFrame(columns=features)


def duplicate_groups(rows: pd.DataFrame, features: List[Any]) -> pd.DataFrame:
    """One row per group of identical rows, in ascending key order: the compared columns, then per other
    column its non-missing values in the group ("duplicate_count" for "duplicate_record_id")."""
    if rows.empty:
        return rows.iloc[:0, :0]
    groups = rows.groupby(features, sort=True, dropna=True).count().reset_index()
    return groups.rename(columns={"duplicate_record_id": "duplicate_count"})


class DatasetDuplicateRowScan(DescribedScan):
    SCAN_NAME = "scan_duplicate_rows"
    SCAN_TYPE = SnapshotScanType.DUPLICATE_ROWS
    DESCRIPTION = "Scan for duplicate rows. This scans the base dataset for duplicate rows."
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(cls, *, snapshot: "Snapshot", features: Optional[Sequence[Any]] = None, **_) -> ScanResult:
        dataset = snapshot.dataset
        if features is None:
            features = [*dataset.all_feature_names, dataset.target_name]
        features = list(features)
        cls.log.info(f"Getting duplicate rows for the base dataset of snapshot {snapshot.name}.")
        rows = _duplicate_rows(dataset, features)
        segment = whole_data_segment("duplicate_rows")
        aggregate = IssueAggregate(name=ISSUE_NAME, threshold=(0, 1))
        groups = duplicate_groups(rows, features)
        cls.log.info(f"Found {len(groups)} case(s) of duplicate rows.")
        issues = []
        if len(groups):
            sizes = groups["duplicate_count"].tolist()
            builder = IssueBuilder()
            # the record is the group row as pandas' named row tuple writes itself
            for size, record in zip(sizes, groups.itertuples(index=False, name="Pandas")):
                issue = (
                    builder.reset().add_issue_name(ISSUE_NAME).add_segment("all").add_value(int(size))
                    .add_threshold((0, 1)).add_record(str(record)).build()
                )  # fmt: skip
                issues.append(issue)
                aggregate.add_issue_found(issue)
        aggregate.total_issues_tested = dataset.number_of_samples
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})




    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return {"features": None}
