import logging
import sys
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import sessionmaker

from vemo_ostrel.core.db import migrate as runner
from vemo_ostrel.core.db.models import Base, Config, Migration, SchemaVersion
from vemo_ostrel.core.db.models.session import StoreSession
from vemo_ostrel_store_test_support import long_text


@pytest.fixture
def engine(store_url):
    engine = sa.create_engine(
        store_url, connect_args={"isolation_level": "IMMEDIATE"} if store_url.startswith("sqlite") else {}
    )
    yield engine
    engine.dispose()


@pytest.fixture
def factory(engine):
    return sessionmaker(bind=engine, class_=StoreSession)


def tables(engine):
    return set(sa.inspect(engine).get_table_names())


def ledger(factory):
    with factory() as session:
        return {name for (name,) in session.query(Migration.name)}


def write(folder, files):
    folder.mkdir(exist_ok=True)
    for name, body in files.items():
        (folder / name).write_text(body)
    return folder


ALL_SHIPPED = runner.get_available_migrations(runner._migration_folder())


@pytest.fixture
def shipped(backend):
    """The shipped migrations that apply to the back-end under test."""
    return {m.name for m in ALL_SHIPPED if m.dialect in (None, backend)}


def test_a_new_database_gets_tables_identity_and_a_full_ledger(shipped, engine, factory):
    runner.migrate(engine, factory)
    assert set(Base.metadata.tables) <= tables(engine)
    assert shipped and ledger(factory) == shipped
    with factory() as session:
        identity = Config.get(session, Config.UUID)
    assert uuid.UUID(identity).version == 4 and len(identity) == 36

    runner.migrate(engine, factory)  # up to date: nothing changes
    with factory() as session:
        assert Config.get(session, Config.UUID) == identity
        assert session.query(Migration).count() == len(shipped)


def test_a_new_database_records_the_package_folder_without_running_it(engine, factory, tmp_path, monkeypatch):
    folder = write(
        tmp_path / "m",
        {name: "INSERT INTO nowhere VALUES (1);" for name in ("1_a.sql", "2_b.sql", "10_c.sql", "2_b.webapi.sql")},
    )
    asked = []

    def package_data(name):
        asked.append(name)
        return folder

    monkeypatch.setattr(runner, "_get_sample_data_path", package_data)
    runner.migrate(engine, factory)  # would fail if any file ran
    assert set(asked) == {"db/migrations"}
    assert ledger(factory) == {"1_a.sql", "2_b.sql", "10_c.sql"}  # web-API files: neither run nor recorded
    assert set(Base.metadata.tables) <= tables(engine)


def test_an_interrupted_first_run_leaves_nothing_behind(shipped, engine, factory, monkeypatch):
    def fail(*args):
        raise RuntimeError("cut short")

    monkeypatch.setattr(Config, "set", classmethod(lambda cls, *a: fail()))
    with pytest.raises(RuntimeError):
        runner.migrate(engine, factory)
    assert tables(engine) == set()  # tables and ledger went in one transaction
    monkeypatch.undo()
    runner.migrate(engine, factory)
    assert ledger(factory) == shipped


def test_a_stored_null_identity_is_replaced(engine, factory):
    runner.migrate(engine, factory)
    with factory() as session:
        session.get(Config, Config.UUID).value = None
        session.commit()
    runner.migrate(engine, factory)
    with factory() as session:
        assert uuid.UUID(Config.get(session, Config.UUID))


