"""The editor's wait: the local service started, asked to scan a training script, answering with
its lineage and recommendations.

    python -m benchmarks.first_scan [--repeat N] [--store-reference]

Every service case runs in a service process of its own, with fresh per-user folders (no capture
targets, no stored telemetry) and the dashboard pointed at a 127.0.0.1 port that takes connections
and never answers. The script is `examples/scripts/train_credit.py`, copied into a workspace.

- cold: service start to its first pong, plus the first scan (sent once the service answers) to
  its recommendations, against the script run untraced in a fresh interpreter, imports included;
- warm service, new script: the first scan of the script after one scan of another script in that
  service, to its lineage (parse, run, capture, clean-up and the lineage graph), against the
  script's second untraced run in one interpreter; the aim allows twice that run plus a second;
- repeat scan: the same script scanned again, to its lineage, against that second untraced run;
- start to first pong: the service against a bare interpreter that imports pyzmq, binds the same
  sockets and answers a ping.

Every process, references included, runs its numeric libraries on one thread. Ratios are
ours / reference (lower is better). Before printing, the lineage and recommendations
every case got are checked against `first_scan_reference.json`, so that no case wins by capturing
less; `--store-reference` writes that file from the current run instead.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

import zmq

REPO = Path(__file__).resolve().parents[1]
SCRIPT = REPO / "examples" / "scripts" / "train_credit.py"
OTHER_SCRIPT = REPO / "examples" / "scripts" / "async_pipeline.py"
REFERENCE = Path(__file__).with_name("first_scan_reference.json")
SERVICE_MODULE = "vemo_ostrel.engine.daemons.full.daemon"
TIMEOUT = 600

# Binds and answers as the service does: XPUB bound on the publish port, a first pong once a
# subscriber joined, SUB connected to the subscribe port, a pong for every ping.
BARE_SERVICE = r"""
import json, sys, zmq
publish, subscribe = int(sys.argv[1]), int(sys.argv[2])
context = zmq.Context()
publisher = context.socket(zmq.XPUB)
publisher.bind(f"tcp://127.0.0.1:{publish}")
print(f"Waiting for subscribers to join on port {publish}", flush=True)
publisher.recv()
subscriber = context.socket(zmq.SUB)
subscriber.connect(f"tcp://127.0.0.1:{subscribe}")
subscriber.setsockopt_string(zmq.SUBSCRIBE, "")
publisher.send_json({"type": "pong", "result": None})
while True:
    request = subscriber.recv_json()
    if request.get("action") == "exit":
        break
    if request.get("action") == "ping":
        publisher.send_json({"type": "pong", "result": None})
context.destroy(0)
"""

# Run twice in one interpreter; the second run's time is printed.
TWICE = r"""
import runpy, sys, time
runpy.run_path(sys.argv[1], run_name="__main__")
start = time.perf_counter()
runpy.run_path(sys.argv[1], run_name="__main__")
print("SECOND", time.perf_counter() - start, flush=True)
"""


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class UnansweringDashboard:
    """A listening 127.0.0.1 socket that never accepts: connections wait until their time-out."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.url = "http://127.0.0.1:%d" % self.socket.getsockname()[1]

    def close(self):
        self.socket.close()


class Folders:
    """A workspace outside /tmp (the scanner counts /tmp as code that is not the user's) holding the
    scripts, and fresh per-user folders."""

    def __init__(self):
        self.workspace = REPO / "build" / "bench-workspaces" / uuid.uuid4().hex
        self.workspace.mkdir(parents=True)
        for script in (SCRIPT, OTHER_SCRIPT):
            shutil.copy(script, self.workspace / script.name)
        self.home = Path(tempfile.mkdtemp(prefix="first-scan-"))

    def environment(self, dashboard: UnansweringDashboard) -> dict:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DASHBOARD_", "VEMO_"))}
        env.pop("PYTHONPATH", None)
        env.update({
            "XDG_DATA_HOME": str(self.home / "data"), "XDG_CONFIG_HOME": str(self.home / "config"),
            "DASHBOARD_BASE_URL": dashboard.url, "DASHBOARD_LOGIN_EMAIL": "bench@example.com",
            "DASHBOARD_LOGIN_PASSWORD": "bench", "PYTHONHASHSEED": "0",
            # one thread per numeric pool: on a shared machine the spinning threads of a BLAS pool
            # make a model fit's time vary tenfold from one run to the next
            "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
        })  # fmt: skip
        return env

    def close(self):
        shutil.rmtree(self.workspace, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)


class Scan:
    """One scan through the service: seconds from the request to its lineage and to its
    recommendations, and those two replies."""

    def __init__(self, to_lineage, to_recommendations, lineage, recommendations):
        self.to_lineage, self.to_recommendations = to_lineage, to_recommendations
        self.lineage, self.recommendations = lineage, recommendations


