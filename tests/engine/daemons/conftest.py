import importlib.util
import shutil
import sys
from pathlib import Path

import pytest


def _load_service_client():
    name = "vemo_ostrel_service_test_client"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, Path(__file__).with_name("service_client.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


@pytest.fixture(scope="session")
def service_client():
    return _load_service_client()


@pytest.fixture
def workspace(service_client):
    folder = service_client.user_workspace()
    yield folder
    shutil.rmtree(folder, ignore_errors=True)
