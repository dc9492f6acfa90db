import json
import threading

import pytest
from sqlalchemy.exc import ArgumentError, IntegrityError

from vemo_ostrel.core.db.models import ChartSubmission, Config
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


def test_an_invalid_dsn_is_refused_without_repeating_it(store):
    point_store_at("not a url, password=s3cr3t")
    with pytest.raises(ArgumentError) as raised:
        store.get_engine()
    assert "s3cr3t" not in str(raised.value) and "VEMO_OSTREL_DSN" in str(raised.value)
    assert store._engine is None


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


def test_concurrent_first_use_migrates_once(store, monkeypatch):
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
