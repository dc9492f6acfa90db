import json
import threading
from types import SimpleNamespace

import numpy as np
import pytest
import sqlalchemy as sa

from vemo_ostrel.core import config
from vemo_ostrel.core.db import handlers
from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.core.db.models import (
    ChartSubmission,
    Contributor,
    Data,
    DataConfig,
    Metric,
    Model,
    Scan,
    ScanStatus,
    ScanType,
    Snapshot,
    User,
)
from vemo_ostrel.core.db.models import Project as ProjectRecord
from vemo_ostrel.core.db.models.session import StoreSession
from vemo_ostrel.core.issues import Issue, IssueAggregate, SegmentBuilder
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
from vemo_ostrel.core.snapshots.types import SnapshotScanType
from vemo_ostrel.core.store import Store
from vemo_ostrel_store_test_support import long_text, normalised


class FakeDataset:
    """The members of a dataset that the handlers and charting read."""

    def __init__(self, name="ds", checksum="c0ffee", target="y", features=("a", "b")):
        self.name = name
        self.id = "id-" + str(id(self))
        self.overall_checksum = checksum
        self.target_name = target
        self.all_feature_names = tuple(features)
        self.has_predictions = False
        self.prediction_name = None
        self.date_feature_names = ()
        self.id_feature_names = ()

    def histogram(self, name, bins=15):
        return [["0", "1"], [np.int64(3), 4]]


def make_snapshot(project, dataset, **fields):
    values = dict(
        id=None, name="snap", dataset=dataset, comparison_dataset=None, model=None, project=project,
        pipeline_id=None, run_id=None, stage=SnapshotStage.PRE_PRODUCTION, status=SnapshotStatus.INITIAL,
        significant_features=[], generate_data_profiles=False,
    )  # fmt: skip
    values.update(fields)
    snapshot = SimpleNamespace(**values)
    handle_event(Events.SNAPSHOT_CREATED, snapshot)
    return snapshot


def segment(name, rule, raw=None, parent=None, tags=("t",)):
    return (
        SegmentBuilder()
        .add_name(name)
        .add_business_rule(rule)
        .add_raw_business_rule(raw if raw is not None else rule)
        .add_parent_business_rule(parent)
        .add_mask([True, False, True, True])
        .add_tag(set(tags))
        .build()
    )


def accuracy(*args):  # a named metric function
    return 0.0


class StandInPipeline:
    def __init__(self, name, state=PipelineState.COMPLETE, segments=(), issues=(), aggregates=(), **store_entries):
        self.name = name
        self.state = state
        self.store = Store()
        for key, value in store_entries.items():
            self.store.set_attribute(key, value)
        self._segments, self._issues, self._aggregates = list(segments), list(issues), list(aggregates)

    def get_segments(self):
        return self._segments

    def get_issues_output(self):
        return self._issues

    def get_aggregate_issues(self):
        return self._aggregates


@pytest.fixture
def project(session):
    return Project("proj")


def load_config(tmp_path, content):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(content))
    return config.load_config(path)


# Projects


def test_project_creation_update_and_kpis(session, raised):
    project = Project("p", selection_criteria="c")
    record = session.get(ProjectRecord, project.id)
    assert (record.name, record.selection_criteria, record.owner.username) == ("p", "c", "demo")
    # The handler's own event reaches the global handlers first: they run after the event's handlers.
    assert [e for e, _ in raised] == [Events.DB_RECORD_CREATED, Events.PROJECT_CREATED]

    raised.clear()
    project.name = "p"  # unchanged: nothing raised
    project.name = "renamed"
    project.selection_criteria = "new"
    session.expire_all()
    assert (record.name, record.selection_criteria) == ("renamed", "new")
    assert [e for e, _ in raised].count(Events.DB_RECORD_CREATED) == 2

    raised.clear()
    project.update_kpis(nr_issues_found=2)
    (row,) = [args[0] for event, args in raised if event is Events.DB_RECORD_CREATED]
    assert isinstance(row, ProjectRecord) and row.kpis["nr_issues_found"] == 2


