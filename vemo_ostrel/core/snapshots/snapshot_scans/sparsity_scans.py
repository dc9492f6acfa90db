"""Sparsity snapshot scan implementation."""

import logging
from typing import TYPE_CHECKING, Any, Dict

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

ISSUE_NAME = "sparsity_density_above_threshold"


class SparsityScan(DescribedScan):
    """Class for sparsity snapshot scans."""

    SCAN_NAME = "scan_sparsity"
    SCAN_TYPE = SnapshotScanType.SPARSITY
    DESCRIPTION = (
        "Scan for sparsity issues. This scans the base dataset for sparsity issues. An sparsity issue (failed "
        "non-sparsity test) is the result of the dataset having a sparsity above the specified threshold. "
    )
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(cls, *, snapshot: "Snapshot", threshold: float = 0.9, **_) -> ScanResult:
        cls.log.info(f"Calculating sparsity density for base dataset of snapshot {snapshot.name}.")
        density = cls.calculate_sparsity_density(snapshot)
        cls.log.info(f"Sparsity density = {density}")
        segment = whole_data_segment("sparsity")
        # one test of the whole dataset, no feature; a NaN density is never above
        issues, aggregate = threshold_issues(ISSUE_NAME, threshold, {None: density}, lambda value: value > threshold)
        kind = ISSUE_NAME.replace("_", " ")
        cls.log.info(f'Found {len(issues)} issues of type "{kind}" where threshold = {threshold}.')
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})

    @staticmethod
    def calculate_sparsity_density(snapshot: "Snapshot") -> float:
        """The share of the feature and target cells that are null or equal 0."""
        dataset = snapshot.dataset
        handled = handled_statistic(
            "sparsity", dataset, lambda result: isinstance(result, float),
            "Sparsity density calculation must be a float.", "No sparsity calculation handler for",
        )  # fmt: skip
        if handled is not None:
            return handled
        columns = feature_and_target_columns(dataset)
        cells = dataset.number_of_samples * len(columns)
        return int(null_or_zero_counts(columns).sum()) / cells if cells else float("nan")




    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return {"threshold": 0.9}
