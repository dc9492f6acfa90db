"""Missing Data snapshot scan implementation."""

import logging
from typing import TYPE_CHECKING, Any, Dict, Optional, Sequence

from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._quality_scans import (
    feature_and_target_columns,
    handled_statistic,
    null_or_zero_counts,
    threshold_issues,
    whole_data_segment,
)
from .abstract_scan import DescribedScan
from .scan_results import ScanResult

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

ISSUE_NAME = "missing_data_above_threshold"


class MissingDataScan(DescribedScan):
    """Class for missing data snapshot scans."""

    SCAN_NAME = "scan_missing_data"
    SCAN_TYPE = SnapshotScanType.MISSING_DATA
    DESCRIPTION = (
        "Scan for missing data issues. This scans the base dataset for missing data issues. An missing data "
        "issue is the result of the dataset having a feature with missing data fraction above the specified "
        "threshold. "
    )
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
        # a NaN fraction is never above
        issues, aggregate = threshold_issues(ISSUE_NAME, threshold, fractions, lambda fraction: fraction > threshold)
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
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return {"threshold": cls.DEFAULT_MISSING_THRESHOLD, "features": None}