def test_updating_a_project_without_a_row_fails(session):
    project = Project("p", _id="missing")
    with pytest.raises(ValueError, match="missing"):
        project.name = "other"


@pytest.mark.parametrize(
    "owned, contributions, expected",
    [(True, [], True), (False, [False], 1), (False, [True], 0), (False, [], 0), (False, [sa.null()], 0)],
)
def test_permission_to_run_pipelines(session, owned, contributions, expected):
    project = Project("p")
    demo = User.get_current_user(session)
    record = session.get(ProjectRecord, project.id)
    if not owned:
        other = User(username="someone")
        session.add(other)
        record.owner = other
    for read_only in contributions:
        session.add(Contributor(user=demo, project=record, read_only=read_only))
    session.commit()
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, project)
    assert project.run_validated == expected

    unsaved = Project("x", _id="")
    unsaved.run_validated = "kept"
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, unsaved)
    assert unsaved.run_validated == "kept"


# Datasets


def test_dataset_rows_and_their_configuration(session, tmp_path):
    loaded = load_config(tmp_path, {"dataset": {"splits": [0.6, 0.2, 0.2]}, "db": {"password": "pw", "nested": {"api_key": "k"}}})
    dataset = FakeDataset()
    handle_event(Events.DATASET_CREATED, dataset)
    handle_event(Events.DATASET_CREATED, dataset)
    data = session.query(Data).one()
    configs = session.query(DataConfig).all()
    assert (data.name, data.hash) == ("ds", "c0ffee") and len(configs) == 2
    assert sum(c.data_id is None for c in configs) == 1
    stored = data.config.config_details
    assert stored["dataset"]["label"] == "y"
    assert stored["db"] == {"password": "***", "nested": {"api_key": "***"}}
    assert "label" not in loaded["dataset"] and loaded["db"]["password"] == "pw"  # the live configuration is untouched

    unnamed = FakeDataset(name="", checksum="beef")
    handle_event(Events.DATASET_CREATED, unnamed)
    assert session.query(Data).filter_by(hash="beef").one().name == unnamed.id


def test_dataset_configuration_from_the_running_function_or_none(session, tmp_path):
    handle_event(Events.DATASET_CREATED, FakeDataset(checksum="none"))
    assert session.query(Data).filter_by(hash="none").one().config.config_details is None

    load_config(tmp_path, {"dataset": {"label": "given"}})

    @config.use_config_section_for_missing_args("dataset")
    def build(label=None, token=None):
        handle_event(Events.DATASET_CREATED, FakeDataset(checksum="fn"))

    build(token="secret")
    stored = session.query(Data).filter_by(hash="fn").one().config.config_details
    assert stored == {"dataset": {"label": "given", "token": "***"}}


# Snapshots


def test_snapshot_rows_share_data_and_model_rows(session, project, raised):
    model = SimpleNamespace(NAME="RandomForest", model_label="m")
    dataset = FakeDataset()
    first = make_snapshot(project, dataset, model=model, significant_features=["a", "b"])
    second = make_snapshot(project, dataset, model=model, comparison_dataset=FakeDataset(), name="s2")
    third = make_snapshot(project, FakeDataset(checksum="changed"), comparison_dataset=FakeDataset(name="cmp"))
    rows = {r.id: r for r in session.query(Snapshot)}
    assert {first.id, second.id, third.id} == set(rows)
    assert rows[first.id].data is rows[second.id].data is rows[second.id].comparison_data
    assert rows[third.id].data.name == "ds" and rows[third.id].data is not rows[first.id].data
    assert rows[first.id].model is rows[second.id].model and rows[third.id].model is None
    assert session.query(Model).count() == 1 and session.query(Data).count() == 3
    assert rows[first.id].significant_features == "a,b" and rows[third.id].significant_features == ""
    assert rows[first.id].project_id == project.id
    assert session.query(ChartSubmission).count() == 2  # one summary per content
    assert sum(e is Events.DB_RECORD_CREATED and isinstance(a[0], Snapshot) for e, a in raised) == 3


