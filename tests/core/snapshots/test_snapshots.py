import pandas as pd
import pytest

import vemo_ostrel.core.snapshots as snapshots_package
from vemo_ostrel.core.config import vemo_pipeline_details
from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.core.db.models import ChartSubmission, Data, DataFeatureProfile, Model, ScanStatus
from vemo_ostrel.core.db.models import Snapshot as SnapshotRecord
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.models import DefaultRandomForestClassifier
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
from vemo_ostrel.core.snapshots import (
    EmbeddingsSnapshot,
    RecommenderSnapshot,
    Snapshot,
    SnapshotScanType,
    TimeseriesSnapshot,
)
from vemo_ostrel.core.snapshots.snapshots import output_to_dataframe
from vemo_ostrel.core.store import Store
from vemo_ostrel.core.utils import load_sample

CATEGORICAL = ["gender", "employment", "housing", "credit_history", "purpose"]


def credit_dataset(sample="credit", name="credit"):
    frame = load_sample(sample)
    features = [c for c in frame.columns if c not in ("target", "prediction")]
    return (
        SimpleDatasetBuilder()
        .add_name(name)
        .add_feature_names(features)
        .add_feature_data(frame[features])
        .add_target_name("target")
        .add_target_data(frame["target"])
        .add_prediction_name("prediction")
        .add_prediction_data(frame["prediction"])
        .add_categorical_features(CATEGORICAL)
        .add_train_test_valid_splits()
        .build()
    )


@pytest.fixture(scope="module")
def credit():
    return credit_dataset()


@pytest.fixture(scope="module")
def drifted():
    return credit_dataset("credit_drifted", "credit_drifted")


@pytest.fixture
def project(session):
    return Project("credit")


def test_create_stores_the_snapshot_its_datasets_and_their_profiles(session, project, credit, drifted, raised):
    model = DefaultRandomForestClassifier(model_label="rf")
    snapshot = project.snapshots.create(
        name="s1", dataset=credit, comparison_dataset=drifted, model=model, generate_data_profiles=True
    )
    assert snapshot.id and snapshot.project is project
    assert [args for event, args in raised if event is Events.SNAPSHOT_CREATED] == [(snapshot,)]

    record = session.get(SnapshotRecord, snapshot.id)
    assert (record.name, record.project_id, record.stage, record.status) == (
        "s1", project.id, SnapshotStage.PRE_PRODUCTION, SnapshotStatus.INITIAL,
    )  # fmt: skip
    assert (record.data.name, record.data.hash) == ("credit", credit.overall_checksum)
    assert (record.comparison_data.name, record.comparison_data.hash) == ("credit_drifted", drifted.overall_checksum)
    assert (record.model.architecture, record.model.label) == ("RandomForest", "rf")

    summaries = {c.hash: c.summary for c in session.query(ChartSubmission)}
    assert set(summaries) == {credit.overall_checksum, drifted.overall_checksum}
    columns = list(credit.all_feature_names) + ["target", "prediction"]
    assert list(summaries[credit.overall_checksum]) == columns
    labels, counts = summaries[credit.overall_checksum]["age"]
    assert len(labels) == len(counts) and sum(counts) == credit.number_of_samples
    profiled = {(p.hash, p.feature) for p in session.query(DataFeatureProfile)}
    assert {(credit.overall_checksum, c) for c in columns} <= profiled
    assert {h for h, _ in profiled} == {credit.overall_checksum, drifted.overall_checksum}
    assert {p.feature for p in record.data.feature_profiles} == set(columns)

    # The same data again: its rows and derived records are reused, not stored twice.
    again = project.snapshots.create(name="s2", dataset=credit, model=model, generate_data_profiles=True)
    assert again.id != snapshot.id
    assert session.query(Data).count() == 2 and session.query(Model).count() == 1
    assert session.query(ChartSubmission).count() == 2 and session.query(DataFeatureProfile).count() == len(profiled)


def test_manager_lookups(session, project, credit):
    first = project.snapshots.create(name="one", dataset=credit, model=None)
    second = project.snapshots.create(name="two", dataset=credit, model=None, significant_features=["age", "income"])
    found = project.snapshots.get_by_name("two")
    assert found == second and found.project is project and found.dataset is None and found.model is None
    assert found.significant_features == ["age", "income"]
    assert project.snapshots.get_by_id(first.id) == first and project.snapshots.get_by_id("nope") is None
    assert project.snapshots.get_by_name("three") is None
    # Nothing stored means no significant feature, not one empty name.
    assert project.snapshots.get_by_id(first.id).significant_features == []
    assert [s.id for s in project.snapshots.get_all()] == [first.id, second.id]


def test_a_manager_finds_its_own_projects_snapshots_only(session, project, credit):
    first = project.snapshots.create(name="one", dataset=credit, model=None)
    second = project.snapshots.create(name="two", dataset=credit, model=None)
    other_project = Project("other")
    assert other_project.snapshots.get_all() == []
    assert other_project.snapshots.get_by_name("two") is None
    assert other_project.snapshots.get_by_id(first.id) is None
    other_two = other_project.snapshots.create(name="two", dataset=credit, model=None)
    assert other_project.snapshots.get_by_name("two") == other_two and project.snapshots.get_by_name("two") == second
    assert [s.id for s in project.snapshots.get_all()] == [first.id, second.id]


