"""Service utilities in-process: source loading, workspace blocks, the context, replies, reports."""

import json
import math
import os
import stat
import sys
import types
import uuid
from pathlib import Path

import numpy as np
import pytest

from vemo_ostrel.engine.daemons import utils


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        # what pyzmq does: the standard encoder, here refusing NaN so a non-strict reply fails
        self.sent.append(json.loads(json.dumps(obj, allow_nan=False)))


def _notebook(path, cells):
    path.write_text(json.dumps({"cells": cells, "metadata": {}}))
    return str(path)


@pytest.mark.parametrize(
    "name, content, expected",
    [
        ("a.ipynb", [{"cell_type": "code", "source": ["a = 1\n", "b = 2\n"]}, {"cell_type": "markdown", "source": "# x"},
                     {"cell_type": "code", "source": ["c = 3"]}], "a = 1\nb = 2\n\nc = 3"),
        ("b.IPYNB", [{"cell_type": "code", "source": "x = 1"}, {"cell_type": "code", "source": "y = 2"}], "x = 1\ny = 2"),
        ("c.ipynb", [{"cell_type": "markdown", "source": "only text"}], ""),
        ("d.py", b"a = 1\r\nb = 2", "a = 1\nb = 2\n"),
        ("e.py", "# -*- coding: latin-1 -*-\ns = 'é'\n".encode("latin-1"), "# -*- coding: latin-1 -*-\ns = 'é'\n"),
        ("f.py", b"", ""),
    ],
)
def test_file_sources(tmp_path, name, content, expected):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        _notebook(path, content)
    assert utils.get_file_source(str(path)) == expected


@pytest.mark.parametrize(
    "name, make, error",
    [
        ("missing.py", None, FileNotFoundError),
        ("missing.ipynb", None, FileNotFoundError),
        ("folder.py", "dir", FileNotFoundError),
        ("notes.txt", "file", ValueError),
        ("bad.ipynb", "file", json.JSONDecodeError),
    ],
)
def test_unusable_sources_fail_the_scan(tmp_path, name, make, error):
    path = tmp_path / name
    if make == "dir":
        path.mkdir()
    elif make == "file":
        path.write_text("not a notebook")
    with pytest.raises(error):
        utils.get_file_source(str(path))


def test_relative_file_is_never_searched_for_along_the_module_path(tmp_path, monkeypatch):
    elsewhere = tmp_path / "on_path"
    elsewhere.mkdir()
    (elsewhere / "script.py").write_text("secret = 1\n")
    workspace = tmp_path / "ws"
    workspace.mkdir()
    monkeypatch.syspath_prepend(str(elsewhere))
    monkeypatch.chdir(workspace)
    with pytest.raises(FileNotFoundError):
        utils.get_file_source("script.py")
    (workspace / "script.py").write_text("mine = 1\n")
    assert utils.get_file_source("script.py") == "mine = 1\n"


@pytest.mark.parametrize(
    "file, workspace, chosen",
    [
        ("{root}/proj/src/a.py", "{root}/proj", "{root}/proj"),
        ("{root}/proj/src/a.py", "{root}/other", "{root}/proj/src"),
        ("{root}/proj/src/a.py", "{root}/not-there", "{root}/proj/src"),
        ("{root}/proj/src/a.py", None, "{root}/proj/src"),
        ("{root}/gone/a.py", None, "{start}"),
        ("a.py", None, "."),
        # a relative name is taken from the workspace when it names a file there, wherever the service runs
        ("src/a.py", "{root}/proj", "{root}/proj"),
        ("a.py", "{root}/proj", "{root}/proj"),
        ("src/b.py", "{root}/proj", "src"),
        ("../proj/a.py", "{root}/proj", "../proj"),
    ],
)
def test_workspace_block_chooses_and_restores(tmp_path, monkeypatch, file, workspace, chosen):
    for folder in ("proj/src", "other", "start/src"):
        (tmp_path / folder).mkdir(parents=True)
    (tmp_path / "proj/a.py").write_text("")
    (tmp_path / "proj/src/a.py").write_text("")
    start = tmp_path / "start"
    monkeypatch.chdir(start)
    fill = lambda text: text.format(root=tmp_path, start=start)  # noqa: E731
    path_before = list(sys.path)
    with utils.chdir_project_workspace(fill(file), fill(workspace) if workspace else None):
        assert os.getcwd() == os.path.realpath(os.path.join(start, fill(chosen)))
        assert sys.path[-1] == fill(chosen)
    assert os.getcwd() == str(start) and sys.path == path_before
    with pytest.raises(KeyError):
        with utils.chdir_project_workspace(fill(file), fill(workspace) if workspace else None):
            raise KeyError("body")
    assert os.getcwd() == str(start) and sys.path == path_before


