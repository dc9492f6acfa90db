import socket

import pytest


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def free_port():
    return _free_port


@pytest.fixture
def auth(tmp_path, monkeypatch):
    """The sign-in module with its record file in a temporary folder and an empty cache."""
    import vemo_ostrel.authenticate as auth

    monkeypatch.setattr(auth, "STORE", str(tmp_path / "data" / "vemo_ostrel" / "session"))
    monkeypatch.setattr(auth, "_authentication_thread", None)
    auth.get_current_user.cache_clear()
    yield auth
    thread = auth._authentication_thread
    if thread is not None:
        thread.stop()
        thread.join(3)
    auth.get_current_user.cache_clear()