class Process:
    """A service (or the bare stand-in) and a pyzmq client of it, as the editor extension is."""

    def __init__(self, make_command, folders: Folders, env: dict):
        self.publish_port, self.subscribe_port = free_port(), free_port()
        self.context = zmq.Context()
        self.requests = self.context.socket(zmq.PUB)
        self.requests.bind(f"tcp://127.0.0.1:{self.subscribe_port}")
        self.replies = self.context.socket(zmq.SUB)
        self.replies.setsockopt_string(zmq.SUBSCRIBE, "")
        self.replies.connect(f"tcp://127.0.0.1:{self.publish_port}")
        self.lines = []
        self.started = time.perf_counter()
        self.process = subprocess.Popen(
            make_command(self.publish_port, self.subscribe_port), cwd=str(folders.workspace), env=env,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        )  # fmt: skip
        threading.Thread(target=self._read, daemon=True).start()
        self.first_pong = self._next("pong", TIMEOUT) - self.started
        # the service's SUB socket joins in the background: a ping answered means requests arrive
        for _ in range(1000):
            self.send({"action": "ping"})
            if self._next("pong", 0.05, fail=False) is not None:
                break
        self._drain()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def send(self, request):
        self.requests.send(json.dumps(request).encode())

    def _next(self, type_, timeout, fail=True, into=None):
        """The arrival time of the next reply of `type_` (others go to `into`)."""
        deadline = time.perf_counter() + timeout
        while True:
            left = deadline - time.perf_counter()
            if left <= 0 or not self.replies.poll(int(left * 1000) + 1):
                if fail:
                    raise RuntimeError(f"no {type_} reply; last lines {self.lines[-20:]}")
                return None
            reply = json.loads(self.replies.recv())
            if reply.get("type") == type_:
                if into is not None:
                    into[type_] = reply
                return time.perf_counter()
            if into is not None:
                into.setdefault("others", []).append(reply)

    def _drain(self):
        while self.replies.poll(50):
            self.replies.recv()

    def scan(self, name: str, workspace: Path) -> "Scan":
        got = {}
        start = time.perf_counter()
        self.send({"action": "scan", "path": {"file": name, "workspace": str(workspace)}})
        lineage_at = self._next("df_lineage", TIMEOUT, into=got)
        recommendations_at = self._next("recommendations", TIMEOUT, into=got)
        if got.get("others"):
            raise RuntimeError(f"unexpected replies {got['others']}")
        return Scan(lineage_at - start, recommendations_at - start, got["df_lineage"], got["recommendations"])

    def close(self):
        if self.process.poll() is None:
            self.send({"action": "exit"})
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.requests.close(0)
        self.replies.close(0)
        self.context.term()


def service_command(publish: int, subscribe: int) -> list:
    return [sys.executable, "-m", SERVICE_MODULE, "--publish-port", str(publish), "--subscribe-port", str(subscribe)]


def bare_command(publish: int, subscribe: int) -> list:
    return [sys.executable, "-c", BARE_SERVICE, str(publish), str(subscribe)]


# --- canonical forms of the replies ------------------------------------------------------------

_IDS = [
    (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>"),
    (re.compile(r"(?<![0-9a-f])[0-9a-f]{32}(?![0-9a-f])"), "<id>"),
    (re.compile(r"(?<![0-9a-f])[0-9a-f]{16}(?![0-9a-f])"), "<hash>"),
]


def _plain(text: str) -> str:
    for pattern, stand_in in _IDS:
        text = pattern.sub(stand_in, text)
    return text


def canonical_lineage(reply: dict) -> dict:
    """The lineage graph free of node ids and numbering: nodes, edges and clusters by label."""
    graph = json.loads(reply["result"])
    objects = {item["_gvid"]: item for item in graph.get("objects", [])}
    cluster_of = {node: item["label"] for item in objects.values() for node in item.get("nodes", [])}

    def describe(gvid):
        item = objects[gvid]
        # two values of one name are told apart by trailing backquotes, given in the order the
        # values are met, which can differ from one scan to the next
        return [_plain(str(item.get("label"))).rstrip("`"), item.get("shape"), cluster_of.get(gvid)]

    def ordered(items):
        return sorted(items, key=json.dumps)

    nodes = ordered(describe(g) for g, item in objects.items() if "nodes" not in item)
    edges = ordered([describe(e["tail"]), describe(e["head"])] for e in graph.get("edges", []))
    clusters = ordered([item["label"], ordered(describe(n) for n in item["nodes"])]
                       for item in objects.values() if "nodes" in item)  # fmt: skip
    return {"nodes": nodes, "edges": edges, "clusters": clusters, "scan_error": reply.get("scan_error")}


def canonical_recommendations(reply: dict) -> list:
    records = []
    for record in reply["result"]:
        record = {key: value for key, value in record.items() if key != "test_id"}
        content = dict(record.get("content") or {})
        if isinstance(content.get("parameters"), dict):
            # parameters name the scanned objects by their addresses in the service
            content["parameters"] = sorted(content["parameters"])
            record["content"] = content
        records.append(json.loads(_plain(json.dumps(record, sort_keys=True))))
    return records


# --- the cases -----------------------------------------------------------------------------------


def untraced_fresh(folders, env) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, SCRIPT.name], cwd=str(folders.workspace), env=env, check=True,
                   stdout=subprocess.DEVNULL)  # fmt: skip
    return time.perf_counter() - start