def test_workspace_block_leaves_the_same_folder_already_on_the_path_in_its_place(tmp_path, monkeypatch):
    # a service started in the workspace has it first on its path: a scan must not move it last,
    # or the next scan resolves the workspace's modules after the libraries'
    (tmp_path / "a.py").write_text("")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", [str(tmp_path)] + sys.path)
    before = list(sys.path)
    with utils.chdir_project_workspace(str(tmp_path / "a.py"), str(tmp_path)):
        assert sys.path == before + [str(tmp_path)]
    assert sys.path == before


def test_working_directory_puts_the_folder_first_and_removes_only_its_own_entry(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "w").mkdir()
    before = list(sys.path)
    with utils.working_directory(tmp_path / "w"):
        assert sys.path[0] == str(tmp_path / "w") and os.getcwd() == str(tmp_path / "w")
    assert sys.path == before and os.getcwd() == str(tmp_path)


class ExecScanner:
    """Runs the code as the tracer does (one namespace unless locals are given), without tracing."""

    def __init__(self):
        self.calls = []

    def scan_code(self, code_str, scan_globals=None, scan_locals=None):
        self.calls.append((code_str, scan_globals, scan_locals))
        scan_globals = {} if scan_globals is None else scan_globals
        scan_globals.setdefault("__name__", "__main__")
        exec(compile(code_str, scan_globals.get("__file__", "<cell>"), "exec"), scan_globals, scan_locals)
        return scan_globals


def test_edited_helper_module_of_the_workspace_is_imported_afresh(tmp_path):
    module = f"helper_{uuid.uuid4().hex}"
    (tmp_path / f"{module}.py").write_text("VALUE = 1\n")
    (tmp_path / "main.py").write_text(f"import {module}\nresult = {module}.VALUE\n")
    scanner = ExecScanner()
    with utils.chdir_project_workspace(str(tmp_path / "main.py"), str(tmp_path)):
        assert utils.scan_file(scanner, str(tmp_path / "main.py"))["result"] == 1
    (tmp_path / f"{module}.py").write_text("VALUE = 2\n")
    with utils.chdir_project_workspace(str(tmp_path / "main.py"), str(tmp_path)):
        assert utils.scan_file(scanner, str(tmp_path / "main.py"))["result"] == 2
    assert scanner.calls[0][1]["__file__"] == str(tmp_path / "main.py") and scanner.calls[0][2] is None
    assert "json" in sys.modules  # installed modules are never dropped
    utils.forget_workspace_modules()


def test_context_makes_components_once_and_runs_callbacks_on_a_snapshot():
    made = []
    context = utils.DaemonContext(
        publisher=Publisher(), telemetry="telemetry",
        code_scanner_factory=lambda telemetry: made.append(telemetry) or object(),
        test_recommender_factory=lambda: made.append("repo"),  # gives None: asked again next time
    )  # fmt: skip
    assert context.code_scanner is context.code_scanner and made == ["telemetry"]
    assert context.recommender_repository is None and context.recommender_repository is None
    assert made == ["telemetry", "repo", "repo"] and context.scan_results is context.scan_results
    assert context.llm_agent is None
    assert context.rca_recommender is context.rca_recommender
    runs = []

    def once(ctx):
        runs.append("once")
        ctx.remove_polling_callback(once)
        ctx.add_polling_callback(later)

    def later(ctx):
        runs.append("later")

    def failing(ctx):
        raise RuntimeError("callback")

    context.add_polling_callback(once)
    context.run_polling_callbacks()
    context.run_polling_callbacks()
    assert runs == ["once", "later"]
    context.add_polling_callback(failing)
    context.add_polling_callback(once)
    with pytest.raises(RuntimeError):
        context.run_polling_callbacks()
    assert runs == ["once", "later", "later"]
    context.remove_polling_callback(lambda ctx: None)  # not registered: nothing happens


