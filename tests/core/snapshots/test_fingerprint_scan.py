"""A snapshot's fingerprint scan: how its data relates to another snapshot's, stored as a data-issues scan."""
import json

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.config import vemo_config
from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.db.events import Events
from vemo_ostrel.core.db.models import Scan as ScanRecord
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.pipelines.fingerprint import fingerprint
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshots import SnapshotScanType


def dataset(frame, name):
    return SimpleDatasetBuilder.dataset(frame, label="target", name=name, register_creation=False)


@pytest.fixture
def frame():
    rng = np.random.default_rng(2)
    half = pd.DataFrame({"x": rng.uniform(1, 2, 200), "y": rng.integers(0, 5, 200), "target": rng.integers(0, 2, 200)})
    # two copies of one half: either half has the whole frame's means
    return pd.concat([half, half], ignore_index=True)


@pytest.fixture
def project(session):
    return Project("fingerprints")


@pytest.fixture
def reference(project, frame):
    return project.snapshots.create(name="reference", dataset=dataset(frame, "reference"), model=None)


def snapshot_of(project, frame, name="current"):
    return project.snapshots.create(name=name, dataset=dataset(frame, name), model=None)


def scan_events(raised):
    return [(event, args) for event, args in raised if event.name.startswith("SCAN")]


def test_returns_the_three_tables_and_stores_the_scan(session, project, reference, frame, raised):
    sample = frame.iloc[:200]
    current = snapshot_of(project, sample.assign(x=sample["x"] * 2))
    segments, issues, aggregates = current.scan_fingerprints(reference)

    assert segments["name"].tolist() == ["all"] and segments["is_global"].tolist() == [True]
    # the snapshot's own data is a sample of the reference; the doubled x fails its mean
    assert issues[["name", "feature", "metric"]].values.tolist() == [["sample", "x", "mean"]]
    assert issues.at[0, "threshold"] == (0.99, 0.99)
    assert issues.at[0, "metric_value"] == pytest.approx(frame["x"].mean())
    assert sorted(aggregates["name"]) == ["sample"] * 3

    (started, start_args), (finished, finish_args) = scan_events(raised)
    assert (started, finished) == (Events.SCAN_STARTED, Events.SCAN_FINISHED)
    assert start_args[0] is current and start_args[2] is SnapshotScanType.DATA_ISSUES
    record = start_args[1]["scan"]
    assert finish_args[1] is record and len(finish_args) == 3
    stored = session.get(ScanRecord, record.id)
    assert (stored.status, stored.type.name) == (ScanStatus.COMPLETED, "DATA ISSUES")
    assert [(i.issue, i.metric) for i in stored.issues] == [("sample", "mean")] and len(stored.issuesaggregate) == 3


def test_arguments_reach_the_pipeline_and_the_configuration_fills_the_gaps(
    project, reference, frame, monkeypatch, tmp_path
):
    seen = []

    class Spy(fingerprint.FingerprintPipeline):
        def __init__(self, *args):
            seen.append(args[2:])
            super().__init__(*args)

    monkeypatch.setattr("vemo_ostrel.core.snapshots._pipeline_scans.FingerprintPipeline", Spy)
    current = snapshot_of(project, frame)
    current.scan_fingerprints(reference)
    current.scan_fingerprints(reference, 0.5, {"x": 0.1}, "y", ("mean",))
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_fingerprints": {"margin": 0.7, "metrics": ["sum"]}}))
    with vemo_config(path):
        current.scan_fingerprints(other=reference)
    assert seen == [(0.99, {}, None, None), (0.5, {"x": 0.1}, "y", ["mean"]), (0.7, {}, None, ["sum"])]


class NotAFrame(pd.DataFrame):
    pass


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"margin": "high"}, TypeError, "margin must be a number"),
        ({"margin_per_field": [("x", 0.5)]}, TypeError, "margin_per_field"),
        ({"metrics": "mean"}, TypeError, "metrics"),
        ({"other_frame": NotAFrame({"x": [1]})}, ValueError, "Unable convert other snapshot dataset"),
        ({"own_frame": np.zeros((2, 2))}, ValueError, "Unable convert base snapshot dataset"),
    ],
)
def test_refused_arguments_and_conversions_leave_no_scan(project, reference, frame, raised, arguments, error, message):
    current = snapshot_of(project, frame)
    arguments = dict(arguments)  # shared by the back-ends' runs
    for side, target in (("other_frame", reference), ("own_frame", current)):
        if side in arguments:
            target.dataset.to_dataframe = (lambda value: lambda: value)(arguments.pop(side))
    with pytest.raises(error, match=message):
        current.scan_fingerprints(reference, **arguments)
    assert scan_events(raised) == [] and current.get_all_scans() == []


def test_a_failure_after_the_scan_started_stores_it_as_failed(project, reference, frame, raised):
    current = snapshot_of(project, frame)
    with pytest.raises(KeyError):
        current.scan_fingerprints(reference, grouping="no such column")
    assert [event for event, _ in scan_events(raised)] == [Events.SCAN_STARTED]
    (scan,) = current.get_all_scans()
    assert scan.status is ScanStatus.FAILED
    current.scan_fingerprints(reference)
    assert [s.status for s in current.get_all_scans()] == [ScanStatus.FAILED, ScanStatus.COMPLETED]
