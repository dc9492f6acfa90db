"""Fixtures of the engine's store, telemetry and service tests: a fresh engine store and a
dashboard web service stand-in on 127.0.0.1 (real HTTP)."""

import importlib.util
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


def _load_module(name: str, path: Path):
    """A helper module of the tests, loaded once by file (tests are not packages here)."""
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


# The library store's fixtures module (its PostgreSQL server, fresh databases); loaded under the
# name the store tests use, so one server serves the whole session.
_store_support = _load_module("vemo_ostrel_store_test_support", HERE.parent / "core" / "db" / "store_support.py")


@pytest.fixture(scope="session")
def store_support():
    return _store_support


@pytest.fixture(scope="session")
def service_client():
    return _load_module("vemo_ostrel_service_test_client", HERE / "daemons" / "service_client.py")


def point_engine_store_at(url):
    """Make the engine store use `url` from its next call on (None: forget the engine only)."""
    from vemo_ostrel.engine.db import db

    if db._scoped_session is not None:
        db._scoped_session.remove()
    if db._engine is not None:
        db._engine.dispose()
    if url is not None:
        db._dsn = url
    db._engine = None
    db._scoped_session = None
    setattr(db, "__migrated", False)


@pytest.fixture
def point_engine_store():
    return point_engine_store_at


@pytest.fixture
def engine_sqlite_store(tmp_path):
    """The engine store's module on an empty SQLite file."""
    from vemo_ostrel.engine.db import db

    saved = db._dsn
    point_engine_store_at(f"sqlite:///{tmp_path / 'engine.db'}")
    yield db
    point_engine_store_at(saved)


class FakeDashboard:
    """Answers each path with the next queued (status, body) or the default one; records requests."""

    def __init__(self):
        self.requests = []
        self.answers = {}
        self.defaults = {
            "/api/login": (200, {"accessToken": "service-key"}),
            "/api/activities": (201, {"ok": True}),
            "/api/daemon_errors": (201, {"ok": True}),
        }
        self.release = threading.Event()
        self.release.set()
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                dashboard.requests.append((self.path, dict(self.headers), json.loads(body)))
                dashboard.release.wait(30)
                queued = dashboard.answers.get(self.path)
                status, answer = queued.pop(0) if queued else dashboard.defaults.get(self.path, (404, None))
                data = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def answer(self, path, *answers):
        self.answers.setdefault(path, []).extend(answers)

    def paths(self):
        return [path for path, _, _ in self.requests]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def dashboard(monkeypatch):
    """A dashboard stand-in that the settings point at, with a configured service account."""
    fake = FakeDashboard()
    monkeypatch.setenv("DASHBOARD_BASE_URL", fake.url)
    monkeypatch.setenv("DASHBOARD_LOGIN_EMAIL", "service@example.org")
    monkeypatch.setenv("DASHBOARD_LOGIN_PASSWORD", "fourteen-chars")
    yield fake
    fake.close()


@pytest.fixture
def unreachable_dashboard(monkeypatch):
    """Settings that name a loopback port where nothing listens."""
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    monkeypatch.setenv("DASHBOARD_BASE_URL", f"http://127.0.0.1:{port}")
    monkeypatch.setenv("DASHBOARD_LOGIN_EMAIL", "service@example.org")
    monkeypatch.setenv("DASHBOARD_LOGIN_PASSWORD", "fourteen-chars")
    return f"http://127.0.0.1:{port}"