def test_replies_are_strict_json():
    publisher = Publisher()
    utils.publish_json({"type": "x", "v": [math.nan, np.float64("inf"), np.int64(3), {"d": -math.inf}], "s": "é"}, publisher)
    utils.publish_pong_message(publisher)
    utils.publish_llm_info(publisher)
    assert publisher.sent == [
        {"type": "x", "v": [None, None, 3, {"d": None}], "s": "é"},
        {"type": "pong", "result": None},
        {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False},
    ]
    assert utils.masked_key("abcdefghij") == "******ghij" and utils.masked_key("abcd") == "****"


@pytest.mark.parametrize(
    "payload, key, expected",
    [
        ({"path": {"file": "a.py"}}, "file", "a.py"),
        ({"path": {"file": "a.py"}}, "workspace", None),
        ({"path": "a.py"}, "file", None),
        ({}, "file", None),
        ([1], "file", None),
    ],
)
def test_values_from_requests(payload, key, expected):
    assert utils.get_value_from_json(payload, "path", key) == expected


def test_dotenv_file_is_private_and_settings_are_single_lines(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    path = utils.get_or_create_dotenv()
    assert capsys.readouterr().out == f".env file created at {path}\n"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert utils.get_or_create_dotenv() == path and capsys.readouterr().out == ""
    utils.write_dotenv_setting("VEMO_LLM_ENABLED", "1")
    for name, value in (("OPENAI_API_KEY", "k\nVEMO_TOKEN=stolen"), ("A\nB", "x"), ("X", "a\rb")):
        with pytest.raises(ValueError):
            utils.write_dotenv_setting(name, value)
    assert open(path).read().strip() == "VEMO_LLM_ENABLED='1'" and stat.S_IMODE(os.stat(path).st_mode) == 0o600
    (tmp_path / "blocked").write_text("a file where the folder should be")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "blocked"))
    with pytest.raises(Exception, match="Unable to create .env file automatically. Please try creating a .env file at location: "):
        utils.get_or_create_dotenv()


@pytest.fixture
def telemetry(engine_sqlite_store):
    from vemo_ostrel.engine.telemetry import Telemetry

    return Telemetry(vemo_token="", session_id=uuid.UUID(int=2), user_id=uuid.UUID(int=1), background=False)


def test_error_report_record_and_an_unreachable_dashboard(dashboard, telemetry, monkeypatch, caplog):
    utils.log_error_to_dashboard(telemetry, "KeyError: 'x'", "scan", "lineage")
    utils.log_error_to_dashboard(telemetry, "again", "test", "alias")
    assert dashboard.paths() == ["/api/login", "/api/daemon_errors", "/api/daemon_errors"]
    assert dashboard.requests[1][2] == {
        "userId": str(uuid.UUID(int=1)), "sessionId": str(uuid.UUID(int=2)), "errorMessage": "KeyError: 'x'",
        "eventType": "scan", "label": "lineage",
    }  # fmt: skip
    monkeypatch.setenv("DASHBOARD_BASE_URL", "http://127.0.0.1:9")
    with caplog.at_level("INFO", logger="vemo_ostrel.engine.daemons.utils"):
        utils.log_error_to_dashboard(telemetry, "m", "scan", "")
    assert caplog.records


@pytest.mark.parametrize("status, left", [(201, 0), (500, 3)])
def test_stored_events_are_flushed_only_when_the_dashboard_takes_them(dashboard, telemetry, status, left):
    from datetime import datetime, timezone

    from vemo_ostrel.engine.telemetry.metrics import Event

    utils.send_stored_telemetry_to_dashboard(telemetry)  # nothing stored: nothing sent
    assert dashboard.requests == []
    for second in range(3):
        telemetry.save_or_cache_telemetry(
            Event("scan", str(second), uuid.UUID(int=1), uuid.UUID(int=2), datetime(2026, 1, 1, 0, 0, second, tzinfo=timezone.utc), "")
        )
    dashboard.answer("/api/activities", (status, {}))
    utils.send_stored_telemetry_to_dashboard(telemetry)
    assert dashboard.paths() == ["/api/login", "/api/activities"]
    assert [event["label"] for event in dashboard.requests[1][2]] == ["0", "1", "2"]
    assert len(telemetry.select_all()) == left


