import runpy
from pathlib import Path

import pytest

# The store fixtures of the store's own tests, through the conftest that loads them.
_support = runpy.run_path(str(Path(__file__).parents[3] / "core" / "db" / "conftest.py"))["_support"]
store_url = _support.store_url
store = _support.store
session = _support.session


@pytest.fixture
def backend():
    # One real scan is enough here; the store's back-ends are tested with the store.
    return "sqlite"
