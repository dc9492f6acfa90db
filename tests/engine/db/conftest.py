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


@pytest.fixture(params=["sqlite", "postgresql"])
def backend(request):
    return request.param


@pytest.fixture
def engine_store(backend, tmp_path, point_engine_store):
    """The engine store's module, pointed at an empty database of each back-end."""
    from vemo_ostrel.engine.db import db

    url, drop = _support.new_database_url(backend, tmp_path)
    saved = db._dsn
    point_engine_store(url)
    yield db
    point_engine_store(saved)
    drop()
