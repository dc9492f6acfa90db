"""The contract every snapshot scan runs under, and its result tables."""

import dataclasses
import logging
from abc import ABCMeta, abstractmethod
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Dict, Iterator, Sequence, Tuple

import pandas as pd

from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from .scan_results import ScanResult, with_measure_names

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

DEFAULT_ISSUE_LIMIT: int = 10000

ScanResultDataframes = Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]

__all__ = ["DEFAULT_ISSUE_LIMIT", "AbstractSnapshotScan", "DescribedScan", "ScanResultDataframes", "output_to_dataframe"]

log = logging.getLogger(__name__)


def _records_table(records: Sequence[Any]) -> pd.DataFrame:
    # One column per record field, in declaration order; cells keep the values as they are.
    if not records:
        return pd.DataFrame()
    names = [f.name for f in dataclasses.fields(records[0])]
    return with_measure_names(
        pd.DataFrame({name: [getattr(record, name) for record in records] for name in names}, columns=names))


def output_to_dataframe(output: ScanResult) -> ScanResultDataframes:
    return (
        _records_table(output.segments),
        _records_table(output.issues),
        _records_table(output.aggregate_issues),
    )


@contextmanager
def failure_recorded(scan_record: Any) -> Iterator[None]:
    """Mark the stored scan FAILED when the block raises; the error goes on unchanged."""
    try:
        yield
    except BaseException:
        if scan_record is not None:
            # Imported here: the store's handlers need not load with the scan classes.
            from vemo_ostrel.core.db.handlers import mark_scan_failed

            try:
                mark_scan_failed(scan_record)
            except Exception:  # the scan's own error is the one the caller must see
                log.exception("Could not mark the scan %s as failed", getattr(scan_record, "id", None))
        raise


@contextmanager
def stored_scan(snapshot: "Snapshot", scan_type: SnapshotScanType) -> Iterator[Any]:
    """Announce the scan and hand out its record; a failure inside stores it as FAILED and goes on unchanged."""
    scan_ref: Dict[str, Any] = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, scan_type)
    scan_record = scan_ref["scan"]
    with failure_recorded(scan_record):
        yield scan_record


class AbstractSnapshotScan(metaclass=ABCMeta):
    """A scan kind: never instantiated, every operation runs on the class."""

    @classmethod
    def scan(cls, snapshot: "Snapshot", **kwargs) -> ScanResultDataframes:
        with stored_scan(snapshot, cls.get_scan_type()) as scan_record:
            scan_results = cls.execute(snapshot=snapshot, **kwargs)
            handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan_record, scan_results, cls.get_scan_name())
        return output_to_dataframe(scan_results)

    @classmethod
    @abstractmethod
    def execute(cls, *, snapshot: "Snapshot", **kwargs) -> ScanResult:
        """Run the scan on the snapshot."""

    @classmethod
    @abstractmethod
    def get_scan_type(cls) -> SnapshotScanType:
        """The type the scan is stored under."""

    @classmethod
    @abstractmethod
    def get_scan_name(cls) -> str:
        """The scan's name."""

    @classmethod
    @abstractmethod
    def get_description(cls) -> str:
        """What the scan does."""

    @classmethod
    @abstractmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        """The parameters the scan publishes."""


class DescribedScan(AbstractSnapshotScan):
    """A scan kind whose scan name (also its logger's and its section's), stored type and description are
    class attributes."""

    SCAN_NAME: str
    SCAN_TYPE: SnapshotScanType
    DESCRIPTION: str

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return cls.SCAN_TYPE

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return cls.DESCRIPTION
