"""Missing Data snapshot scan implementation."""

import logging
from typing import TYPE_CHECKING, Any, Dict, Optional, Sequence

from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._quality_scans import feature_and_target_columns, handled_statistic, null_or_zero_counts, whole_data_segment
from .abstract_scan import AbstractSnapshotScan
from .scan_results import ScanResult

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

ISSUE_NAME = "missing_data_above_threshold"


class MissingDataScan(AbstractSnapshotScan):
    """Class for missing data snapshot scans."""

    SCAN_NAME = "scan_missing_data"
    DEFAULT_MISSING_THRESHOLD = 0.6
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot: "Snapshot",
        threshold: float = DEFAULT_MISSING_THRESHOLD,
        features: Optional[Sequence[str]] = None,
        **_,
    ) -> ScanResult:
        cls.log.info(f"Calculating missing data statistics for  the base dataset of snapshot {snapshot.name}.")
        fractions = cls.calculate_missing_data_statistics(snapshot, features)
        cls.log.info(f"Missing data fraction map = {fractions}")
        segment = whole_data_segment("missing_data")
        aggregate = IssueAggregate(name=ISSUE_NAME, threshold=(0, threshold))
        issues = []
        for name, fraction in fractions.items():
            if fraction > threshold:  # NaN never is
                issue = (
                    IssueBuilder().reset().add_feature_name(name).add_measure(None, fraction)
                    .add_issue_name(ISSUE_NAME).add_segment("all").add_threshold((0, threshold)).build()
                )  # fmt: skip
                issues.append(issue)
                aggregate.add_issue_found(issue)
            else:
                aggregate.add_issue_tested()
        kind = ISSUE_NAME.replace("_", " ")
        cls.log.info(f'Found {len(issues)} issues of type "{kind}" where threshold = {threshold}.')
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})

    @staticmethod
    def calculate_missing_data_statistics(snapshot: "Snapshot", features: Optional[Sequence[str]] = None
                                          ) -> Dict[str, float]:  # fmt: skip
        """Per column, the share of rows whose cell is null or equals 0."""
        dataset = snapshot.dataset
        handled = handled_statistic(
            "missing_data", dataset, lambda result: isinstance(result, dict),
            "Missing data calculation must return a dictionary.", "No missing calculation handler for",
        )  # fmt: skip
        if handled is not None:
            return handled
        columns = feature_and_target_columns(dataset, features)
        counts = null_or_zero_counts(columns)
        rows = dataset.number_of_samples
        return {
            column.name: (int(count) / rows if rows else float("nan")) for column, count in zip(columns, counts)
        }

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.MISSING_DATA

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for missing data issues. This scans the base dataset for missing data issues. An missing data "
            "issue is the result of the dataset having a feature with missing data fraction above the specified "
            "threshold. "
        )

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return {"threshold": cls.DEFAULT_MISSING_THRESHOLD, "features": None}
