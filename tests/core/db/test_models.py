import time
import warnings

import pytest
import sqlalchemy as sa
from sqlalchemy.exc import IntegrityError

import vemo_ostrel.core.db.models as models
from vemo_ostrel.core.db.models import (
    ChartSubmission,
    Config,
    Contributor,
    Data,
    DataConfig,
    DataFeatureProfile,
    Model,
    Project,
    Scan,
    ScanConfig,
    ScanStatus,
    ScanType,
    SchemaVersion,
    Segment,
    Snapshot,
    User,
)
from vemo_ostrel.core.db.models.scan import SCAN_TYPE_MAP
from vemo_ostrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
from vemo_ostrel_store_test_support import long_text

TABLES = {
    "chartsubmission", "datafeatureprofile", "config", "contributor", "data", "dataconfig", "model", "migration",
    "project", "scan", "scantype", "metric", "issue", "issueaggregate", "segment", "scanconfig", "schema_version",
    "snapshot", "users",
}  # fmt: skip


def test_package_registers_exactly_the_store_tables():
    assert set(models.Base.metadata.tables) == TABLES
    namespace = {}
    exec("from vemo_ostrel.core.db.models import *", namespace)
    namespace.pop("__builtins__")
    assert list(namespace) == models.__all__ and len(models.__all__) == 24


def test_a_migrated_store_has_the_tables_and_no_template(session):
    assert set(sa.inspect(session.connection()).get_table_names()) == TABLES


class _Named:
    def __init__(self, name, selection_criteria=None):
        self.name = name
        self._selection_criteria = selection_criteria


def test_config_get_set(session):
    assert Config.get(session, "missing") is None
    assert Config.get_current_project_id(session) is None
    Config.set(session, "k", None)
    assert session.get(Config, "k").value is None
    Config.set(session, "k", "text")
    Config.set(session, "k", {"a": [1, 2]})
    assert Config.get(session, "k") == {"a": [1, 2]}
    assert session.query(Config).filter_by(key="k").count() == 1
    Config.set(session, "UUID", "other")  # keys are case-sensitive
    assert Config.get(session, "uuid") != "other"
    Config.set(session, Config.CURRENT_PROJECT, 7)
    assert Config.get_current_project_id(session) == 7
    assert str(session.get(Config, "k")) == "<VEMO:Config k={'a': [1, 2]}>"


def test_current_user_is_created_once(session):
    first = User.get_current_user(session)
    again = User.get_current_user(session)
    assert again.id == first.id and session.query(User).count() == 1
    assert (first.username, first.is_active, first.password, first.full_name, first.roles, first.modified) == (
        "demo", True, None, None, None, None,
    )  # fmt: skip
    assert first.created is not None
    assert repr(first) == f'<User [{first.id}] demo "None">'
    assert User.lookup("demo").id == first.id and User.lookup("nobody") is None
    assert User.identify(first.id).id == first.id and User.identify(10**6) is None
    assert first.identity == first.id
    assert first.__json__() == ("id", "username", "full_name", "is_active", "roles")


def test_current_user_rereads_when_another_writer_created_it(store, monkeypatch):
    """The unique user name turns a concurrent creation into a conflict that is read back."""
    session = store.get_session()
    other = store.get_session_factory().session_factory()
    other.add(User(username="demo"))
    other.commit()
    theirs = other.query(User).one().id
    other.close()

    real_query = session.query
    calls = {"n": 0}

    def first_read_misses(*args, **kwargs):
        calls["n"] += 1
        query = real_query(*args, **kwargs)
        return query.filter(sa.false()) if calls["n"] == 1 else query

    monkeypatch.setattr(session, "query", first_read_misses)
    assert User.get_current_user(session).id == theirs
    monkeypatch.undo()
    assert session.query(User).count() == 1
    session.add(Config(key="after", value=1))
    session.commit()  # the session still works