def _old_store(engine, factory):
    """A store made before the unique keys: tables present, ledger empty, duplicates stored."""
    runner.migrate(engine, factory)
    with engine.begin() as connection:
        for index in (
            "ux_users_username", "ux_scantype_name", "ux_model_key", "ux_data_key",
            "ux_chartsubmission_hash", "ux_datafeatureprofile_key",
        ):  # fmt: skip
            connection.exec_driver_sql(f"DROP INDEX {index}")
        connection.exec_driver_sql("DELETE FROM migration")
        rows = [
            "INSERT INTO users (id, username) VALUES (1, 'demo'), (2, 'demo'), (3, NULL)",
            "INSERT INTO project (id, name, owner_id) VALUES ('p1', 'a', 1), ('p2', 'b', 2), ('p3', 'c', 3)",
            "INSERT INTO contributor (id, user_id, project_id) VALUES (1, 2, 'p1')",
            "INSERT INTO scantype (id, name) VALUES (1, 'X'), (2, 'X')",
            "INSERT INTO model (id, architecture, label) VALUES ('m1', 'A', 'l'), ('m2', 'A', 'l')",
            "INSERT INTO data (id, name, hash) VALUES ('d1', 'n', 'h'), ('d2', 'n', 'h'), ('d3', 'other', 'h'),"
            " ('d4', NULL, 'h'), ('d5', NULL, 'h')",
            "INSERT INTO dataconfig (id, data_id) VALUES ('c1', 'd1'), ('c2', 'd2')",
            "INSERT INTO snapshot (id, name, model_id, data_id, comparison_data_id) VALUES ('s1', 's', 'm2', 'd2', 'd5')",
            "INSERT INTO scan (id, scantype_id, snapshot_id) VALUES ('x1', 2, 's1')",
            "INSERT INTO chartsubmission (id, hash) VALUES (1, 'h'), (2, 'h'), (3, NULL), (4, NULL)",
            "INSERT INTO datafeatureprofile (id, hash, feature, condition) VALUES (1, 'h', 'f', NULL),"
            " (2, 'h', 'f', NULL), (3, 'h', 'f', 'c'), (4, 'h', 'g', NULL)",
        ]
        for statement in rows:
            connection.exec_driver_sql(statement)
        # long free-text keys, stored twice
        long_rows = [
            "INSERT INTO model (id, architecture, label) VALUES ('m3', 'A', :v), ('m4', 'A', :v)",
            "INSERT INTO data (id, name, hash) VALUES ('d6', :v, 'h'), ('d7', :v, 'h')",
            "INSERT INTO datafeatureprofile (id, hash, feature, condition) VALUES (5, 'h', 'f', :v), (6, 'h', 'f', :v)",
        ]
        for statement in long_rows:
            connection.execute(sa.text(statement), {"v": long_text(4000)})


def test_an_old_database_runs_the_shipped_migrations(shipped, engine, factory):
    """Mended: tables without a journal mean an old store, not a new one."""
    _old_store(engine, factory)
    runner.migrate(engine, factory)
    assert ledger(factory) == shipped
    with engine.connect() as c:
        q = lambda sql: c.exec_driver_sql(sql).all()  # noqa: E731
        assert q("SELECT id FROM users ORDER BY id") == [(1,), (3,)]
        assert q("SELECT id, owner_id FROM project ORDER BY id") == [("p1", 1), ("p2", 1), ("p3", 3)]
        assert q("SELECT user_id FROM contributor") == [(1,)]
        assert q("SELECT id FROM scantype") == [(1,)] and q("SELECT scantype_id FROM scan") == [(1,)]
        assert q("SELECT id FROM model ORDER BY id") == [("m1",), ("m3",)]
        assert q("SELECT id FROM data ORDER BY id") == [("d1",), ("d3",), ("d4",), ("d6",)]
        assert q("SELECT model_id, data_id, comparison_data_id FROM snapshot") == [("m1", "d1", "d4")]
        assert q("SELECT id, data_id FROM dataconfig ORDER BY id") == [("c1", "d1"), ("c2", None)]
        assert q("SELECT id FROM chartsubmission ORDER BY id") == [(1,), (3,), (4,)]
        assert q("SELECT id FROM datafeatureprofile ORDER BY id") == [(1,), (3,), (4,), (5,)]
    with pytest.raises(sa.exc.IntegrityError), engine.begin() as connection:
        connection.exec_driver_sql("INSERT INTO datafeatureprofile (hash, feature) VALUES ('h', 'g')")


def test_available_migrations_order_and_names(tmp_path):
    folder = write(
        tmp_path / "m",
        {"10_c.sql": "", "2_b.sql": "", "1_a.sql": "", "2_b.webapi.sql": "", "notes.txt": "", "version3.sql": "",
         "4_d.postgresql.sql": "", "4_d.sqlite.sql": "", "4_e.oracle.sql": "", "4_f.sqlite.webapi.sql": ""},
    )  # fmt: skip
    (folder / "sub").mkdir()
    (folder / "sub" / "5_x.sql").write_text("")
    found = runner.get_available_migrations(folder)
    assert [(m.name, m.version, m.webapi, m.dialect) for m in found] == [
        ("1_a.sql", 1, False, None), ("2_b.sql", 2, False, None), ("2_b.webapi.sql", 2, True, None),
        ("version3.sql", 3, False, None), ("4_d.postgresql.sql", 4, False, "postgresql"),
        ("4_d.sqlite.sql", 4, False, "sqlite"), ("4_e.oracle.sql", 4, False, None),
        ("4_f.sqlite.webapi.sql", 4, True, "sqlite"), ("10_c.sql", 10, False, None),
    ]  # fmt: skip
    assert runner.get_available_migrations(tmp_path / "missing") == []
    write(folder, {"undated.sql": ""})
    with pytest.raises(runner.MigrationVersionError, match="No matching version found for undated.sql"):
        runner.get_available_migrations(folder)