def test_a_snapshot_without_a_dataset_is_not_stored(session, project, caplog):
    with pytest.raises(ValueError, match="dataset"):
        make_snapshot(project, None)
    assert session.query(Snapshot).count() == 0
    handlers.record_distributions(SimpleNamespace(dataset=None))
    handlers.record_dataprofile(SimpleNamespace(dataset=None, generate_data_profiles=True))
    assert "Dataset has no snapshot" in caplog.text and "Snapshot has no base dataset" in caplog.text


# Scans


def start_scan(snapshot, scan_type=SnapshotScanType.ACCURACY_METRICS):
    scan_ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, scan_type)
    return scan_ref["scan"]


def test_scans_are_numbered_per_snapshot_and_share_types(session, project):
    one = make_snapshot(project, FakeDataset())
    two = make_snapshot(project, FakeDataset(), name="other")
    first = start_scan(one)
    assert (first.name, first.status, first.end_time) == ("Scan 1", ScanStatus.STARTED, None)
    assert first.id and first.start_time is not None
    start_scan(two)
    third = start_scan(one, SnapshotScanType.BIAS_SOURCES)
    assert third.name == "Scan 2"
    assert session.query(ScanType).count() == 2 and first.type is session.query(Scan).filter_by(snapshot_id=two.id).one().type


def test_scan_finished_stores_every_pipeline_in_one_commit(session, project, tmp_path):
    load_config(tmp_path, {"scan_x": {"threshold": 0.1}, "secret": "s"})
    snapshot = make_snapshot(project, FakeDataset())
    scan = start_scan(snapshot)
    all_rows = segment("all", "all")
    child = segment("child", "`a` > 1", parent="all")
    orphan = segment("orphan", "`b` > 1", parent="in-the-other-pipeline")
    issue = Issue(name="low_accuracy", feature="a", segment="child", metric=accuracy, metric_value=np.float32(0.25),
                  threshold=(0.5, 1.0), value=0.5)  # fmt: skip
    aggregate = IssueAggregate(name="low_accuracy", metric=accuracy, features={"a", "b"}, segments={"child"},
                               total_issues_tested=3, issues_found=1)  # fmt: skip
    done = StandInPipeline(
        "P1", segments=[all_rows, child], issues=[issue], aggregates=[aggregate],
        metrics={"accuracy": 0.5}, computed_metrics={"P1": [{"tpr": 0.75}]},
        protected_metrics={"P1": [{"dp": ("privileged", 0.6, "unprivileged", 0.4)}]},
    )  # fmt: skip
    other = StandInPipeline("P2", state=PipelineState.FAILED, segments=[segment("in-the-other-pipeline", "x"), orphan])
    commits = []

    def count(session):
        commits.append(session)

    sa.event.listen(StoreSession, "after_commit", count)
    try:
        handle_event(Events.SCAN_FINISHED, snapshot, scan, [done, other], "scan_x")
    finally:
        sa.event.remove(StoreSession, "after_commit", count)
    assert len(commits) == 1

    session.expire_all()
    stored = session.get(Scan, scan.id)
    assert stored.status is ScanStatus.FAILED and stored.end_time is not None and stored.modified is not None
    by_name = {s.name: s for s in stored.segments}
    assert by_name["child"].parent is by_name["all"] and by_name["all"].parent is None
    assert by_name["orphan"].parent is None  # parents are linked within one pipeline only
    assert by_name["child"].metric_tag == ":t:" and by_name["child"].volume == 3.0
    assert sorted((m.name, m.value, m.privileged, m.unprivileged) for m in stored.metrics) == [
        ("accuracy", 0.5, None, None), ("dp", None, 0.6, 0.4), ("tpr", 0.75, None, None),
    ]  # fmt: skip
    (row,) = stored.issues
    assert (row.issue, row.feature, row.metric, row.metric_value, row.measure, row.value, row.record) == (
        "low_accuracy", "a", "accuracy", 0.25, "", "0.5", "",
    )  # fmt: skip
    assert row.segment is by_name["child"] and (row.lower_threshold, row.upper_threshold) == (0.5, 1.0)
    (agg,) = stored.issuesaggregate
    assert (agg.feature_count, agg.segment_count, agg.issues_tested_count, agg.issues_found_count) == (2, 1, 3, 1)
    assert sorted(agg.params) == ["a", "b"]
    assert stored.config.config == {"scan_x": {"threshold": 0.1}, "secret": "***"}


