"""A real pyzmq client of the local service process, as the editor extension talks to it."""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import zmq

REPO = Path(__file__).resolve().parents[3]
SERVICE_MODULE = "vemo_ostrel.engine.daemons.full.daemon"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def user_workspace() -> Path:
    """A fresh folder outside /tmp (the scanner counts /tmp as code that is not the user's), also when
    the checkout itself lies in /tmp."""
    base = REPO / "build" if not str(REPO).startswith("/tmp/") else Path.home() / ".cache" / "vemo-ostrel-tests"
    folder = base / "test-workspaces" / uuid.uuid4().hex
    folder.mkdir(parents=True)
    return folder


def seed_capture_targets(home: Path) -> None:
    """Give the service the capture-target file this process has (made here when missing), as a
    user who scanned before has one."""
    import platformdirs

    from vemo_ostrel.engine.implementations.scanner.ast_parser import CONFIG_FILE_NAME, AstParser

    AstParser("x = 1")
    source = Path(platformdirs.user_data_dir("vemo_ostrel", "vemo")) / CONFIG_FILE_NAME
    target = home / "data" / "vemo_ostrel" / CONFIG_FILE_NAME
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(source, target)


class Service:
    """The service process with a PUB socket on its subscribe port and a SUB socket on its publish port."""

    def __init__(self, workspace: Path, home: Path, env: dict, scans: bool = True):
        self.publish_port, self.subscribe_port = free_port(), free_port()
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("DASHBOARD_", "VEMO_"))}
        environment.update({"XDG_DATA_HOME": str(home / "data"), "XDG_CONFIG_HOME": str(home / "config")})
        environment.update(env)
        if scans:
            seed_capture_targets(home)
        self.context = zmq.Context()
        self.requests = self.context.socket(zmq.PUB)
        self.requests.bind(f"tcp://127.0.0.1:{self.subscribe_port}")
        self.replies = self.context.socket(zmq.SUB)
        self.replies.setsockopt_string(zmq.SUBSCRIBE, "")
        self.process = subprocess.Popen(
            [sys.executable, "-m", SERVICE_MODULE, "--unknown", "x", "--publish-port", str(self.publish_port),
             "--subscribe-port", str(self.subscribe_port)],
            cwd=str(workspace), env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )  # fmt: skip
        self.lines = []
        self.errors = []
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, self.errors), daemon=True).start()
        self.received = []
        self.wait_for_line(f"Waiting for subscribers to join on port {self.publish_port}", 120)
        self.replies.connect(f"tcp://127.0.0.1:{self.publish_port}")
        first = self.next_reply(60)
        assert first == {"type": "pong", "result": None}, first
        self.wait_for_line("VEMO Vorquin Waiting", 10)
        # the service's SUB socket joins in the background: ping until a pong comes back
        for _ in range(100):
            self.send({"action": "ping"})
            if self.next_reply(0.2, "pong") is not None:
                break
        else:
            raise AssertionError("the service never answered a ping")
        self.round_trip()  # answers to the earlier pings are read and dropped
        self.received.clear()

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.append(line.rstrip("\n"))

    def wait_for_line(self, text: str, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while text not in self.lines:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError(f"no line {text!r}; output {self.lines[-20:]} errors {self.errors[-20:]}")
            time.sleep(0.01)

    def send(self, request) -> None:
        self.requests.send(request if isinstance(request, bytes) else json.dumps(request).encode())

    def next_reply(self, timeout: float, type_: str = None):
        """The next reply (of `type_` when given; others are kept in `received`), or None."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not self.replies.poll(int(left * 1000) + 1):
                return None
            raw = self.replies.recv()
            reply = json.loads(raw, parse_constant=lambda name: (_ for _ in ()).throw(ValueError(name)))
            if type_ is None or reply.get("type") == type_:
                return reply
            self.received.append(reply)

    def round_trip(self, timeout: float = 60):
        """Wait until every earlier request is handled and its replies are read (into `received`).

        The marker is a request whose failure reply echoes a fresh id: replies come in order, so
        everything before it has arrived once it does.
        """
        marker = "sync-" + uuid.uuid4().hex
        self.send({"action": "test", "test_id": marker})
        deadline = time.monotonic() + timeout
        while True:
            reply = self.next_reply(max(deadline - time.monotonic(), 0.001), "test_failure")
            assert reply is not None, (self.lines[-10:], self.errors[-10:])
            if reply.get("test_id") == marker:
                return
            self.received.append(reply)

    def rss_kib(self) -> int:
        for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def exit(self, timeout: float = 30) -> int:
        self.send({"action": "exit"})
        try:
            return self.process.wait(timeout)
        finally:
            self.close()

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.requests.close(0)
        self.replies.close(0)
        self.context.term()


def copy_example(workspace: Path, name: str) -> Path:
    target = workspace / name
    shutil.copy(REPO / "examples" / "scripts" / name, target)
    return target
