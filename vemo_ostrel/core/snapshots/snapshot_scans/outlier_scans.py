"""Outliers of the continuous columns by z-score."""

import logging
from typing import TYPE_CHECKING, Any, Dict, Optional, Sequence

import numpy as np

from vemo_ostrel import _native
from vemo_ostrel.core.calculation_handlers import time_as_numbers
from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.datasets import AbstractDataset
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._quality_scans import handled_statistic, threshold_issues, whole_data_segment
from .abstract_scan import DescribedScan
from .scan_results import ScanResult

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

ISSUE_NAME = "zscore_above_threshold"


def calculate_outliers_per_feature(dataset: AbstractDataset, threshold: float,
                                   features: Optional[Sequence[str]] = None) -> Dict[str, int]:  # fmt: skip
    """Per continuous column (the target too when it is continuous): the values whose absolute z-score,
    with the mean and the population standard deviation over all rows, is above the threshold."""
    candidates = list(dataset.continuous_features)
    target_name = dataset.target_name
    if dataset.is_target_continuous():
        candidates.append(target_name)
    wanted = candidates if features is None else set(features)
    selection = list(dict.fromkeys(name for name in candidates if name in wanted))
    handled = handled_statistic(
        "get_outliers_by_zscore", dataset, lambda result: isinstance(result, dict),
        "Outlier calculation must return a dictionary.", "No feature outlier handler for", threshold,
        features=selection,
    )  # fmt: skip
    if handled is not None:
        return handled
    columns = [time_as_numbers(dataset.target if name == target_name else dataset.feature(name))
               for name in selection]
    # every spread before any count, so a column without numbers fails before work is done
    spreads = np.array([column.std(ddof=0) for column in columns], dtype=np.float64)
    # the column's own mean is the dataset's mean over all rows, without the dataset keeping a copy of it
    means = np.array(
        [column.mean() if spread > 0 else np.nan for column, spread in zip(columns, spreads)], dtype=np.float64
    )
    counts = np.zeros(len(columns), dtype=np.int64)
    for start in range(0, len(columns), _BATCH):
        # float64 columns are read in place; a batch bounds the copies of the others
        batch = slice(start, start + _BATCH)
        values = [_float64(column) for column in columns[batch]]
        counts[batch] = _native.zscore_exceed_counts(values, means[batch], spreads[batch], float(threshold),
                                                     dataset.number_of_samples)  # fmt: skip
    return {name: int(count) for name, count in zip(selection, counts)}


_BATCH = 8


def _float64(column) -> np.ndarray:
    values = column.to_numpy()
    if values.dtype == np.float64:
        return values
    return column.to_numpy(dtype=np.float64, na_value=np.nan)


class OutlierScan(DescribedScan):
    SCAN_NAME = "outlier_scan"
    SCAN_TYPE = SnapshotScanType.OUTLIER
    DESCRIPTION = (
        "Scan for outliers using zscore. This scans the base dataset for featureswhich have outliers. An outlier "
        "is defined as a feature sample which hasa zscore above the specified threshold."
    )
    DEFAULT_OUTLIER_THRESHOLD = 3.0
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot: "Snapshot",
        threshold: float = DEFAULT_OUTLIER_THRESHOLD,
        features: Optional[Sequence[str]] = None,
        **_,
    ) -> ScanResult:
        cls.log.info(f"Calculating number of outliers (using zscore) for the base dataset of snapshot {snapshot.name}.")
        counts = calculate_outliers_per_feature(snapshot.dataset, threshold, features)
        cls.log.info(f"Number of outliers per feature =  {counts}")
        segment = whole_data_segment(ISSUE_NAME)
        issues, aggregate = threshold_issues(ISSUE_NAME, threshold, counts, lambda count: count > 0)
        cls.log.info(f"Found {len(issues)} features with outliers using zscore with threshold {threshold}.")
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})




    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return {"threshold": cls.DEFAULT_OUTLIER_THRESHOLD, "features": None}