def test_pending_files_run_in_order_each_in_its_own_transaction(shipped, engine, factory, tmp_path):
    runner.migrate(engine, factory)
    folder = write(
        tmp_path / "m",
        {
            "1_a.sql": "CREATE TABLE t1 (x INTEGER);\nINSERT INTO t1 VALUES (1);\n  \n",
            "2_b.sql": "INSERT INTO t1 VALUES (2)",
            "3_c.sql": "CREATE TABLE t3 (x INTEGER);\nINSERT INTO t3 VALUES (1);\nINSERT INTO nowhere VALUES (1);",
            "4_d.sql": "INSERT INTO t1 VALUES (4)",
        },
    )
    with factory() as session, pytest.raises(sa.exc.DBAPIError):
        runner.apply_migrations_in_folder(session, folder)
    # The failing file left nothing (its DDL included) and is not recorded; later files did not run.
    assert "t3" not in tables(engine)
    assert ledger(factory) == shipped | {"1_a.sql", "2_b.sql"}
    with engine.connect() as c:
        assert c.exec_driver_sql("SELECT x FROM t1 ORDER BY x").all() == [(1,), (2,)]

    (folder / "3_c.sql").write_text("CREATE TABLE t3 (x INTEGER)")
    with factory() as session:
        runner.apply_migrations_in_folder(session, folder)
        runner.apply_migrations_in_folder(session, folder)  # nothing left to do
    assert ledger(factory) >= {"3_c.sql", "4_d.sql"}
    with engine.connect() as c:
        assert c.exec_driver_sql("SELECT x FROM t1 ORDER BY x").all() == [(1,), (2,), (4,)]


def test_schema_version_counts_numbered_files_as_applied(shipped, engine, factory, tmp_path):
    runner.migrate(engine, factory)
    folder = write(
        tmp_path / "m",
        {
            "version1.sql": "CREATE TABLE v1 (x INTEGER)",
            "version4.sql": "CREATE TABLE v4 (x INTEGER)",
            "version5.sql": "CREATE TABLE v5 (x INTEGER)",
            "2_plain.sql": "CREATE TABLE p2 (x INTEGER)",
        },
    )
    with factory() as session:
        session.add(SchemaVersion(version=4))
        session.commit()
        migrations = runner.get_available_migrations(folder)
        assert runner.get_applied_migrations(session, migrations, False) == {"version1.sql", "version4.sql"} | shipped
        runner.apply_migrations_in_folder(session, folder)
    assert {"v5", "p2"} <= tables(engine) and not {"v1", "v4"} & tables(engine)
    assert ledger(factory) == shipped | {"version5.sql", "2_plain.sql"}


def test_web_api_files_run_only_in_the_web_api_server(engine, factory, tmp_path, monkeypatch, caplog):
    runner.migrate(engine, factory)
    folder = write(tmp_path / "m", {"1_a.sql": "CREATE TABLE a1 (x INTEGER)", "1_a.webapi.sql": "CREATE TABLE w1 (x INTEGER)"})
    with factory() as session:
        runner.apply_migrations_in_folder(session, folder)
    assert "a1" in tables(engine) and "w1" not in tables(engine) and "1_a.webapi.sql" not in ledger(factory)
    assert "Applying" not in caplog.text

    monkeypatch.setitem(sys.modules, "vemo_web_api", object())
    with caplog.at_level(logging.INFO, logger="vemo_ostrel.core.db.migrate"), factory() as session:
        runner.apply_migrations_in_folder(session, folder)
    assert "w1" in tables(engine) and "Applying 1_a.webapi.sql" in caplog.text


def test_get_session_migrates_once_and_retries_after_a_failure(store, monkeypatch):
    calls = []
    real = store.migrate

    def flaky(engine, factory):
        calls.append(engine)
        if len(calls) == 1:
            raise RuntimeError("first run fails")
        real(engine, factory)

    monkeypatch.setattr(store, "migrate", flaky)
    with pytest.raises(RuntimeError):
        store.get_session()
    assert store.get_session() is store.get_session() is store.get_session_factory()
    assert len(calls) == 2 and store.get_engine() is store.get_engine()


