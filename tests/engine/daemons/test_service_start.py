"""What the service does before its first request: it answers without the scanner's libraries,
which the first request that needs them imports."""

import asyncio
import json
import subprocess
import sys

import pytest

from vemo_ostrel.engine.daemons import utils
from vemo_ostrel.engine.daemons.full import daemon

HANDLERS = "vemo_ostrel.engine.daemons.request_handlers.handlers"
CHAT = "vemo_ostrel.engine.daemons.request_handlers.chat_handler"
# the sign-in package (its record model, cipher and HTTP server) and the event loop's library are
# not needed before the first pong either: the telemetry and the store reach the per-user folders
# without the sign-in package, and asyncio loads while the extension's subscriber joins
HEAVY = ["pandas", "numpy", "astroid", "sqlalchemy", "sklearn", "pydantic_ai", "langgraph", "requests",
         "vemo_ostrel.engine.entities.scanner", HANDLERS, CHAT, "vemo_ostrel.authenticate", "pydantic",
         "cryptography", "http.server", "webbrowser", "asyncio"]  # fmt: skip


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(json.loads(json.dumps(obj, allow_nan=False)))


def test_service_module_imports_none_of_the_request_libraries():
    probe = (
        "import sys, vemo_ostrel.engine.daemons.full.daemon\n"
        f"print([name for name in {HEAVY!r} if name in sys.modules])"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]", done.stderr[-2000:]


@pytest.mark.parametrize("request_, module, reply_type", [
    ({"action": "scan", "path": {"file": "a.py"}}, HANDLERS, "scan_failure"),
    ({"action": "scan_cell", "cellId": "c", "code": "x = 1", "filename": "n.ipynb"}, HANDLERS, "scan_failure"),
    ({"action": "test", "test_id": "t1"}, HANDLERS, "test_failure"),
    ({"action": "getAuthenticationState"}, HANDLERS, "authenticated"),
    ({"action": "llm_chat", "message": "hi", "filename": "a.py"}, CHAT, "llm_chat_response"),
])  # fmt: skip
def test_handler_module_that_cannot_be_imported_fails_only_its_request(request_, module, reply_type, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, module, None)  # importing it now raises ImportError
    publisher = Publisher()
    context = utils.DaemonContext(publisher=publisher, telemetry=None)
    asyncio.run(daemon.handle_message(request_, context))
    asyncio.run(daemon.handle_message({"action": "ping"}, context))
    assert [reply["type"] for reply in publisher.sent] == [reply_type, "pong"]
    failure = publisher.sent[0]
    assert module in json.dumps(failure)
    assert f"Exception: ModuleNotFoundError: import of {module} halted" in capsys.readouterr().out


def test_start_up_lines_keep_their_order(service_client, tmp_path, workspace, unreachable_dashboard):
    service = service_client.Service(workspace, tmp_path, {"DASHBOARD_BASE_URL": unreachable_dashboard}, scans=False)
    try:
        lines = service.lines[:4]
        assert lines[0].startswith(".env file created at ")
        assert lines[1:] == [f"Waiting for subscribers to join on port {service.publish_port}",
                             f"Listening on port {service.subscribe_port}", "VEMO Vorquin Waiting"]  # fmt: skip
        assert service.exit() == 0
    finally:
        service.close()


def test_telemetry_works_only_while_the_service_sits_idle(monkeypatch):
    """The telemetry worker (the stored events' flush, the first delivery) never runs beside requests."""
    import zmq

    monkeypatch.setattr(daemon, "POLL_TIMEOUT_MS", 50)
    publisher = Publisher()
    zmq_context = zmq.Context()
    requests, subscriber = zmq_context.socket(zmq.PAIR), zmq_context.socket(zmq.PAIR)
    requests.bind("inproc://idle-test")
    subscriber.connect("inproc://idle-test")
    switched = []

    class Telemetry:
        def pause(self):
            switched.append(("pause", len(publisher.sent)))

        def resume(self):
            switched.append(("resume", len(publisher.sent)))
            requests.send_json({"action": "exit"})

    context = utils.DaemonContext(publisher=publisher, telemetry=Telemetry())
    try:
        for _ in range(2):
            requests.send_json({"action": "ping"})
        asyncio.run(daemon.driver(context, subscriber))
    finally:
        zmq_context.destroy(0)
    # paused for each queued ping, resumed only once they were answered and none came
    assert switched == [("pause", 1), ("pause", 2), ("resume", 3), ("pause", 3)]
    assert [reply["type"] for reply in publisher.sent] == ["pong"] * 3