@pytest.mark.parametrize(
    "parents, broken",
    [
        ({"a": "a"}, {"a"}),  # a rule that is its own parent
        ({"a": "b", "b": "a"}, {"b"}),  # each other's parent: the link that closes the loop goes
        ({"a": "b", "b": "c", "c": "a", "d": "a"}, {"c"}),
    ],
)
def test_segment_parent_loops_are_broken_and_the_scan_stored(session, project, parents, broken):
    snapshot = make_snapshot(project, FakeDataset())
    scan = start_scan(snapshot)
    looped = [segment(name, f"`{name}` > 1", parent=f"`{parent}` > 1") for name, parent in parents.items()]
    tree = [segment("all", "all"), segment("child", "`x` > 1", parent="all")]
    handle_event(Events.SCAN_FINISHED, snapshot, scan, [StandInPipeline("P", segments=looped + tree)])
    session.expire_all()
    stored = session.get(Scan, scan.id)
    assert stored.status is ScanStatus.COMPLETED and stored.end_time is not None
    by_name = {s.name: s for s in stored.segments}
    assert set(by_name) == set(parents) | {"all", "child"} and by_name["child"].parent is by_name["all"]
    assert {name for name in parents if by_name[name].parent is None} == broken
    assert all(by_name[name].parent is by_name[parents[name]] for name in set(parents) - broken)


def test_scan_finished_without_pipelines_and_with_a_running_function(session, project, tmp_path):
    load_config(tmp_path, {"scan_accuracy_metrics": {"threshold": 0.3}})
    snapshot = make_snapshot(project, FakeDataset())

    @config.use_config_for_missing_args
    def scan_accuracy_metrics(threshold=None, api_key=None):
        scan = start_scan(snapshot)
        handle_event(Events.SCAN_FINISHED, snapshot, scan, [], "scan_accuracy_metrics")
        handle_event(Events.SCAN_FINISHED, snapshot, start_scan(snapshot), [])
        return scan

    scan = scan_accuracy_metrics(api_key="k")
    session.expire_all()
    named, unnamed = session.query(Scan).order_by(Scan.name).all()
    assert named.id == scan.id and named.status is ScanStatus.COMPLETED and named.segments == []
    assert named.config.config == {"scan_accuracy_metrics": {"threshold": 0.3, "api_key": "***"}}
    assert unnamed.config.config == {"scan_accuracy_metrics": {"threshold": 0.3}}  # no name: the whole configuration


def test_scan_execution_finished_marks_the_scan_completed(session, project):
    snapshot = make_snapshot(project, FakeDataset())
    scan = start_scan(snapshot)
    result = SimpleNamespace(
        segments=[segment("all", "all"), segment("child", "`a` > 1", parent="all")],
        issues=[Issue(name="i", feature=None, segment="child", threshold=(0.0, 1.0))],
        aggregate_issues=[IssueAggregate(name="i")],
        metrics={"accuracy": 1, "f": np.float64("nan"), "g": None},
    )
    handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan, result, "scan_accuracy_metrics")
    session.expire_all()
    stored = session.get(Scan, scan.id)
    assert stored.status is ScanStatus.COMPLETED and stored.end_time is not None
    assert all(s.parent is None for s in stored.segments) and len(stored.segments) == 2
    assert sorted((m.name, normalised(m.value)) for m in stored.metrics) == [("accuracy", 1.0), ("f", None), ("g", None)]
    assert stored.issues[0].segment.name == "child" and stored.issues[0].feature == ""
    assert stored.config.config is None


