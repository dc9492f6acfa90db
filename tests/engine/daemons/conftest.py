import importlib.util
import os
import shutil
import sys
from pathlib import Path

import pytest

# Tests import in importlib mode, which puts no test folder on the path: make the shared helpers
# importable as `llm_support`.
if "llm_support" not in sys.modules:
    _spec = importlib.util.spec_from_file_location("llm_support", Path(__file__).with_name("llm_support.py"))
    _module = importlib.util.module_from_spec(_spec)
    sys.modules["llm_support"] = _module
    _spec.loader.exec_module(_module)


@pytest.fixture
def workspace(service_client):
    folder = service_client.user_workspace()
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def llm_state(monkeypatch, tmp_path):
    """No provider key, LLM off, the .env in a temporary user folder, no agent left from elsewhere."""
    from llm_support import KEYS, PROVIDERS

    for name in KEYS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    for provider in PROVIDERS:
        monkeypatch.setattr(provider, "_instance", None)
    # the settings update and the chat load the .env into the environment: put it back
    saved = dict(os.environ)
    yield tmp_path
    os.environ.clear()
    os.environ.update(saved)