@pytest.mark.parametrize(
    "roles, names",
    [(None, []), ("", [""]), ("admin", ["admin"]), ("a,b", ["a", "b"]), ("a, b", ["a", " b"]), ("a,,b", ["a", "", "b"])],
)
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_project_record(session):
    record = Project.to_db(session, _Named("p", "crit"))
    assert record.id is None and record.created is None
    session.add(record)
    session.commit()
    assert len(record.id) == 22 and record.deleted is False and record.modified is None
    assert record.owner_id == User.get_current_user(session).id and record.selection_criteria == "crit"
    created = record.created
    time.sleep(0.01)
    record.name = "q"
    session.commit()
    assert record.modified is not None and record.modified >= created and record.created == created
    assert record in User.get_current_user(session).projects
    assert record.__json__() == ("id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted")

    assert record.snapshots == []
    for name in ("a", "b", "c"):
        session.add(Snapshot(name=name, project_id=record.id))
        session.commit()
        time.sleep(0.002)
    session.expire(record)
    assert [s.name for s in record.snapshots] == ["a", "b", "c"]


def test_snapshot_and_model_rows(session):
    data = Data(name="d", hash="h")
    assert data.id is None
    model = Model(architecture="RandomForest", label="m1")
    plain = Snapshot(name="plain", data=data)
    staged = Snapshot(
        name="staged", data=data, comparison_data=data, model=model,
        stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL,
    )  # fmt: skip
    session.add_all([plain, staged])
    session.commit()
    assert len({plain.id, staged.id, data.id, model.id}) == 4 and all(len(i) == 22 for i in (plain.id, model.id))
    assert (plain.stage, plain.status, plain.model, plain.comparison_data) == (None, None, None, None)
    assert staged.stage is SnapshotStage.PRODUCTION and staged.status is SnapshotStatus.FINAL
    assert staged.data is data and staged.comparison_data is data
    raw = session.execute(sa.text("SELECT stage, status FROM snapshot WHERE id = :i"), {"i": staged.id}).one()
    assert tuple(raw) == ("PRODUCTION", "FINAL")
    assert staged.__json__()[:3] == ("id", "pipeline_id", "run_id") and len(staged.__json__()) == 13
    with pytest.raises(IntegrityError):
        session.add(Model(architecture="RandomForest", label="m1"))
        session.commit()
    session.add(Model(architecture="RandomForest", label="m2"))  # the session is usable again
    session.commit()


def test_scan_rows(session):
    scan_type = ScanType(name="ACCURACY METRICS")
    scan = Scan(name="Scan 1", type=scan_type, status=ScanStatus.COMPLETED)
    assert scan.duration == 0
    root = Segment(name="all", business_rule=None, volume_percent_total=1.0, scan=scan)
    child = Segment(name="c", business_rule="`a` > 1", volume_percent_total=0.25, scan=scan)
    root.children.append(child)
    session.add(scan)
    session.commit()
    assert isinstance(scan_type.id, int) and len(scan.id) == 22
    assert scan.config is None and scan.modified is None
    assert child.parent_id == root.id and root.parent is None and child.children == []
    assert repr(root) == f"<Segment {root.id}: {scan.id} None 1.0>"
    raw = session.execute(sa.text("SELECT status FROM scan")).scalar_one()
    assert raw == "COMPLETED" and scan.status is ScanStatus.COMPLETED

    from datetime import datetime, timedelta, timezone

    start = datetime(2024, 1, 1, 12, tzinfo=timezone.utc)
    scan.start_time = start
    assert scan.duration == 0
    scan.end_time = start + timedelta(seconds=1.5)
    scan.config = ScanConfig(config={"a": 1})
    session.commit()
    assert scan.modified is not None
    assert scan.duration == 1.5
    assert scan.start_time == datetime(2024, 1, 1, 12)  # stored as UTC, read back without zone
    assert scan.config.config == {"a": 1}
    assert SCAN_TYPE_MAP["BIAS SOURCES"] == "Bias" and "SPARSITY" not in SCAN_TYPE_MAP and len(SCAN_TYPE_MAP) == 11
    with pytest.raises(IntegrityError):
        session.add(ScanType(name="ACCURACY METRICS"))
        session.commit()