def untraced_second(folders, env) -> float:
    done = subprocess.run([sys.executable, "-c", TWICE, SCRIPT.name], cwd=str(folders.workspace), env=env,
                          check=True, capture_output=True, text=True)  # fmt: skip
    return float(done.stdout.split("SECOND")[-1])


def bare_first_pong(folders, env) -> float:
    process = Process(bare_command, folders, env)
    try:
        return process.first_pong
    finally:
        process.close()


def run_service(folders, env, scans):
    """Start a service, run `scans` (script names) in order; its first pong and every scan's result."""
    process = Process(service_command, folders, env)
    try:
        return process.first_pong, [process.scan(name, folders.workspace) for name in scans]
    finally:
        process.close()


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=1, help="best of N for every case")
    parser.add_argument("--store-reference", action="store_true", help="write the reference replies")
    args = parser.parse_args(argv)

    dashboard = UnansweringDashboard()
    runs = []

    def fresh_folders():
        folders = Folders()
        runs.append(folders)
        return folders, folders.environment(dashboard)

    try:
        folders, env = fresh_folders()
        fresh = min(untraced_fresh(folders, env) for _ in range(args.repeat))
        second = min(untraced_second(folders, env) for _ in range(args.repeat))
        bare = min(bare_first_pong(*fresh_folders()) for _ in range(args.repeat))

        replies = []

        def cold():
            folders, env = fresh_folders()
            first_pong, [scan] = run_service(folders, env, [SCRIPT.name])
            replies.append(("cold", scan))
            return first_pong + scan.to_recommendations, first_pong

        def last_scan(case, names):
            folders, env = fresh_folders()
            _, scans = run_service(folders, env, names)
            replies.append((case, scans[-1]))
            return scans[-1]

        cold_times = [cold() for _ in range(args.repeat)]
        cold_total = min(total for total, _ in cold_times)
        first_pong = min(pong for _, pong in cold_times)
        warm = [last_scan("warm service, new script", [OTHER_SCRIPT.name, SCRIPT.name]) for _ in range(args.repeat)]
        again = [last_scan("repeat scan", [SCRIPT.name, SCRIPT.name]) for _ in range(args.repeat)]

        forms = {case: [canonical_lineage(scan.lineage), canonical_recommendations(scan.recommendations)]
                 for case, scan in replies}  # fmt: skip
        got = forms["cold"]
        for case, form in forms.items():
            if form != got:
                where = REPO / "build" / "first_scan_replies.json"
                where.write_text(json.dumps(forms, indent=1, sort_keys=True))
                raise SystemExit(f"{case} and cold got different lineage or recommendations for {SCRIPT.name}"
                                 f" (both in {where})")
        if args.store_reference:
            REFERENCE.write_text(json.dumps(got, indent=1, sort_keys=True) + "\n")
            print(f"reference stored in {REFERENCE}")
        elif got != json.loads(REFERENCE.read_text()):
            raise SystemExit(f"lineage or recommendations of {SCRIPT.name} differ from {REFERENCE.name}")

        # the cores this run may use (a `taskset` of two stands for a 2-core machine)
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
        with_aims = cores > 2
        print(f"{SCRIPT.name}: ratio = ours / reference" + ("" if with_aims else " (2 cores or fewer: no aims)"))
        def then(scans):
            return f"recommendations after {min(scan.to_recommendations for scan in scans):.3f}s"

        rows = [
            ("cold: start to recommendations", cold_total, fresh, "untraced, fresh interpreter", 3.0, ""),
            ("warm service, new script", min(scan.to_lineage for scan in warm), second, "untraced second run",
             2.0 + 1.0 / second, then(warm)),
            ("repeat scan", min(scan.to_lineage for scan in again), second, "untraced second run", 1.5, then(again)),
            ("start to first pong", first_pong, bare, "bare pyzmq interpreter", 3.0, ""),
        ]  # fmt: skip
        for case, ours, reference, what, aim, note in rows:
            ratio = ours / reference
            line = f"{case:<32} ours {ours:8.3f}s  reference {reference:8.3f}s ({what})  ratio {ratio:6.2f}x"
            if with_aims:
                line += f"  aim <= {aim:.2f}x {'met' if ratio <= aim else 'MISSED'}"
            print(line + (f"  ({note})" if note else ""), flush=True)
    finally:
        dashboard.close()
        for folders in runs:
            folders.close()


if __name__ == "__main__":
    main()
