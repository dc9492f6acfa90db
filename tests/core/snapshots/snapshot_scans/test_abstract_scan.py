"""The run sequence every scan class goes through: events, stored scan, result tables, failures."""

import pandas as pd
import pytest

from vemo_ostrel.core.db import handlers
from vemo_ostrel.core.db.events import EVENT_HANDLERS, Events
from vemo_ostrel.core.db.models import Scan as ScanRecord
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.snapshots.snapshot_scans import AbstractSnapshotScan
from vemo_ostrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT, output_to_dataframe
from vemo_ostrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from vemo_ostrel.core.snapshots.types import SnapshotScanType


def sample_result():
    segment = SegmentBuilder().add_name("all").add_business_rule("all").add_tag({"m"}).add_mask([]).build()
    issue = (
        IssueBuilder().add_issue_name("m_below_threshold").add_feature_name("x").add_segment("all")
        .add_metric(len, 0.1).add_threshold((0.5, 1.0)).build()
    )  # fmt: skip
    aggregate = IssueAggregate(name="m_below_threshold", threshold=(0.5, 1.0))
    aggregate.add_issue_found(issue)
    return ScanResult(segments=[segment], issues=[issue], aggregate_issues=[aggregate], metrics={"m": 0.1})


class Kind(AbstractSnapshotScan):
    seen = []
    fail_with = None

    @classmethod
    def execute(cls, *, snapshot, **kwargs):
        cls.seen.append((snapshot, kwargs))
        if cls.fail_with is not None:
            raise cls.fail_with
        return sample_result()

    @classmethod
    def get_scan_type(cls):
        return SnapshotScanType.OUTLIER

    @classmethod
    def get_scan_name(cls):
        return "kind"

    @classmethod
    def get_description(cls):
        return "a scan kind for the tests"

    @classmethod
    def get_scan_parameters(cls):
        return {}


@pytest.fixture
def kind():
    Kind.seen, Kind.fail_with = [], None
    yield Kind


@pytest.fixture
def snapshot(project, tiny):
    return project.snapshots.create(name="s", dataset=tiny, model=None)


def scan_events(raised):
    return [(event, args) for event, args in raised if event.name.startswith("SCAN")]


def test_a_run_announces_executes_and_tabulates(session, snapshot, kind, raised):
    segments, issues, aggregates = kind.scan(snapshot=snapshot, threshold=0.3, features=None)
    assert kind.seen == [(snapshot, {"threshold": 0.3, "features": None})]

    (started, start_args), (finished, finish_args) = scan_events(raised)
    assert (started, finished) == (Events.SCAN_STARTED, Events.SCAN_EXECUTION_FINISHED)
    assert start_args[0] is snapshot and start_args[2] is SnapshotScanType.OUTLIER
    record = start_args[1]["scan"]
    assert finish_args[0] is snapshot and finish_args[1] is record and finish_args[3] == "kind"
    assert finish_args[2].metrics == {"m": 0.1}

    assert list(segments.columns) == [
        "name", "business_rule", "mask", "tags", "is_global", "number_of_samples", "total_number_of_samples",
        "raw_business_rule", "parent_segment_business_rule",
    ]  # fmt: skip
    assert list(issues.columns)[:8] == [
        "name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
    ]  # fmt: skip
    assert issues.shape == (1, 14) and issues.at[0, "threshold"] == (0.5, 1.0) and issues.at[0, "metric"] is len
    assert aggregates.at[0, "features"] == {"x"} and "metrics" not in aggregates.columns

    stored = session.get(ScanRecord, record.id)
    assert (stored.status, stored.type.name, stored.name) == (ScanStatus.COMPLETED, "OUTLIER", "Scan 1")
    assert stored.end_time is not None and [m.name for m in stored.metrics] == ["m"]


def failing_finish_handler(*_):
    raise RuntimeError("results could not be stored")


@pytest.mark.parametrize("where", ["execute", "finishing"])
def test_a_failed_run_is_stored_as_failed_and_the_error_reaches_the_caller(session, snapshot, kind, raised, where):
    error = RuntimeError("scan broke")
    if where == "execute":
        kind.fail_with = error
    else:
        EVENT_HANDLERS[Events.SCAN_EXECUTION_FINISHED].add(failing_finish_handler)
    try:
        with pytest.raises(RuntimeError) as caught:
            kind.scan(snapshot=snapshot)
    finally:
        EVENT_HANDLERS[Events.SCAN_EXECUTION_FINISHED].discard(failing_finish_handler)
    if where == "execute":
        assert caught.value is error
        assert [event for event, _ in scan_events(raised)] == [Events.SCAN_STARTED]

    (scan,) = snapshot.get_all_scans()
    assert scan.status is ScanStatus.FAILED and scan.end_time is not None
    # The next scan is a new one and completes.
    kind.fail_with = None
    kind.scan(snapshot=snapshot)
    assert [s.status for s in snapshot.get_all_scans()] == [ScanStatus.FAILED, ScanStatus.COMPLETED]


def test_a_store_failure_while_marking_does_not_hide_the_scan_error(session, snapshot, kind, monkeypatch, caplog):
    def broken(_):
        raise ConnectionError("store is gone")

    monkeypatch.setattr(handlers, "mark_scan_failed", broken)
    kind.fail_with = KeyError("the scan's own error")
    with pytest.raises(KeyError, match="own error"):
        kind.scan(snapshot=snapshot)
    assert "could not mark" in caplog.text.lower()


def test_output_to_dataframe_of_empty_and_filled_results():
    empty = output_to_dataframe(ScanResult(segments=[], issues=[], aggregate_issues=[], metrics={"m": 1.0}))
    assert all(isinstance(t, pd.DataFrame) and t.shape == (0, 0) for t in empty)
    segments, issues, aggregates = output_to_dataframe(sample_result())
    assert segments.at[0, "tags"] == {"m"} and segments.at[0, "mask"] == []
    assert list(aggregates.columns) == [
        "name", "metric", "measure", "features", "segments", "total_issues_tested", "issues_found", "threshold",
    ]  # fmt: skip
    assert DEFAULT_ISSUE_LIMIT == 10000


def test_scan_result_fields():
    result = ScanResult(segments=[1], issues=[2], aggregate_issues=[3], metrics={})
    assert tuple(result) == ([1], [2], [3], {}) and ScanResult._fields[:3] == ("segments", "issues", "aggregate_issues")
    with pytest.raises(TypeError):
        ScanResult(segments=[], issues=[], aggregate_issues=[])
    with pytest.raises(AttributeError):
        result.issues = []


def test_package_exports_its_scan_classes_in_order():
    import vemo_ostrel.core.snapshots.snapshot_scans as package
    from vemo_ostrel.core.snapshots.snapshot_scans import abstract_scan

    assert package.__all__ == [
        "AbstractSnapshotScan", "AccuracyMetricScan", "BiasMetricScan", "CategoricalDataMetricsScan",
        "ConceptDriftMetricScan", "DatasetDuplicateRowScan", "DemographicLeakageScan", "DriftMetricScan",
        "MissingDataScan", "MissingUnknownFeatureCategoryScan", "OutlierScan", "TargetDriftMetricScan",
        "TargetLeakageScan", "SparsityScan", "DistributionChangeMetricScan", "MixedDatatypesMetricScan",
    ]  # fmt: skip
    assert package.AbstractSnapshotScan is abstract_scan.AbstractSnapshotScan
    assert all(issubclass(getattr(package, name), AbstractSnapshotScan) for name in package.__all__)
    assert "ScanResult" not in package.__all__
