import importlib.util
import sys
from pathlib import Path

import pytest


def _load_store_support():
    # The library store's fixtures module: its PostgreSQL server and fresh-database helper.
    name = "vemo_ostrel_store_test_support"
    if name not in sys.modules:
        path = Path(__file__).resolve().parents[2] / "core" / "db" / "store_support.py"
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


_support = _load_store_support()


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


@pytest.fixture(params=["sqlite", "postgresql"])
def backend(request):
    return request.param


@pytest.fixture
def engine_store(backend, tmp_path):
    """The engine store's module, pointed at an empty database of each back-end."""
    from vemo_ostrel.engine.db import db

    url, drop = _support.new_database_url(backend, tmp_path)
    saved = db._dsn
    point_engine_store_at(url)
    yield db
    point_engine_store_at(saved)
    drop()
