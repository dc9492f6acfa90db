"""The service as its own process, driven by a real pyzmq client on free loopback ports."""

import json
import time
from collections import Counter

import sqlalchemy as sa

MISSING = "missing.py"


def _hostile_requests(workspace, count):
    """(raw request, what answers it) pairs: a reply type, or a standard-output line."""
    not_dict = ("line", '{"error": "JSON message expected to be a dictionary"}')
    no_action = ("line", '{"error": "Expecting string action name in the message"}')
    kinds = [
        (b"\xff\x00 not json", not_dict),
        (b"[1, 2, 3]", not_dict),
        (b"[" * 50000, not_dict),
        (b'"just text"', not_dict),
        ({}, no_action),
        ({"action": 5}, no_action),
        ({"action": None, "path": {"file": "x.py"}}, no_action),
        ({"action": "Ping"}, ("line", "Unknown action: Ping")),
        ({"action": "scan", "path": "not an object"}, ("reply", "scan_failure")),
        ({"action": "scan", "path": {"file": 123, "workspace": []}}, ("reply", "scan_failure")),
        ({"action": "scan", "path": {"file": MISSING, "workspace": str(workspace)}}, ("reply", "scan_failure")),
        ({"action": "scan", "path": {"file": "/etc/passwd"}}, ("reply", "scan_failure")),
        ({"action": "scan", "path": {"file": "nul\x00.py"}}, ("reply", "scan_failure")),
        ({"action": "scan", "path": {"file": "books.ipynb", "workspace": str(workspace)}}, ("reply", "scan_failure")),
        ({"action": "scan_cell", "cellId": "c1", "code": "x = 1", "filename": "n.ipynb"}, ("reply", "scan_failure")),
        ({"action": "scan_cell", "cellId": 0, "code": "x = 1", "filename": "n.ipynb"}, ("reply", "scan_cell_failure")),
        ({"action": "test", "test_id": [1], "path": {"deep": [None]}}, ("reply", "test_failure")),
        ({"action": "rca", "rca_config": "x"}, ("reply", "rca_failure")),
        ({"action": "run_zar"}, ("reply", "zar_failure")),
        ({"action": "run_assessment_agent", "path": 7}, ("reply", "assessment_error")),
        ({"action": "llm_chat", "message": "hi"}, ("reply", "llm_chat_response")),
        ({"action": "get_logs"}, ("reply", "test_logs")),
        ({"action": "get_logs", "query_args": "everything"}, ("reply", "test_logs")),
        ({"action": "get_llm_status"}, ("reply", "llm_enabled")),
        ({"action": "getAuthenticationState"}, ("reply", "authenticated")),
        ({"action": "logout"}, ("reply", "authenticated")),
    ]
    huge = [
        ({"action": "u" * 300000}, ("line", "Unknown action: " + "u" * 300000)),
        ({"action": "scan", "path": {"file": "f" * 300000 + ".py"}}, ("reply", "scan_failure")),
    ]
    for index in range(count):
        if index % 500 == 499:
            yield huge[(index // 500) % len(huge)]
        else:
            yield kinds[index % len(kinds)]


def test_ping_scan_then_hostile_requests_keep_the_service_alive(service_client, workspace, tmp_path, unreachable_dashboard):
    script = service_client.copy_example(workspace, "train_credit.py")
    (workspace / "books.ipynb").write_text("{ not json")
    service = service_client.Service(workspace, tmp_path, {"DASHBOARD_BASE_URL": unreachable_dashboard,
                                                           "DASHBOARD_LOGIN_EMAIL": "s@x", "DASHBOARD_LOGIN_PASSWORD": "p"})
    try:
        service.send({"action": "scan", "path": {"file": script.name, "workspace": str(workspace)}})
        lineage = service.next_reply(120, "df_lineage")
        recommendations = service.next_reply(60, "recommendations")
        assert lineage is not None, (service.received, service.lines[-20:], service.errors[-20:])
        assert lineage["filename"] == script.name and lineage["scan_error"] is None
        assert {"objects", "edges"} <= set(json.loads(lineage["result"]))
        assert recommendations["msg"] == "Scanned " + script.name and recommendations["result"]
        assert [r["rank"] for r in recommendations["result"]] == sorted(r["rank"] for r in recommendations["result"])
        assert f"Workspace: {workspace}" in service.lines and "Completed scan." in service.lines

        expected_replies, expected_lines = Counter(), Counter()
        service.lines.clear()
        service.received.clear()
        rss = None
        for index, (request, (kind, what)) in enumerate(_hostile_requests(workspace, 10000)):
            service.send(request if isinstance(request, bytes) else json.dumps(request).encode())
            (expected_replies if kind == "reply" else expected_lines)[what] += 1
            if index % 200 == 199:
                service.round_trip()
            if index == 1999:
                rss = service.rss_kib()
        service.round_trip()
        got = Counter(reply["type"] for reply in service.received)
        assert got == expected_replies, (got, expected_replies)
        lines = Counter(service.lines)
        assert all(lines[line] == n for line, n in expected_lines.items()), service.lines[-20:]
        failures = [r for r in service.received if r["type"] == "scan_failure" and r["filename"] == MISSING]
        assert failures and "No such file" in failures[0]["result"] and failures[0]["traceback"]
        assert service.rss_kib() - rss < 40 * 1024, (rss, service.rss_kib())
        # the failed scans kept nothing, and the service still serves the real script
        service.send({"action": "scan", "path": {"file": str(script), "workspace": str(workspace)}})
        assert service.next_reply(120, "df_lineage")["filename"] == str(script)
        _user_code_does_not_break_the_service(service, workspace)
        assert service.exit() == 0
    finally:
        service.close()
    assert "BYE!" in service.lines
    # the usage events the dashboard did not take are in the engine store for the next start
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'data' / 'vemo_ostrel' / 'vemo_ostrel_engine.db'}")
    with engine.connect() as connection:
        events = connection.execute(sa.text("select event_type, vemo_token from telemetry_event")).all()
    assert ("scan", None) in events


def test_the_first_idle_moment_flushes_stored_events_to_a_dashboard_that_is_back(
    service_client, workspace, tmp_path, dashboard
):
    # A store that an offline run left behind: two undelivered events.
    from datetime import datetime

    from vemo_ostrel.engine.db.models import Base, TelemetryEvent

    database = tmp_path / "data" / "vemo_ostrel" / "vemo_ostrel_engine.db"
    database.parent.mkdir(parents=True)
    engine = sa.create_engine(f"sqlite:///{database}")
    Base.metadata.create_all(engine)
    with sa.orm.Session(engine) as session:
        for second in (1, 2):
            session.add(TelemetryEvent(user_id=bytes(16), session_id=bytes(15) + b"\x01",
                                       timestamp=datetime(2026, 1, 1, 0, 0, second), event_type="scan", label=""))
        session.commit()
    env = {name: value for name, value in __import__("os").environ.items() if name.startswith("DASHBOARD_")}
    service = service_client.Service(workspace, tmp_path, env, scans=False)
    try:
        # not before the first pong, nor beside a request: once the service found none for a poll round
        deadline = time.monotonic() + 60
        while "/api/activities" not in dashboard.paths() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert service.exit() == 0
    finally:
        service.close()
    uploads = [body for path, _, body in dashboard.requests if path == "/api/activities"]
    # (the client's own synchronising requests are reported as errors in the meantime)
    paths = dashboard.paths()
    assert paths[0] == "/api/login" and paths.count("/api/activities") == 1
    assert [event["timestamp"] for event in uploads[0]] == ["2026-01-01T00:00:01", "2026-01-01T00:00:02"]
    with engine.connect() as connection:
        assert connection.execute(sa.text("select count(*) from telemetry_event")).scalar() == 0


def _user_code_does_not_break_the_service(service, workspace):
    (workspace / "leaves.py").write_text("import sys\nrows = [1, 2]\nsys.exit(3)\n")
    (workspace / "runs_a_loop.py").write_text(
        "import asyncio\n\nasync def main():\n    return 41 + 1\n\nprint('loop answered', asyncio.run(main()))\n"
    )
    (workspace / "helper_mod.py").write_text("VALUE = 1\n")
    (workspace / "uses_helper.py").write_text("import helper_mod\nprint('helper value', helper_mod.VALUE)\n")

    def scan(name):
        service.send({"action": "scan", "path": {"file": name, "workspace": str(workspace)}})
        reply = service.next_reply(60, "df_lineage")
        assert reply is not None, (service.received[-3:], service.lines[-10:])
        service.round_trip()
        return reply

    assert scan("leaves.py")["scan_error"]["type"] == "SystemExit"
    assert scan("runs_a_loop.py")["scan_error"] is None and "loop answered 42" in service.lines
    scan("uses_helper.py")
    (workspace / "helper_mod.py").write_text("VALUE = 2\n")
    scan("uses_helper.py")
    assert "helper value 1" in service.lines and "helper value 2" in service.lines


def test_an_interrupt_ends_the_users_script_and_sigint_between_requests_ends_the_service(service_client, workspace,
                                                                                            tmp_path):
    import signal

    (workspace / "raises.py").write_text("rows = [1, 2]\nraise KeyboardInterrupt\n")
    (workspace / "signals.py").write_text("import signal\nrows = [1, 2]\nsignal.raise_signal(signal.SIGINT)\nafter = 3\n")
    (workspace / "slow.py").write_text("import time\nprint('slow started')\nfor _ in range(1200):\n    time.sleep(0.05)\n")
    service = service_client.Service(workspace, tmp_path, {"DASHBOARD_BASE_URL": "http://127.0.0.1:9"})
    try:
        for name, line in (("raises.py", 2), ("signals.py", 3), ("raises.py", 2)):
            service.send({"action": "scan", "path": {"file": name, "workspace": str(workspace)}})
            reply = service.next_reply(60, "df_lineage")
            assert reply is not None, (service.lines[-10:], service.errors[-10:])
            assert (reply["scan_error"]["type"], reply["scan_error"]["line_number"]) == ("KeyboardInterrupt", line)
        # a SIGINT from outside while the script runs cannot be told from the script's own
        service.send({"action": "scan", "path": {"file": "slow.py", "workspace": str(workspace)}})
        service.wait_for_line("slow started", 60)
        service.process.send_signal(signal.SIGINT)
        reply = service.next_reply(60, "df_lineage")
        assert reply is not None and reply["scan_error"]["type"] == "KeyboardInterrupt", service.errors[-10:]
        service.round_trip()
        service.send({"action": "ping"})
        assert service.next_reply(10, "pong") == {"type": "pong", "result": None}
        # between requests a SIGINT still ends the service
        service.process.send_signal(signal.SIGINT)
        assert service.process.wait(30) == -signal.SIGINT
    finally:
        service.close()


# (file, source, what its scan answers: the scan error's type, None for a clean run, or a reply type)
HOSTILE_SCRIPTS = [
    ("leaves.py", "import sys\nrows = [1, 2]\nsys.exit(3)\n", "SystemExit"),
    ("leaves_cleanly.py", "import sys\nrows = [1, 2]\nsys.exit(0)\n", None),
    ("fails.py", "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\nframe['missing']\n", "KeyError"),
    ("runs_a_loop.py", "import asyncio\n\nasync def main():\n    return 42\n\nanswer = asyncio.run(main())\n", None),
    ("interrupts.py", "rows = [1, 2]\nraise KeyboardInterrupt\n", "KeyboardInterrupt"),
    ("signals.py", "import signal\nrows = [1, 2]\nsignal.raise_signal(signal.SIGINT)\n", "KeyboardInterrupt"),
    ("recurses.py", "def down(n):\n    return down(n + 1)\n\ndown(0)\n", "RecursionError"),
    ("prints.py", "print('x' * 5_000_000)\nfor i in range(20_000):\n    print(i)\n", None),
    ("reads_input.py", "answer = input('go? ')\n", "EOFError"),
    ("drops_stdout.py", "import sys\nsys.stdout = None\nsys.stderr = None\nrows = [1]\n", None),
    ("broken.py", "def (:\n", "scan_failure"),
]


def test_soak_of_malformed_requests_and_hostile_scripts_on_one_service(service_client, workspace, tmp_path):
    for name, source, _ in HOSTILE_SCRIPTS:
        (workspace / name).write_text(source)
    (workspace / "books.ipynb").write_text("{ not json")
    service = service_client.Service(workspace, tmp_path, {"DASHBOARD_BASE_URL": "http://127.0.0.1:9"})
    try:
        rss_before = service.rss_kib()
        rounds, per_scan = 4, 75
        malformed = _hostile_requests(workspace, rounds * per_scan * len(HOSTILE_SCRIPTS))
        expected_replies, expected_lines = Counter(), Counter()
        scans, rss_by_round = 0, []
        for _ in range(rounds):
            for name, _, answer in HOSTILE_SCRIPTS:
                for _ in range(per_scan):
                    request, (kind, what) = next(malformed)
                    service.send(request if isinstance(request, bytes) else json.dumps(request).encode())
                    (expected_replies if kind == "reply" else expected_lines)[what] += 1
                service.send({"action": "scan", "path": {"file": name, "workspace": str(workspace)}})
                scans += 1
                if answer == "scan_failure":
                    expected_replies["scan_failure"] += 1
                    continue
                reply = service.next_reply(120, "df_lineage")
                assert reply is not None and reply["filename"] == name, (name, service.errors[-5:])
                assert (reply["scan_error"] or {}).get("type") == answer, (name, reply["scan_error"])
                service.round_trip(120)
            rss_by_round.append(service.rss_kib())
        service.round_trip(120)
        got = Counter(reply["type"] for reply in service.received)
        # every malformed request answered, and each scan that ran its script recommended
        assert {kind: got[kind] for kind in expected_replies} == dict(expected_replies), got
        assert got["recommendations"] == scans - rounds and not got["lineage_failure"], got
        lines = Counter(service.lines)
        assert all(lines[line] >= n for line, n in expected_lines.items())
        # (an input prompt has no line break of its own: the next line follows it)
        assert sum(line.endswith("Completed scan.") for line in service.lines) == scans - rounds
        service.send({"action": "ping"})
        assert service.next_reply(10, "pong") == {"type": "pong", "result": None}
        rss_after = service.rss_kib()
        # results are kept per path and test id by design: the figures are reported, not bounded
        print(f"service resident memory: {rss_before} KiB before, {rss_after} KiB after {scans} scans "
              f"and {rounds * per_scan * len(HOSTILE_SCRIPTS)} malformed requests (after each round: {rss_by_round})")
        assert service.exit() == 0
    finally:
        service.close()
