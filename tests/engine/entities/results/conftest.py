import importlib.util
import sys
from pathlib import Path

import pytest


def _load_store_support():
    name = "vemo_ostrel_store_test_support"
    if name not in sys.modules:
        path = Path(__file__).parents[3] / "core" / "db" / "store_support.py"
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


_support = _load_store_support()
store_url = _support.store_url
store = _support.store
session = _support.session


@pytest.fixture
def backend():
    # One real scan is enough here; the store's back-ends are tested with the store.
    return "sqlite"
