import pytest


@pytest.fixture(params=["sqlite", "postgresql"])
def backend(request):
    return request.param


@pytest.fixture
def engine_store(backend, tmp_path, point_engine_store, store_support):
    """The engine store's module, pointed at an empty database of each back-end."""
    from vemo_ostrel.engine.db import db

    url, drop = store_support.new_database_url(backend, tmp_path)
    saved = db._dsn
    point_engine_store(url)
    yield db
    point_engine_store(saved)
    drop()
