"""The snapshot's data-issue scan: one dataset on its own, or against a comparison dataset, stored."""
import pandas as pd
import pytest

from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.db.events import Events
from vemo_ostrel.core.db.models import Scan as ScanRecord
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshots import SnapshotScanType

FRAME = pd.DataFrame(
    {"id": ["a", None, "c", "d"], "lo": [1, 5, 2, 2], "hi": [2, 3, 2, 2], "target": [0, 1, 0, 0]}
)


def dataset(frame, name):
    return SimpleDatasetBuilder.dataset(
        frame, label="target", id_col=["id"], cont_col=["lo", "hi"], name=name, register_creation=False
    )


@pytest.fixture
def project(session):
    return Project("data-issues")


def scan_events(raised):
    return [(event, args) for event, args in raised if event.name.startswith("SCAN")]


def test_a_dataset_alone_runs_the_solo_tests_and_is_stored(session, project, raised):
    snapshot = project.snapshots.create(name="solo", dataset=dataset(FRAME, "solo"), model=None)
    segments, issues, aggregates = snapshot.scan_data_issues(orderings=[("lo", "hi")], issue_storage_limit=2)

    assert aggregates["name"].tolist() == ["order_violation", "missing_id", "duplicate_record"]
    assert aggregates["issues_found"].tolist() == [1, 1, 2]
    assert issues["name"].tolist() == ["order_violation", "missing_id"]  # capped at two
    assert segments["name"].tolist() == ["all"]

    (started, start_args), (finished, finish_args) = scan_events(raised)
    assert (started, finished) == (Events.SCAN_STARTED, Events.SCAN_FINISHED)
    assert start_args[2] is SnapshotScanType.DATA_ISSUES
    assert finish_args[-1] == "scan_data_issues"
    stored = session.get(ScanRecord, start_args[1]["scan"].id)
    assert stored.status == ScanStatus.COMPLETED and len(stored.issuesaggregate) == 3


def test_a_comparison_dataset_runs_the_comparison_pipeline(session, project):
    other = FRAME.drop(columns=["hi"]).assign(lo=[0, 5, 2, 9])
    comparison = SimpleDatasetBuilder.dataset(
        other, label="target", id_col=["id"], cont_col=["lo"], name="other", register_creation=False
    )
    snapshot = project.snapshots.create(
        name="pair", dataset=dataset(FRAME, "base"), comparison_dataset=comparison, model=None
    )
    _, issues, aggregates = snapshot.scan_data_issues(range_feature_filter=["lo"])
    assert len(aggregates) == 7
    assert {(n, f) for n, f in issues[["name", "feature"]].values.tolist()} >= {
        ("missing_feature", None),
        ("feature_value_below_minimum", "lo"),
        ("feature_value_above_maximum", "lo"),
    }


def test_no_dataset_is_refused_before_the_scan_starts(project, raised):
    snapshot = project.snapshots.create(name="empty", dataset=dataset(FRAME, "base"), model=None)
    snapshot.dataset = None
    with pytest.raises(ValueError, match="The data scan requires at least a base dataset."):
        snapshot.scan_data_issues()
    assert scan_events(raised) == []
