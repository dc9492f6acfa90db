import dataclasses
from datetime import datetime
from types import SimpleNamespace

import pytest

from vemo_ostrel.core.db.models import Issue, IssueAggregate, Scan, ScanStatus, ScanType, Segment
from vemo_ostrel.core.scans import Aggregate, populate_record
from vemo_ostrel.core.scans import Scan as ScanView
from vemo_ostrel.core.scans import Segment as SegmentView


def test_a_stored_scan_comes_back_as_a_view(session):
    scan = Scan(name="Scan 1", type=ScanType(name="OUTLIER"), status=ScanStatus.COMPLETED, meta={"k": [1]},
                start_time=datetime(2024, 1, 1))  # fmt: skip
    seg = Segment(name="all", business_rule="all", volume=4.0, volume_percent_total=1.0, metric_tag=":t:", scan=scan)
    Issue(issue="i", feature="f", metric="m", metric_value=0.1, measure="", measure_value=0.2, lower_threshold=0.0,
          upper_threshold=1.0, value="v", record="", scan=scan, segment=seg)  # fmt: skip
    IssueAggregate(issue_name="i", feature_count=1, segment_count=1, issues_tested_count=3, issues_found_count=1,
                   metric="m", measure="", lower_threshold=0.0, upper_threshold=1.0, params=["f"], scan=scan)  # fmt: skip
    session.add(scan)
    session.commit()

    view = ScanView.from_record(scan)
    assert (view.id, view.name, view.type, view.status, view.end_time, view.meta) == (
        scan.id, "Scan 1", "OUTLIER", ScanStatus.COMPLETED, None, {"k": [1]},
    )  # fmt: skip
    assert view.segments == [SegmentView("all", "all", 4.0, 1.0, ":t:")]
    assert view.issues[0].issue == "i" and view.issues[0].upper_threshold == 1.0
    assert view.aggregates == [Aggregate("i", 1.0, 1.0, 3.0, 1.0, "m", "", 0.0, 1.0)]
    assert ScanView.from_record(scan) == view
    with pytest.raises(dataclasses.FrozenInstanceError):
        view.name = "other"
    with pytest.raises(TypeError):
        hash(view)  # holds lists

    empty = Scan(name="Scan 2", type=scan.type)
    session.add(empty)
    session.commit()
    view = ScanView.from_record(empty)
    assert (view.segments, view.issues, view.aggregates, view.status) == ([], [], [], None)


def test_populate_record():
    row = SimpleNamespace(name="row", business_rule="r", volume=1.0, volume_percent_total=0.5, metric_tag="::")
    assert populate_record(SegmentView, row, name="extra").name == "extra"
    with pytest.raises(TypeError):
        populate_record(SegmentView, row, nonsense=1)
    with pytest.raises(AttributeError):
        populate_record(SegmentView, SimpleNamespace(name="x"))