def test_a_file_applied_by_another_process_meanwhile_is_not_run_again(engine, factory, tmp_path, monkeypatch):
    runner.migrate(engine, factory)
    folder = write(tmp_path / "m", {"1_a.sql": "INSERT INTO nowhere VALUES (1)"})
    with factory() as session:
        session.add(Migration(name="1_a.sql"))
        session.commit()
    # this process read the ledger before the other one recorded the file
    monkeypatch.setattr(runner, "get_applied_migrations", lambda *args: set())
    with factory() as session:
        runner.apply_migrations_in_folder(session, folder)
    assert "1_a.sql" in ledger(factory)


def test_back_end_files_run_and_count_only_on_their_back_end(shipped, backend, engine, factory, tmp_path):
    runner.migrate(engine, factory)
    files = {"sqlite": "1_a.sqlite.sql", "postgresql": "1_a.postgresql.sql"}
    folder = write(
        tmp_path / "m",
        {files["sqlite"]: "CREATE TABLE on_sqlite (x INTEGER)", files["postgresql"]: "CREATE TABLE on_pg (x INTEGER)"},
    )
    with factory() as session:
        runner.apply_migrations_in_folder(session, folder)
    mine, other = files.pop(backend), files.popitem()[1]
    assert ledger(factory) == shipped | {mine}
    assert {"on_sqlite", "on_pg"} & tables(engine) == {"on_sqlite" if backend == "sqlite" else "on_pg"}
    with factory() as session:  # the other back-end's file never counts as pending work done
        assert other not in runner.get_applied_migrations(session, runner.get_available_migrations(folder), False)


TEXT_KEYS = ("ux_model_key", "ux_data_key", "ux_datafeatureprofile_key")

# The keys as the first release of the unique keys made them, on every back-end.
PLAIN_TEXT_KEYS = (
    "CREATE UNIQUE INDEX ux_model_key ON model (architecture, label)",
    "CREATE UNIQUE INDEX ux_data_key ON data (COALESCE(name, ''), hash)",
    "CREATE UNIQUE INDEX ux_datafeatureprofile_key ON datafeatureprofile (hash, feature, COALESCE(condition, ''))",
)


def text_key_definitions(engine):
    with engine.connect() as c:
        if engine.dialect.name == "sqlite":
            rows = c.exec_driver_sql("SELECT name, sql FROM sqlite_master WHERE type = 'index'").all()
        else:
            rows = c.exec_driver_sql(
                "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema()"
            ).all()
    return {name: definition for name, definition in rows if name in TEXT_KEYS}


def store_long_keys_twice(engine):
    """Long free-text keys are stored, and each key still only once."""
    name, label, condition = long_text(2700, 1), long_text(10000, 2), long_text(4000, 3)
    rows = [
        ("INSERT INTO data (id, name, hash) VALUES (:id, :v, 'c0ffee')", {"v": name}),
        ("INSERT INTO model (id, architecture, label) VALUES (:id, 'A', :v)", {"v": label}),
        ("INSERT INTO datafeatureprofile (hash, feature, condition) VALUES ('c0ffee', 'f', :v)", {"v": condition}),
    ]
    for n, (statement, values) in enumerate(rows):
        with engine.begin() as connection:
            connection.execute(sa.text(statement), {"id": f"first{n}", **values})
        with pytest.raises(sa.exc.IntegrityError), engine.begin() as connection:
            connection.execute(sa.text(statement), {"id": f"again{n}", **values})


@pytest.mark.parametrize("history", ["new", "keys from an earlier release"])
def test_text_keys_take_long_values(shipped, backend, engine, factory, history):
    runner.migrate(engine, factory)
    if history != "new":
        with engine.begin() as connection:
            for name in TEXT_KEYS:
                connection.exec_driver_sql(f"DROP INDEX {name}")
            for statement in PLAIN_TEXT_KEYS:
                connection.exec_driver_sql(statement)
            connection.execute(sa.text("DELETE FROM migration WHERE name LIKE '0002%'"))
        runner.migrate(engine, factory)
        assert ledger(factory) == shipped
    definitions = text_key_definitions(engine)
    assert set(definitions) == set(TEXT_KEYS)
    # PostgreSQL keys digests; SQLite keeps the text (and no function another connection might lack).
    assert all(("md5(" in d) == (backend == "postgresql") for d in definitions.values()), definitions
    store_long_keys_twice(engine)
