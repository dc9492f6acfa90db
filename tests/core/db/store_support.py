"""Fixtures for tests of the library store, on SQLite and on PostgreSQL.

Loaded by the conftest files of the store and snapshot tests (one shared module
object, so the PostgreSQL server is started once per test session).
"""

import atexit
import importlib.util
import math
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

import pytest

# Before anything imports the store: its per-user folder is fixed at import time.
_XDG_ROOT = Path(tempfile.mkdtemp(prefix="vemo_ostrel_xdg_"))
atexit.register(shutil.rmtree, _XDG_ROOT, ignore_errors=True)
os.environ["XDG_DATA_HOME"] = str(_XDG_ROOT / "data")
os.environ["XDG_CONFIG_HOME"] = str(_XDG_ROOT / "config")
os.environ.pop("VEMO_OSTREL_DSN", None)

import sqlalchemy as sa  # noqa: E402
from sqlalchemy.engine import make_url  # noqa: E402

REPO = Path(__file__).resolve().parents[3]
PG_SCRIPT = REPO / "tools" / "test_postgres.sh"
PG_URL_ENV = "VEMO_OSTREL_TEST_PG_URL"

_pg_state = {"url": None, "reason": None, "started": False, "admin": None}


def _stop_started_server() -> None:
    if _pg_state["started"] and _pg_state["url"]:
        subprocess.run([str(PG_SCRIPT), "stop", _pg_state["url"]], capture_output=True, timeout=120)


def postgres_url() -> str:
    """URL of the test PostgreSQL server; skips the test when none can be had."""
    if _pg_state["url"] is None and _pg_state["reason"] is None:
        url = os.environ.get(PG_URL_ENV) or None
        if url is None:
            try:
                done = subprocess.run([str(PG_SCRIPT), "start"], capture_output=True, text=True, timeout=180)
            except (OSError, subprocess.TimeoutExpired) as error:
                _pg_state["reason"] = f"could not run {PG_SCRIPT.name}: {error}"
            else:
                if done.returncode == 0 and done.stdout.strip():
                    url = done.stdout.strip().splitlines()[-1]
                    _pg_state["started"] = True
                    atexit.register(_stop_started_server)
                else:
                    tail = (done.stderr or "").strip().splitlines()[-3:]
                    _pg_state["reason"] = f"{PG_SCRIPT.name} start failed: {' | '.join(tail) or done.returncode}"
        if url is not None:
            if importlib.util.find_spec("psycopg") is None:
                _pg_state["reason"] = "psycopg 3 is not installed"
            else:
                _pg_state["url"] = url
    if _pg_state["url"] is None:
        pytest.skip(f"PostgreSQL leg skipped: {_pg_state['reason']}")
    return _pg_state["url"]


def _pg_admin():
    if _pg_state["admin"] is None:
        _pg_state["admin"] = sa.create_engine(postgres_url(), isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    return _pg_state["admin"]


def new_database_url(backend: str, tmp_path: Path):
    """A URL of an empty database (a fresh file, or a fresh PostgreSQL schema) and its clean-up."""
    if backend == "sqlite":
        return f"sqlite:///{tmp_path / 'store.db'}", lambda: None
    admin = _pg_admin()
    schema = "t_" + uuid.uuid4().hex[:16]
    with admin.connect() as connection:
        connection.exec_driver_sql(f"CREATE SCHEMA {schema}")
    url = make_url(postgres_url()).update_query_dict({"options": f"-csearch_path={schema}"})

    def drop():
        with admin.connect() as connection:
            connection.exec_driver_sql("SET lock_timeout = '20s'")
            connection.exec_driver_sql(f"DROP SCHEMA {schema} CASCADE")

    return url.render_as_string(hide_password=False), drop


def point_store_at(url):
    """Make the store's session module use `url` from its next call on (None: forget the engine only)."""
    from vemo_ostrel.core.db.models import session as store

    if store._Session is not None:
        store._Session.remove()
    if store._engine is not None:
        store._engine.dispose()
    if url is not None:
        store._dsn = url
    store._engine = None
    store._Session = None
    setattr(store, "__migrated", False)


@pytest.fixture(params=["sqlite", "postgresql"])
def backend(request):
    return request.param


@pytest.fixture
def store_url(backend, tmp_path):
    url, drop = new_database_url(backend, tmp_path)
    yield url
    point_store_at(None)
    drop()


@pytest.fixture
def store(store_url):
    """The store's session module, pointed at an empty database of each back-end."""
    from vemo_ostrel.core.db.models import session as store_module

    saved = store_module._dsn
    point_store_at(store_url)
    yield store_module
    point_store_at(saved)


@pytest.fixture
def session(store):
    return store.get_session()


@pytest.fixture(autouse=True)
def _per_user_folders(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg_data"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg_config"))


@pytest.fixture(autouse=True)
def _no_loaded_config():
    from vemo_ostrel.core import config

    saved = list(config._current_config)
    config._current_config.clear()
    yield
    config._current_config[:] = saved


@pytest.fixture
def raised():
    """Every event raised during the test, as (event, arguments) pairs in order."""
    from vemo_ostrel.core.db import events

    seen = []

    def spy(event, *args):
        seen.append((event, args))

    events.add_global_handler(spy)
    yield seen
    events.remove_global_handler(spy)


def normalised(value):
    """Compare stored values across back-ends: SQLite hands a stored NaN back as NULL."""
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, (list, tuple)):
        return type(value)(normalised(v) for v in value)
    if isinstance(value, dict):
        return {k: normalised(v) for k, v in value.items()}
    return value


def _python_env(env_extra: dict) -> dict:
    # Same package as this process (installed, or the checkout through PYTHONPATH).
    env = {k: v for k, v in os.environ.items() if k != "VEMO_OSTREL_DSN"}
    env.update(env_extra)
    return env


def run_python(code: str, env_extra: dict, cwd: Path) -> subprocess.CompletedProcess:
    """Run `code` in a new interpreter."""
    return subprocess.run(
        [sys.executable, "-c", code],
        env=_python_env(env_extra),
        cwd=str(cwd),
        capture_output=True,
        text=True,
        timeout=300,
    )


def start_python(code: str, env_extra: dict, cwd: Path, *args: str) -> subprocess.Popen:
    """Start `code` in a new interpreter with `args` as its arguments; read its output with `communicate`."""
    return subprocess.Popen(
        [sys.executable, "-c", code, *args], env=_python_env(env_extra), cwd=str(cwd),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip


def long_text(length: int, seed: int = 0) -> str:
    """Text that no compression shrinks much: PostgreSQL refuses index entries over ~2.7 kB after compression."""
    import random
    import string

    return "".join(random.Random(seed).choices(string.ascii_letters + string.digits, k=length))