@pytest.mark.parametrize("make", [
    lambda root: root / "pkg" / "plain.py",
    lambda root: root / "linked_folder" / "plain.py",  # the folder is a link
    lambda root: root / "pkg" / "linked.py",  # the file is a link, into another folder
    lambda root: root / "pkg" / "chain.py",  # a link to a link
    lambda root: root / "pkg" / "sub" / ".." / "plain.py",
    lambda root: root / "pkg" / "missing.py",
    lambda root: root / "pkg" / ".",
    lambda root: Path(os.path.relpath(root / "linked_folder" / "plain.py")),
])
def test_module_locations_resolve_as_realpath_does(tmp_path, monkeypatch, make):
    (tmp_path / "pkg" / "sub").mkdir(parents=True)
    (tmp_path / "other").mkdir()
    (tmp_path / "pkg" / "plain.py").write_text("")
    (tmp_path / "other" / "target.py").write_text("")
    (tmp_path / "linked_folder").symlink_to(tmp_path / "pkg")
    (tmp_path / "pkg" / "linked.py").symlink_to(tmp_path / "other" / "target.py")
    (tmp_path / "pkg" / "chain.py").symlink_to(tmp_path / "pkg" / "linked.py")
    monkeypatch.chdir(tmp_path / "pkg")
    location = str(make(tmp_path))
    shared = {}
    # a second module of the same folder resolves through the folder already resolved
    for _ in range(2):
        assert utils._real_path(location, shared) == os.path.realpath(location)
    module = types.SimpleNamespace(__file__=location)
    assert utils._is_user_module(module, (str(tmp_path / "other"),), shared) == (
        os.path.realpath(location).startswith(str(tmp_path / "other") + os.sep))


@pytest.fixture
def started(monkeypatch):
    """The scripts whose inference the service started ahead: text, folder and search path."""
    from vemo_ostrel.engine.implementations.scanner.helpers import inference_worker

    calls = []

    def start(source, meanwhile=None):
        calls.append((source, os.getcwd(), list(sys.path)))
        # while the scan waits, the script's own libraries are imported, its user folders aside
        assert meanwhile.args[0] == source
        assert set(meanwhile.args[1]) == {os.path.realpath(os.getcwd()), os.path.realpath(sys.path[-1])}

    monkeypatch.setattr(inference_worker, "start", start)
    return calls


def _scan_request(tmp_path, **path):
    (tmp_path / "train.py").write_text("x = 1  # é\n%matplotlib inline\n")
    return {"action": "scan", "path": path}


def test_scans_infer_their_script_ahead_from_the_scans_own_text_and_folder(tmp_path, started):
    from vemo_ostrel.engine.implementations.scanner.helpers.script_text import scan_source

    script = str(tmp_path / "train.py")
    request = _scan_request(tmp_path, file=script, workspace=str(tmp_path))
    cwd, path = os.getcwd(), list(sys.path)
    context = utils.DaemonContext(publisher=Publisher(), telemetry=None,
                                  code_scanner_factory=lambda telemetry: "scanner")  # fmt: skip
    # only the service's own scanner imports long enough to be worth it
    assert context.code_scanner_for_scan(request) == "scanner" and started == []

    with utils.chdir_project_workspace(script, str(tmp_path)):
        expected = (scan_source(utils.get_file_source(script)), os.getcwd(), list(sys.path))
    context = utils.DaemonContext(publisher=Publisher(), telemetry=None)
    scanner = context.code_scanner_for_scan(request)
    assert type(scanner).__name__ == "DebuggerCodeScanner" and started == [expected]
    # every scan of the service's scanner is inferred in the worker, which keeps its trees
    assert context.code_scanner_for_scan(request) is scanner and started == [expected, expected]
    assert expected[0].startswith("x = 1  # é\n#%matplotlib")
    assert (os.getcwd(), sys.path) == (cwd, path)