def test_data_config_and_feature_profiles(session):
    data = Data(name="d", hash="H")
    data.config = DataConfig(config_details={"v": 1})
    session.add(data)
    session.commit()
    first_config = data.config
    data.config = DataConfig(config_details={"v": 2})
    session.commit()
    assert first_config.data_id is None and data.config.config_details == {"v": 2}
    assert session.query(DataConfig).count() == 2
    assert data.feature_profiles == []

    # A profile needs no data row (no database key), and lists under every data row of its hash.
    orphan = DataFeatureProfile(hash="nobody", feature="f")
    session.add_all([DataFeatureProfile(hash="H", feature="f"), orphan, Data(name="other", hash="H")])
    session.commit()
    assert orphan.data is None and orphan.num_missing_values == 0 and orphan.percentage_missing_values == 0.0
    session.expire_all()
    rows = session.query(Data).filter_by(hash="H").all()
    assert len(rows) == 2 and all([p.feature for p in r.feature_profiles] == ["f"] for r in rows)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # two data rows share the hash: one of them is taken
        assert session.query(DataFeatureProfile).filter_by(hash="H").one().data in rows


@pytest.mark.parametrize(
    "make, first, second, conflict",
    [
        (ChartSubmission, {"hash": "h"}, {"hash": "h"}, True),
        (ChartSubmission, {"hash": None}, {"hash": None}, False),
        (DataFeatureProfile, {"hash": "h", "feature": "f"}, {"hash": "h", "feature": "f"}, True),
        (DataFeatureProfile, {"hash": "h", "feature": "f"}, {"hash": "h", "feature": "f", "condition": "`a` > 1"}, False),
        (Data, {"name": "a", "hash": "h"}, {"name": "a", "hash": "h"}, True),
        (Data, {"name": None, "hash": "h"}, {"name": None, "hash": "h"}, True),
        (Data, {"name": "a", "hash": "h"}, {"name": "b", "hash": "h"}, False),
        (User, {"username": "x"}, {"username": "x"}, True),
        (Model, {"architecture": "A", "label": "l"}, {"architecture": "A", "label": "l"}, True),
        (Model, {"architecture": "A", "label": None}, {"architecture": "A", "label": None}, False),
        # free text of any length (PostgreSQL's btree refuses plain entries over ~2.7 kB)
        (Data, {"name": long_text(2700), "hash": "c0ffee" * 5}, {"name": long_text(2700), "hash": "c0ffee" * 5}, True),
        (Data, {"name": long_text(2700), "hash": "h"}, {"name": long_text(2700)[:-1], "hash": "h"}, False),
        (Model, {"architecture": "A", "label": long_text(10000)},
         {"architecture": "A", "label": long_text(10000)}, True),
        (DataFeatureProfile, {"hash": "h", "feature": "f", "condition": long_text(4000)},
         {"hash": "h", "feature": "f", "condition": long_text(4000)}, True),
        (DataFeatureProfile, {"hash": "h", "feature": "f", "condition": long_text(4000)},
         {"hash": "h", "feature": "f", "condition": long_text(4000, seed=1)}, False),
    ],
)  # fmt: skip
def test_unique_keys(session, make, first, second, conflict):
    session.add(make(**first))
    session.commit()
    session.add(make(**second))
    if conflict:
        with pytest.raises(IntegrityError):
            session.commit()
        assert session.query(make).count() == 1
    else:
        session.commit()
        assert session.query(make).count() == 2


def test_contributor_and_schema_version(session):
    user = User.get_current_user(session)
    project = Project(name="p", owner=user)
    contributor = Contributor(user=user, project=project)
    session.add(contributor)
    session.commit()
    assert contributor.read_only is False and project.contributors == [contributor] and user.users == [contributor]
    assert contributor.__json__() == ("id", "user_id", "project_id", "read_only")
    assert repr(SchemaVersion(version=7)) == "<VEMO:Schema version 7>"
    assert repr(SchemaVersion()) == "<VEMO:Schema version None>"


@pytest.mark.parametrize("backend", ["sqlite"])
def test_sqlite_connections_offer_shortuuid(session):
    first, second = (session.execute(sa.text("SELECT shortuuid()")).scalar() for _ in range(2))
    assert len(first) == len(second) == 22 and first != second
