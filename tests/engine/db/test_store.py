"""The engine store on SQLite and PostgreSQL: sessions, migrations from the installed package, tables."""

import threading
import uuid
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
import sqlalchemy as sa

from vemo_ostrel.engine.db import migrate as engine_migrate
from vemo_ostrel.engine.db.models import Base, Config, Migration, ModelTestLogs, SchemaVersion, TelemetryEvent

SHIPPED = "0001_forget_stored_tokens.sql"


def test_migrations_ship_inside_the_installed_engine_package():
    import vemo_ostrel.engine as engine_package

    folder = engine_migrate.migrations_folder()
    assert folder == Path(engine_package.__file__).parent / "db" / "migrations"
    if "site-packages" not in folder.parts:
        pytest.skip(f"the engine is imported from {Path(engine_package.__file__).parent}, not from an installed "
                    "wheel (a source checkout shadows it, as with `python -m pytest` from the checkout), so what "
                    "the wheel ships cannot be checked here; `.venv/bin/pytest` checks it")
    assert SHIPPED in [m.name for m in engine_migrate.get_available_migrations(folder)]


def test_new_store_records_shipped_migrations_and_an_identity(engine_store):
    session = engine_store.get_session()
    names = {name for (name,) in session.query(Migration.name)}
    assert SHIPPED in names
    identity = Config.get(session, Config.UUID)
    assert str(uuid.UUID(identity)) == identity
    assert set(sa.inspect(engine_store.get_engine()).get_table_names()) == {
        "config", "migration", "schema_version", "test_logs", "telemetry_event",
    }  # fmt: skip


def test_store_of_an_older_install_runs_the_shipped_migration(engine_store):
    # An older store: tables present, the migration never recorded, a token stored with an event.
    engine = engine_store.get_engine()
    Base.metadata.create_all(engine)
    registry = engine_store.get_scoped_session()
    with registry() as session:
        Config.set(session, Config.UUID, "kept")
        session.add(_event_row(token="secret-token"))
        session.commit()
    registry.remove()
    session = engine_store.get_session()
    assert session.query(TelemetryEvent).one().vemo_token is None
    assert session.get(Migration, SHIPPED) is not None
    assert Config.get(session, Config.UUID) == "kept"


def test_sessions_are_per_thread_and_migrate_once(engine_store, monkeypatch):
    calls = []
    real = engine_store.migrate
    monkeypatch.setattr(engine_store, "migrate", lambda *a: (calls.append(a), real(*a)))
    first = engine_store.get_session()
    assert engine_store.get_session() is first
    other = []
    thread = threading.Thread(target=lambda: other.append(engine_store.get_session()))
    thread.start()
    thread.join()
    assert other[0] is not first and other[0].get_bind() is first.get_bind()
    assert len(calls) == 1
    engine_store.close_session()
    assert engine_store.get_session() is first
    assert first.execute(sa.text("select 1")).scalar() == 1


def test_failed_migration_pass_is_tried_again(engine_store, monkeypatch, tmp_path):
    bad = tmp_path / "migrations"
    bad.mkdir()
    (bad / "readme.sql").write_text("select 1;")
    monkeypatch.setattr(engine_migrate, "migrations_folder", lambda: bad)
    with pytest.raises(engine_migrate.MigrationVersionError, match="No matching version found for readme.sql"):
        engine_store.get_session()
    (bad / "readme.sql").unlink()
    engine_store.get_session()


def test_sqlite_connections_offer_shortuuid(engine_store, backend):
    if backend != "sqlite":
        pytest.skip("an SQLite connection function")
    session = engine_store.get_session()
    first, second = (session.execute(sa.text("select shortuuid()")).scalar() for _ in range(2))
    assert first != second and len(first) == 22


def test_invalid_address_never_repeats_it(engine_store):
    from sqlalchemy.exc import ArgumentError

    engine_store._dsn = "not a url:password@host"
    with pytest.raises(ArgumentError) as raised:
        engine_store.get_session()
    assert "password" not in str(raised.value) and "VEMO_DSN" in str(raised.value)


def _event_row(token=None, microsecond=5):
    return TelemetryEvent(
        user_id=uuid.UUID(int=1).bytes, session_id=bytes(16),
        timestamp=datetime(2026, 1, 2, 3, 4, 5, microsecond), event_type="scan", label="", vemo_token=token,
    )  # fmt: skip