def test_create_takes_pipeline_details_and_further_fields(session, project, credit):
    outside = project.snapshots.create(name="a", dataset=credit, model=None)
    assert (outside.pipeline_id, outside.run_id) == (None, None)
    with vemo_pipeline_details("P", "R"):
        inherited = project.snapshots.create(name="b", dataset=credit, model=None)
        mixed = project.snapshots.create(name="c", dataset=credit, model=None, pipeline_id="Q")
    assert (inherited.pipeline_id, inherited.run_id, mixed.pipeline_id, mixed.run_id) == ("P", "R", "Q", "R")
    staged = project.snapshots.create(
        name="d", dataset=credit, model=None, stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL
    )
    stored = session.get(SnapshotRecord, staged.id)
    assert (stored.stage, stored.status, stored.pipeline_id) == (SnapshotStage.PRODUCTION, SnapshotStatus.FINAL, None)
    assert session.get(SnapshotRecord, mixed.id).run_id == "R"

    before = session.query(SnapshotRecord).count()
    for passed_by_create in ("run_id", "id", "project"):
        with pytest.raises(TypeError, match="multiple values"):
            project.snapshots.create(name="e", dataset=credit, model=None, **{passed_by_create: "x"})
    with pytest.raises(TypeError):
        project.snapshots.create(name="f", dataset=credit, model=None, colour="blue")
    with pytest.raises(TypeError):
        project.snapshots.create("g", credit, None)
    assert session.query(SnapshotRecord).count() == before


def stand_in_scan(snapshot):
    """What a scan does through the scan contract, until the scans exist."""
    scan_ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, SnapshotScanType.ACCURACY_METRICS)
    everything = SegmentBuilder().add_name("all").add_business_rule("all").add_mask([True] * 4).add_tag({"g"}).build()
    issue = (
        IssueBuilder().add_issue_name("low_accuracy").add_feature_name("age").add_segment("all")
        .add_metric("accuracy", 0.4).add_threshold((0.5, 1.0)).build()
    )  # fmt: skip
    aggregate = IssueAggregate(name="low_accuracy")
    aggregate.add_issue_found(issue)

    class Result:
        segments, issues, aggregate_issues, metrics = [everything], [issue], [aggregate], {"accuracy": 0.4}

    handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan_ref["scan"], Result, "scan_accuracy_metrics")
    return scan_ref["scan"]


def test_scans_come_back_through_get_all_scans(session, project, credit):
    snapshot = project.snapshots.create(name="scanned", dataset=credit, model=None)
    assert snapshot.get_all_scans() == []
    stand_in_scan(snapshot)
    stand_in_scan(snapshot)
    first, second = project.snapshots.get_by_id(snapshot.id).get_all_scans()
    assert (first.name, second.name, first.type, first.status) == ("Scan 1", "Scan 2", "ACCURACY METRICS", ScanStatus.COMPLETED)
    assert [s.name for s in first.segments] == ["all"] and first.segments[0].metric_tag == ":g:"
    assert (first.issues[0].issue, first.issues[0].metric_value) == ("low_accuracy", 0.4)
    assert (first.aggregates[0].issues_found_count, first.aggregates[0].feature_count) == (1.0, 1.0)
    assert first.end_time >= first.start_time


def test_identity_rules(session, project, raised, monkeypatch):
    def make(id_, **fields):
        return Snapshot(id=id_, name="n", dataset=None, model=None, project=project, comparison_dataset=None, **fields)

    # A snapshot that already has an id is neither announced nor recomputed.
    one, same = make("x", enable_significance_calculation=True), make("x", stage=SnapshotStage.PRODUCTION)
    assert raised == [] and one.significant_features == []
    unsaved = make("y")
    unsaved.id = None
    assert one == same and hash(one) == hash("x") and one != "x" and unsaved != unsaved
    assert make("a").store is not make("b").store and make("a").significant_features is not make("b").significant_features
    assert isinstance(make("a").store, Store)
    assert repr(one).startswith("Snapshot(id='x', name='n', dataset=None")

    record = SnapshotRecord(id="r", name="n", stage=SnapshotStage.PRODUCTION, status=None, significant_features="a, b",
                            pipeline_id="p", run_id="q")  # fmt: skip
    rebuilt = Snapshot.from_record(record, project)
    assert (rebuilt.id, rebuilt.stage, rebuilt.significant_features, rebuilt.run_id) == ("r", SnapshotStage.PRODUCTION, ["a", " b"], "q")
    as_json = {"id": "j", "name": "n", "stage": "PRODUCTION", "status": "FINAL", "significant_features": None,
               "pipeline_id": None, "run_id": None, "created": "ignored"}  # fmt: skip
    from_json = Snapshot.from_json(as_json, project)
    assert (from_json.stage, from_json.status, from_json.significant_features) == ("PRODUCTION", "FINAL", [])
    assert Snapshot.from_json(dict(as_json, significant_features=""), project).significant_features == []
    with pytest.raises(KeyError):
        Snapshot.from_json({"id": "j"}, project)

    def no_session():
        raise AssertionError("an unsaved snapshot must not open a session")

    monkeypatch.setattr("vemo_ostrel.core.snapshots.snapshots.get_session", no_session)
    assert make("").get_all_scans() == [] and unsaved.get_all_scans() == []