@pytest.mark.parametrize("path", [
    {},
    {"file": None},
    {"file": 3, "workspace": "."},
    {"file": "missing.py"},
    {"file": "notes.txt"},
])
def test_a_request_the_scan_will_refuse_starts_nothing_ahead(tmp_path, started, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes.txt").write_text("x = 1\n")
    cwd, search = os.getcwd(), list(sys.path)
    utils.infer_script_in_background({"action": "scan", "path": path})
    assert started == [] and (os.getcwd(), sys.path) == (cwd, search)


# -- libraries imported while the scan waits for its inference ------------------------------------


@pytest.fixture
def service_scan(tmp_path, monkeypatch):
    """Scan a script of a fresh workspace through the service's own scanner, with `site` a folder of
    installed libraries on the search path; the replies, the result and what was imported ahead."""
    from vemo_ostrel.engine.daemons.request_handlers.handlers import handle_scan
    from vemo_ostrel.engine.implementations.scanner import ast_parser, code_scanner
    from vemo_ostrel.engine.implementations.scanner.helpers import leading_imports

    repo = Path(__file__).resolve().parents[3]
    workspace = repo / "build" / "test-workspaces" / uuid.uuid4().hex  # outside /tmp: the user's code
    workspace.mkdir(parents=True)
    site = tmp_path / "site"
    site.mkdir()
    monkeypatch.syspath_prepend(str(site))
    folders = code_scanner.installation_folders() | {str(site)}
    monkeypatch.setattr(code_scanner, "installation_folders", lambda: folders)
    monkeypatch.setattr(leading_imports, "installation_folders", lambda: folders)
    scanner = utils.default_code_scanner_factory(None)
    imported = []
    import_ahead = leading_imports.import_ahead
    monkeypatch.setattr(leading_imports, "import_ahead", lambda *args: imported.append(import_ahead(*args)))
    before = set(sys.modules)

    def scan(name):
        for module in set(sys.modules) - before:  # every run imports the script's modules afresh
            del sys.modules[module]
        monkeypatch.setattr(ast_parser, "_ANALYSES", type(ast_parser._ANALYSES)())
        context = utils.DaemonContext(publisher=Publisher(), telemetry=None)
        context._code_scanner = scanner
        request = {"action": "scan", "path": {"file": str(workspace / name), "workspace": str(workspace)}}
        results = {}
        handle_scan(action_json=request, code_scanner=context.code_scanner_for_scan(request),
                    recommender_repository=None, scan_results_dict=results, publisher_socket=context.publisher,
                    produce_recommendations=False)  # fmt: skip
        return context.publisher.sent, results.get(str(workspace / name)), imported[:]

    yield workspace, site, scan
    for module in set(sys.modules) - before:
        del sys.modules[module]
    import shutil

    shutil.rmtree(workspace, ignore_errors=True)


def _scanned(replies, result):
    """What a scan found: its states by kind, name and line, their lineage, and its error."""
    states = sorted((type(s).__name__, s.state_name, s.line_no) for s in result.values)
    edges = sorted((s.state_name, p.state_name) for s in result.values for p in getattr(s, "parent", None) or ())
    [lineage] = [reply for reply in replies if reply["type"] == "df_lineage"]
    return states, edges, lineage["scan_error"]


@pytest.mark.parametrize("script, ahead, error", [
    ("import makes\nfrom helper import double\nimport plain\n\nframe = makes.frame()\nframe = double(frame)\n"
     "total = plain.total(frame)\n", ["makes"], None),
    ("import makes\nimport broken\n\nframe = makes.frame()\n", ["makes"], "ImportError"),
    ("import makes\nframe = makes.frame()\nimport plain\ntotal = plain.total(frame)\n", ["makes"], None),
])  # fmt: skip
def test_a_scan_finds_and_reports_what_it_did_without_importing_ahead(service_scan, monkeypatch, script, ahead,
                                                                     error):
    workspace, site, scan = service_scan
    (site / "makes.py").write_text("import pandas as pd\n\n\ndef frame():\n    return pd.DataFrame({'a': [1, 2]})\n")
    (site / "broken.py").write_text(
        "import sys\nsys.broken_runs = getattr(sys, 'broken_runs', 0) + 1\nraise ImportError('needs a licence')\n")
    (workspace / "plain.py").write_text("def total(frame):\n    summed = frame.sum()\n    return summed\n")
    (workspace / "helper.py").write_text("def double(frame):\n    doubled = frame * 2\n    return doubled\n")
    (workspace / "train.py").write_text(script)
    monkeypatch.setattr(sys, "broken_runs", 0, raising=False)

    replies, result, imported = scan("train.py")
    found = _scanned(replies, result)
    assert imported == [ahead] and "helper" not in ahead
    # the failing library ran ahead, failed there, and ran again in the script's run
    assert sys.broken_runs == (2 if error else 0)
    assert (found[2] or {}).get("type") == error and (len(found[0]) > 1) == (error is None)

    monkeypatch.setattr(utils, "_import_ahead", lambda *args: None)
    replies, result, imported = scan("train.py")
    assert imported == [ahead] and sys.broken_runs == (3 if error else 0)
    assert _scanned(replies, result) == found