def test_a_failing_row_builder_leaves_the_scan_started(session, project):
    snapshot = make_snapshot(project, FakeDataset())
    scan = start_scan(snapshot)
    bad = SimpleNamespace(segments=[segment("all", "all")], issues=[], aggregate_issues=[], metrics={"m": "text"})
    with pytest.raises(ValueError, match="Metric m has unknown value: 'text'"):
        handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan, bad, None)
    session.commit()  # nothing half-built may ride on a later commit of this thread
    session.expire_all()
    stored = session.get(Scan, scan.id)
    assert stored.status is ScanStatus.STARTED and stored.end_time is None and stored.segments == []
    start_scan(snapshot)  # later writes on this thread work


# Row builders


@pytest.mark.parametrize("metric, name", [(None, ""), ("", ""), ("acc", "acc"), (accuracy, "accuracy")])
def test_metric_name(metric, name):
    assert handlers.metric_name(metric) == name


@pytest.mark.parametrize(
    "metric_dict, expected",
    [
        ({"m": 0.75}, (0.75, None, None)),
        ({"m": 1}, (1.0, None, None)),
        ({"m": np.int64(2)}, (2.0, None, None)),
        ({"m": np.float32(0.5)}, (0.5, None, None)),
        ({"m": None}, (None, None, None)),
        ({"m": ("privileged", 0.6, "unprivileged", 0.4)}, (None, 0.6, 0.4)),
        ({"m": 0.1, "ignored": "x"}, (0.1, None, None)),
    ],
)
def test_metric_records(metric_dict, expected):
    row = handlers.create_metric_record(metric_dict)
    assert row.name == "m" and (row.value, row.privileged, row.unprivileged) == expected
    assert all(v is None or type(v) is float for v in expected)


@pytest.mark.parametrize(
    "metric_dict, message",
    [
        ({}, "Empty Metric: {}"),
        ({"m": (1, 2, 3)}, "Metric m has unknown value: (1, 2, 3) (expected float or tuple)"),
        ({"m": [1, 2, 3, 4]}, "Metric m has unknown value: [1, 2, 3, 4]"),
        ({"m": "x"}, "Metric m has unknown value: 'x'"),
    ],
)
def test_metric_records_refuse_other_values(metric_dict, message):
    with pytest.raises(ValueError) as raised:
        handlers.create_metric_record(metric_dict)
    assert str(raised.value).startswith(message)


def test_issue_and_segment_rows():
    seg = handlers.create_segment_record(segment("s", "`a` > 1", tags=()))
    twin = handlers.create_segment_record(segment("s", "`a` > 2"))
    assert seg.metric_tag == "::" and seg.volume_percent_total == 0.75
    row = handlers.create_issue_record([seg, twin], Issue(name="n", feature="", segment="s", threshold=(0.1, 0.9)))
    assert row.segment is seg and row.feature == "" and row.value == "" and row.metric == ""
    assert handlers.create_issue_record([], Issue(name="n", feature="f", segment="s", threshold=(0, 1))).segment is None
    aggregate = handlers.create_issueaggregate_record(IssueAggregate(name="a", measure=accuracy))
    assert (aggregate.measure, aggregate.metric, aggregate.params, aggregate.feature_count) == ("accuracy", "", [], 0.0)


def test_pipeline_metric_lists():
    pipeline = StandInPipeline("P", diff_metrics={"P": [{"d": 0.1}], "Q": [{"d": 0.2}]})
    assert handlers.get_metric_from_pipeline(None, "diff") == []
    assert handlers.get_metric_from_pipeline(pipeline, "diff") == [{"d": 0.1}]
    assert handlers.get_metric_from_pipeline(pipeline, "computed") == []
    assert handlers.get_metric_from_pipeline(StandInPipeline("R", diff_metrics={"P": []}), "diff") == []


