import json
import logging
import threading
import traceback

import pytest
from sqlalchemy.exc import ArgumentError, IntegrityError

from vemo_ostrel.core import projects
from vemo_ostrel.core.db.models import ChartSubmission, Config
from vemo_ostrel.core.db.models import Project as ProjectRecord
from vemo_ostrel_store_test_support import point_store_at, run_python

PROBE = """
import json, logging, os
logging.basicConfig(level=logging.DEBUG)
from vemo_ostrel.core.db.models import session as s
engine = s.get_engine()
print(json.dumps({
    "dsn": s.get_dsn(),
    "dir": str(s.USER_DATA_DIR),
    "dir_exists": s.USER_DATA_DIR.exists(),
    "engine": engine.dialect.name,
}))
"""


@pytest.mark.parametrize("dsn", [None, ""])
def test_default_store_is_a_per_user_sqlite_file(tmp_path, dsn):
    env = {"XDG_DATA_HOME": str(tmp_path / "data")}
    if dsn is not None:
        env["VEMO_OSTREL_DSN"] = dsn  # empty means unset
    done = run_python(PROBE, env, tmp_path)
    assert done.returncode == 0, done.stderr
    probe = json.loads(done.stdout.splitlines()[-1])
    assert probe["dir"] == str(tmp_path / "data" / "vemo_ostrel") and probe["dir_exists"]
    assert probe["dsn"] == "sqlite:///" + str(tmp_path / "data" / "vemo_ostrel" / "vemo_ostrel_core.db")


def test_a_configured_dsn_is_used_creates_no_folder_and_is_never_logged(tmp_path):
    dsn = "postgresql+psycopg://user:s3cr3t-pw@127.0.0.1:1/nowhere"
    done = run_python(PROBE, {"XDG_DATA_HOME": str(tmp_path / "data"), "VEMO_OSTREL_DSN": dsn}, tmp_path)
    assert done.returncode == 0, done.stderr
    probe = json.loads(done.stdout.splitlines()[-1])
    assert probe["dsn"] == dsn and probe["engine"] == "postgresql" and not probe["dir_exists"]
    assert "s3cr3t-pw" not in done.stderr


@pytest.mark.parametrize("backend", ["sqlite"])
@pytest.mark.parametrize("dsn", ["not a url, password=s3cr3t", "postgresql://u:s3cr3t@127.0.0.1:notaport/db"])
def test_an_invalid_dsn_is_refused_naming_the_setting_not_the_secret(store, dsn, caplog):
    point_store_at(dsn)
    with caplog.at_level(logging.DEBUG), pytest.raises(ArgumentError) as raised:
        store.get_session()
    shown = "".join(traceback.format_exception(raised.value))
    assert "VEMO_OSTREL_DSN" in str(raised.value) and "s3cr3t" not in shown + caplog.text
    assert store._engine is None


@pytest.mark.parametrize("backend", ["sqlite"])
@pytest.mark.parametrize("dsn", ["sqlite://", "sqlite:///:memory:"])
def test_an_in_memory_store_is_one_store_for_every_thread(store, dsn):
    point_store_at(dsn)
    first = projects.open("credit")
    barrier = threading.Barrier(3)
    opened, errors = [], []

    def work(name):
        try:
            session = store.get_session()
            barrier.wait(timeout=60)
            for i in range(20):
                session.add(ChartSubmission(hash=f"{name}{i}"))
                session.commit()
                session.add(ChartSubmission(hash="shared"))  # one thread stores it, the others roll back
                try:
                    session.commit()
                except IntegrityError:
                    pass
            opened.append(projects.open("credit").id)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)
        finally:
            store.get_session().remove()

    threads = [threading.Thread(target=work, args=(n,)) for n in "abc"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and opened == [first.id] * 3
    session = store.get_session()
    assert session.query(ChartSubmission).count() == 3 * 20 + 1  # no rollback undid another thread's rows
    assert session.query(ProjectRecord).count() == 1


@pytest.mark.parametrize("backend", ["sqlite"])
def test_an_open_in_memory_transaction_keeps_other_threads_waiting(store):
    point_store_at("sqlite://")
    session = store.get_session()
    Config.set(session, "k", "before")
    Config.get(session, "k")
    session.get(Config, "k").value = "uncommitted"
    session.flush()  # this thread's transaction is open
    read = []

    def read_in_another_thread():
        read.append(Config.get(store.get_session(), "k"))
        store.get_session().remove()

    reader = threading.Thread(target=read_in_another_thread)
    reader.start()
    reader.join(timeout=0.5)
    assert reader.is_alive() and read == []  # neither sees nor ends the open transaction
    session.commit()
    reader.join(timeout=60)
    assert read == ["uncommitted"]


def test_threads_get_their_own_sessions(store):
    registry = store.get_session()
    seen = {}

    def work(name):
        seen[name] = registry()
        registry.remove()

    threads = [threading.Thread(target=work, args=(n,)) for n in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen["a"] is not seen["b"] and registry() not in seen.values()


@pytest.mark.parametrize("in_memory", [False, True])
def test_concurrent_first_use_migrates_once(store, backend, monkeypatch, in_memory):
    if in_memory:
        if backend != "sqlite":
            pytest.skip("SQLite only")
        point_store_at("sqlite://")
    calls = []
    real = store.migrate
    barrier = threading.Barrier(4)

    def counting(engine, factory):
        calls.append(engine)
        real(engine, factory)

    monkeypatch.setattr(store, "migrate", counting)
    errors = []

    def first_use():
        try:
            barrier.wait()
            session = store.get_session()
            Config.get(session, "uuid")
            session.remove()
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=first_use) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(calls) == 1


def test_a_failed_commit_leaves_the_session_usable(session):
    session.add(ChartSubmission(hash="h"))
    session.commit()
    session.add(ChartSubmission(hash="h"))
    with pytest.raises(IntegrityError):
        session.commit()
    session.add(ChartSubmission(hash="other"))
    session.commit()
    assert {c.hash for c in session.query(ChartSubmission)} == {"h", "other"}

    session.add(ChartSubmission(hash="h"))
    with pytest.raises(IntegrityError):
        session.query(Config).all()  # the failure comes from an autoflush
    Config.set(session, "k", "v")
    assert Config.get(session, "k") == "v"


def test_the_template_table_exists_only_once_its_module_is_imported(tmp_path):
    code = (
        "import sqlalchemy as sa\n"
        "import vemo_ostrel.core.db.models.__template__\n"
        "from vemo_ostrel.core.db.models import get_session\n"
        "print('template' in sa.inspect(get_session().connection()).get_table_names())\n"
    )
    done = run_python(code, {"VEMO_OSTREL_DSN": f"sqlite:///{tmp_path / 'store.db'}"}, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "True"
