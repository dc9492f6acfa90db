"""Snapshot scans that run one pipeline each: the scan record around the run, and the fingerprint scan."""

from collections.abc import Iterable, Mapping
from numbers import Real
from typing import TYPE_CHECKING, Any, Optional

import pandas as pd

from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.core.pipelines.fingerprint import FingerprintPipeline
from vemo_ostrel.core.snapshots.snapshot_scans.abstract_scan import stored_scan
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._common import ScanResult, pipeline_tables

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot


def run_as_scan(snapshot: "Snapshot", pipeline: Any, scan_function: Optional[str] = None,
                scan_type: SnapshotScanType = SnapshotScanType.DATA_ISSUES) -> ScanResult:
    """Run a built pipeline as one stored scan of the snapshot (a data-issues scan unless told) and
    return its three tables.

    A failure after the scan is announced stores it as FAILED, so no scan stays started. A named
    ``scan_function`` lets the stored scan keep the arguments its wrapper recorded."""
    with stored_scan(snapshot, scan_type) as scan_record:
        pipeline.run()
        if scan_function is None:
            handle_event(Events.SCAN_FINISHED, snapshot, scan_record, [pipeline])
        else:
            handle_event(Events.SCAN_FINISHED, snapshot, scan_record, [pipeline], scan_function)
    return pipeline_tables(pipeline)


def _plain_frame(snapshot: Any, which: str) -> pd.DataFrame:
    dataset = getattr(snapshot, "dataset", None)
    frame = dataset.to_dataframe() if dataset is not None else None
    # Exactly a pandas frame: the comparison relies on plain pandas behaviour.
    if type(frame) is not pd.DataFrame:
        raise ValueError(f"Unable convert {which} snapshot dataset into a pandas dataframe.")
    return frame


def scan_fingerprints(
    snapshot: "Snapshot",
    other: "Snapshot",
    margin: float,
    margin_per_field: Optional[Mapping[str, float]],
    grouping: Any,
    metrics: Optional[Iterable[str]],
) -> ScanResult:
    """Compare the other snapshot's data (the reference) with this snapshot's data, stored as one scan."""
    # Everything that can be refused is refused before the scan exists, so no scan is left started.
    if isinstance(margin, bool) or not isinstance(margin, Real):
        raise TypeError(f"margin must be a number, not {type(margin).__name__}")
    if margin_per_field is None:
        margin_per_field = {}
    if not isinstance(margin_per_field, Mapping):
        raise TypeError(f"margin_per_field must map feature names to margins, not be {type(margin_per_field).__name__}")
    if metrics is not None and (isinstance(metrics, str) or not isinstance(metrics, Iterable)):
        raise TypeError("metrics must be a list of metric names")
    other_frame = _plain_frame(other, "other")
    own_frame = _plain_frame(snapshot, "base")
    pipeline = FingerprintPipeline(
        other_frame, own_frame, margin, margin_per_field, grouping, None if metrics is None else list(metrics)
    )

    return run_as_scan(snapshot, pipeline)