def test_record_lookup(session):
    assert handlers.get_record(session, ScanType, name="x") is None
    new = handlers.get_or_create(session, ScanType, name="x")
    assert new.id is None and new not in session and session.query(ScanType).count() == 0
    session.add(new)
    session.commit()
    assert handlers.get_or_create(session, ScanType, name="x") is new
    assert handlers.get_or_create(session, ScanType) is new  # no filter: the only row
    session.add(ScanType(name="y"))
    session.commit()
    with pytest.raises(Exception, match="[Mm]ultiple"):
        handlers.get_or_create(session, ScanType)


# Concurrency


def test_two_threads_writing_at_once_lose_nothing(store, project):
    """Same dataset and model, same scan types, from two threads at the same time."""
    barrier = threading.Barrier(2)
    errors = []
    made = {}
    model = SimpleNamespace(NAME="RandomForest", model_label="shared")

    def work(name):
        try:
            barrier.wait()
            snapshots = []
            for i in range(3):
                snapshot = make_snapshot(project, FakeDataset(checksum="same"), model=model, name=f"{name}{i}")
                scan = start_scan(snapshot, SnapshotScanType.DATA_ISSUES)
                result = SimpleNamespace(segments=[segment("all", "all")], issues=[], aggregate_issues=[], metrics={"m": 0.5})
                handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan, result, None)
                snapshots.append(snapshot.id)
            made[name] = snapshots
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)
        finally:
            store.get_session().remove()

    threads = [threading.Thread(target=work, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    session = store.get_session()
    assert session.query(Snapshot).count() == 6 and len(set(made["a"] + made["b"])) == 6
    assert session.query(Data).count() == 1 and session.query(Model).count() == 1
    assert session.query(ScanType).count() == 1
    scans = session.query(Scan).all()
    assert len(scans) == 6 and all(s.status is ScanStatus.COMPLETED for s in scans)
    assert session.query(Metric).count() == 6 and session.query(ChartSubmission).count() == 1


@pytest.mark.parametrize("raced", [ScanType, Data])
def test_a_lost_race_on_a_unique_key_is_read_back(store, project, monkeypatch, raced):
    """Another writer stores the same key between our lookup and our commit."""
    snapshot = make_snapshot(project, FakeDataset())
    real = handlers.get_record
    misses = []

    def racing(session, record_type, **kwargs):
        if record_type is raced and not misses:
            misses.append(kwargs)
            other = store.get_session_factory().session_factory()
            other.add(record_type(**kwargs))
            other.commit()
            other.close()
            return None
        return real(session, record_type, **kwargs)

    monkeypatch.setattr(handlers, "get_record", racing)
    session = store.get_session()
    if raced is ScanType:
        scan = start_scan(snapshot, SnapshotScanType.OUTLIER)
        assert misses and session.query(ScanType).count() == 1 and scan.type.name == "OUTLIER"
        assert session.query(Scan).count() == 1
    else:  # a key too long for a plain PostgreSQL index
        handle_event(Events.DATASET_CREATED, FakeDataset(name=long_text(2700), checksum="beef"))
        (row,) = session.query(Data).filter_by(hash="beef").all()
        assert misses and row.name == long_text(2700) and row.config is not None


def test_long_keys_are_stored_once(session, project):
    dataset = FakeDataset(name=long_text(2700), checksum="c0ffee" * 5)
    model = SimpleNamespace(NAME="RandomForest", model_label=long_text(10000))
    for name in ("one", "two"):
        handle_event(Events.DATASET_CREATED, dataset)
        make_snapshot(project, dataset, model=model, comparison_dataset=dataset, name=name)
    (data,) = session.query(Data).all()
    (stored_model,) = session.query(Model).all()
    assert data.name == dataset.name and stored_model.label == model.model_label
    assert {(s.data_id, s.comparison_data_id, s.model_id) for s in session.query(Snapshot)} == {
        (data.id, data.id, stored_model.id)
    }