def test_output_to_dataframe():
    segments, issues, aggregates = output_to_dataframe([[{"a": 1}, {"a": 2}], [], [{"b": 3}]])
    assert isinstance(issues, pd.DataFrame) and list(segments["a"]) == [1, 2] and issues.empty and aggregates.shape == (1, 1)


def test_variant_snapshots(session, project):
    embeddings = project.embeddings_snapshots.create(name="e", dataset=None)
    other = project.embeddings_snapshots.create(name="e2", dataset=None, status=SnapshotStatus.FINAL)
    assert embeddings.id is None and embeddings != embeddings and embeddings.project is project
    assert embeddings.store is not other.store and other.status is SnapshotStatus.FINAL
    assert project.timeseries_snapshots.create(name="t", dataset=None).store is not embeddings.store

    rec_a = project.recommender_snapshots.create(name="r", dataset=None, status=SnapshotStatus.FINAL)
    rec_b = project.recommender_snapshots.create(name="r", dataset=None)
    assert rec_a.store is not rec_b.store and rec_a.status is SnapshotStatus.FINAL
    with pytest.raises(TypeError):
        project.recommender_snapshots.create(name="r", dataset=None, project=project)
    with pytest.raises(TypeError):
        project.embeddings_snapshots.create(name="e", dataset=None, colour="x")

    with vemo_pipeline_details("P", "R") as details:
        rec = project.recommender_snapshots.create(name="r", dataset=None, pipeline_id="given")
        emb = project.embeddings_snapshots.create(name="e", dataset=None)
    assert (rec.pipeline_id, rec.run_id, emb.pipeline_id, emb.run_id) == ("given", "R", "P", "R")
    with vemo_pipeline_details("Active", "run"):
        # Given details win over the active block, for both identifiers.
        explicit = [
            manager.create(name="t", dataset=None, pipeline_details=details)
            for manager in (project.timeseries_snapshots, project.embeddings_snapshots)
        ]
    assert [(s.pipeline_id, s.run_id) for s in explicit] == [("P", "R"), ("P", "R")]
    none_given = project.timeseries_snapshots.create(name="t", dataset=None)
    assert (none_given.pipeline_id, none_given.run_id) == (None, None)

    same_id = dict(project=project, id="i", name="n", dataset=None, comparison_dataset=None, pipeline_id=None, run_id=None)
    assert EmbeddingsSnapshot(**same_id) == EmbeddingsSnapshot(**dict(same_id, name="m"))
    assert EmbeddingsSnapshot(**same_id) != RecommenderSnapshot(**same_id)
    assert TimeseriesSnapshot(**same_id) != Snapshot(id="i", name="n", dataset=None, model=None, project=project, comparison_dataset=None)
    loaded = RecommenderSnapshot.from_json({"id": "i", "name": "n", "status": "FINAL", "pipeline_id": None, "run_id": None}, project)
    assert loaded.status == "FINAL" and loaded.dataset is None and loaded.project is project
    with pytest.raises(KeyError, match="id"):
        TimeseriesSnapshot.from_json({}, project)
    assert session.query(SnapshotRecord).count() == 0  # variant snapshots are never stored


def test_scan_types_and_package_exports():
    assert len(SnapshotScanType) == 18 and list(SnapshotScanType)[0] is SnapshotScanType.ACCURACY_METRICS_RCA
    assert SnapshotScanType("DRIFT METRICS RCA") is SnapshotScanType.DRIFT_METRICS_RCA
    assert SnapshotScanType.MISSING_DATA.value == "MISSING DATA"
    assert SnapshotScanType.DISTRIBUTION_CHANGE.value == "DISTRIBUTION_CHANGE"
    for text in ("DRIFT_METRICS_RCA", "DISTRIBUTION CHANGE"):
        with pytest.raises(ValueError):
            SnapshotScanType(text)
    assert snapshots_package.__all__ == [
        "SnapshotStage", "SnapshotStatus", "SnapshotManager", "Snapshot", "RecommenderSnapshotManager",
        "RecommenderSnapshot", "EmbeddingsSnapshotManager", "EmbeddingsSnapshot", "TimeseriesSnapshotManager",
        "TimeseriesSnapshot", "SnapshotScanType",
    ]  # fmt: skip
    assert SnapshotStage.PRE_PRODUCTION.value == SnapshotStatus.INITIAL.value == 0
    assert SnapshotStage.PRE_PRODUCTION != SnapshotStatus.INITIAL and SnapshotStage.PRODUCTION != 1
    assert [m.name for m in SnapshotStage] == ["PRE_PRODUCTION", "PRODUCTION"]
    assert [m.name for m in SnapshotStatus] == ["INITIAL", "FINAL"]