def test_rows_and_their_json_forms(engine_store):
    session = engine_store.get_session()
    session.add(_event_row(token="tok", microsecond=0))
    run_id = uuid.UUID("12345678-1234-5678-1234-567812345678")
    started = datetime(2026, 1, 2, 3, 4, 5, 1)
    session.add(ModelTestLogs(
        run_id=run_id.bytes, test_name="t", test_params={"cols": {"b", "a"}},
        test_started=started, test_finished=started + timedelta(seconds=1, microseconds=-1),
        result={"tags": frozenset({"x"}), "score": float("nan")},
    ))  # fmt: skip
    session.commit()
    session.expire_all()
    event = session.query(TelemetryEvent).one().to_json()
    assert list(event) == ["userIndentifier", "sessionID", "eventType", "label", "timestamp", "accessToken"]
    assert event["sessionID"] == "zzzz" and event["userIndentifier"] == 'zzz!!!!"'
    assert event["timestamp"] == "2026-01-02T03:04:05" and event["accessToken"] == "tok"
    log = session.query(ModelTestLogs).one().to_json()
    assert log == {
        "run_id": "&i<X6" * 4, "test_name": "t", "test_params": {"cols": ["a", "b"]},
        "test_started": "2026-01-02T03:04:05.000001", "test_finished": "2026-01-02T03:04:06",
        "result": {"tags": ["x"], "score": "nan"}, "project": None, "pipeline": None,
    }  # fmt: skip
    # the token is held encrypted in the database
    raw = session.execute(sa.text("select vemo_token from telemetry_event")).scalar()
    assert raw and "tok" not in raw
    with pytest.raises(Exception):
        session.add(_event_row(microsecond=0))
        session.commit()


def test_config_and_journal_rows(engine_store):
    session = engine_store.get_session()
    assert Config.get(session, "absent") is None and Config.get_current_project_id(session) is None
    Config.set(session, "k", {"a": [1]})
    Config.set(session, "k", "text")
    Config.set(session, "n", None)
    assert session.query(Config).filter(Config.key == "k").count() == 1
    assert str(session.get(Config, "k")) == "<VEMO:Config k=text>" and Config.get(session, "n") is None
    assert str(SchemaVersion(version=3)) == "<VEMO:Schema version 3>"
    before = datetime.now(timezone.utc).replace(tzinfo=None)
    session.add(Migration(name="x.sql"))
    session.commit()
    assert session.get(Migration, "x.sql").date >= before - timedelta(seconds=1)


@pytest.mark.parametrize(
    "dsn, address, folder_made",
    [
        ("postgresql+psycopg://u@127.0.0.1:1/x", "postgresql+psycopg://u@127.0.0.1:1/x", False),
        ("", "", True),
    ],
)
def test_address_and_data_folder_fixed_at_load(tmp_path, dsn, address, folder_made):
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "VEMO_DSN"}
    # the library store makes the same per-user folder at its own load unless it has an address
    env.update(XDG_DATA_HOME=str(tmp_path / "data"), VEMO_OSTREL_DSN="postgresql+psycopg://u@127.0.0.1:1/lib")
    if dsn is not None:
        env["VEMO_DSN"] = dsn
    code = (
        "import os, vemo_ostrel.engine.db.db as db; "
        "print(db.get_dsn()); print(os.path.isdir(db.USER_DATA_DIR)); print(os.path.exists(db.SQLITE_DB_PATH))"
    )
    lines = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout.splitlines()
    assert lines == [address.format(data=tmp_path / "data"), str(folder_made), "False"]


def test_concurrent_migration_passes_agree(engine_store):
    # Two processes opening one new store at once: each pass runs, one identity and one journal result.
    from sqlalchemy.orm import scoped_session, sessionmaker

    from vemo_ostrel.core.db.models.session import StoreSession, open_store_engine

    engines = [open_store_engine(engine_store.get_dsn(), "engine store", "VEMO_DSN") for _ in range(4)]
    failures = []

    def run(engine):
        try:
            engine_migrate.migrate(engine, scoped_session(sessionmaker(bind=engine, class_=StoreSession)))
        except Exception as error:  # pragma: no cover - the failure is the finding
            failures.append(error)

    threads = [threading.Thread(target=run, args=(engine,)) for engine in engines]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for engine in engines:
        engine.dispose()
    assert failures == []
    session = engine_store.get_session()
    assert session.query(Config).filter(Config.key == Config.UUID).count() == 1
    assert [name for (name,) in session.query(Migration.name)] == [SHIPPED]
