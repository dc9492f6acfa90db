"""Request handlers and the dispatcher in-process, with a recording publisher and stand-in components."""

import asyncio
import json
import os
import types

import pytest
from cryptography.fernet import Fernet

from vemo_ostrel.engine.daemons import utils
from vemo_ostrel.engine.daemons.full import daemon
from vemo_ostrel.engine.daemons.request_handlers import handlers


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(json.loads(json.dumps(obj, allow_nan=False)))

    def types(self):
        return [reply["type"] for reply in self.sent]


class Result:
    def __init__(self, states=2, error=None, lineage=None):
        self.values = list(range(states))
        self.scan_errors = error
        self._lineage = lineage

    def create_full_lineage_graph(self, graph_format):
        if isinstance(self._lineage, Exception):
            raise self._lineage
        return json.dumps({"objects": [], "edges": []})


class Scanner:
    def __init__(self, result):
        self.result = result

    def scan_code(self, code_str, scan_globals=None, scan_locals=None):
        return self.result


@pytest.fixture
def reports(monkeypatch):
    sent = []
    monkeypatch.setattr(handlers, "log_error_to_dashboard", lambda *args: sent.append(args))
    return sent


def _scan(file, result=None, recommend=None, store=None, publisher=None, workspace=None, telemetry="telemetry"):
    publisher = publisher or Publisher()
    store = {} if store is None else store
    handlers.handle_scan(
        action_json={"action": "scan", "path": {"file": file, "workspace": workspace}},
        code_scanner=Scanner(result or Result()), recommender_repository=recommend, scan_results_dict=store,
        publisher_socket=publisher, telemetry=telemetry,
    )  # fmt: skip
    return publisher, store


def test_scan_publishes_lineage_then_ranked_recommendations(tmp_path, monkeypatch, capsys, reports):
    script = tmp_path / "s.py"
    script.write_text("x = 1\n")
    records = [{"rank": 1, "test_id": "a"}, {"rank": 1, "test_id": "b"}]
    monkeypatch.setattr(handlers, "generate_recommendations", lambda repo, result: records)
    error = {"type": "KeyError", "message": "m", "filename": "<string>", "line_number": 3, "traceback": "t"}
    publisher, store = _scan(str(script), Result(error=error), workspace=str(tmp_path))
    assert publisher.types() == ["df_lineage", "recommendations"]
    assert publisher.sent[0]["scan_error"]["filename"] == str(script) and store[str(script)].scan_errors is error
    assert publisher.sent[1] == {"type": "recommendations", "msg": f"Scanned {script}", "result": records, "filename": str(script)}
    out = capsys.readouterr().out.splitlines()
    assert out == [f"Workspace: {tmp_path}", f"Scanning Python File: {script}", "Completed scan.", "Scan produced 2 objects.",
                   "Getting recommendations from scan...", "Scan produced 2 recommendations."]
    assert reports == []


def test_a_relative_file_is_found_in_its_workspace_wherever_the_service_started(tmp_path, monkeypatch, reports):
    workspace, elsewhere = tmp_path / "project", tmp_path / "started_here"
    (workspace / "src").mkdir(parents=True)
    elsewhere.mkdir()
    (workspace / "src" / "tiny.py").write_text("x = 1\n")
    monkeypatch.chdir(elsewhere)
    seen = []

    class Reading(Scanner):
        def scan_code(self, code_str, scan_globals=None, scan_locals=None):
            seen.append((code_str, scan_globals["__file__"], os.getcwd()))
            return self.result

    publisher, store = Publisher(), {}
    handlers.handle_scan(
        action_json={"action": "scan", "path": {"file": "src/tiny.py", "workspace": str(workspace)}},
        code_scanner=Reading(Result()), recommender_repository=None, scan_results_dict=store,
        publisher_socket=publisher, produce_recommendations=False,
    )  # fmt: skip
    # the reply, the stored result's key and __file__ keep the name as sent
    assert publisher.types() == ["df_lineage"] and publisher.sent[0]["filename"] == "src/tiny.py"
    assert list(store) == ["src/tiny.py"]
    assert seen == [("x = 1\n", "src/tiny.py", str(workspace))] and os.getcwd() == str(elsewhere)


def test_scan_stage_failures(tmp_path, monkeypatch, capsys, reports):
    earlier = object()
    store = {"gone.ipynb": earlier}
    publisher, _ = _scan("gone.ipynb", store=store, workspace=str(tmp_path))
    failure = publisher.sent[0]
    assert failure["type"] == "scan_failure" and failure["filename"] == "gone.ipynb" and failure["traceback"]
    assert store["gone.ipynb"] is earlier and reports[0][2:] == ("scan", "")
    assert capsys.readouterr().out.splitlines()[-2:] == ["Scan Exception: gone.ipynb", "Exception: " + failure["result"]]
    for path in ("not an object", {"file": 5}, {"workspace": "x"}):
        publisher = Publisher()
        handlers.handle_scan(action_json={"path": path}, code_scanner=None, recommender_repository=None,
                             scan_results_dict={}, publisher_socket=publisher)  # fmt: skip
        assert publisher.sent == [{"type": "scan_failure", "result": "No file provided", "filename": None}]
    assert capsys.readouterr().out == ""
    script = tmp_path / "s.py"
    script.write_text("")
    publisher, _ = _scan(str(script), Result(lineage=ValueError("graph")))
    assert publisher.sent[-1] == {"type": "lineage_failure", "result": "graph", "filename": str(script)}
    monkeypatch.setattr(handlers, "generate_recommendations", lambda *a: 1 / 0)
    publisher, _ = _scan(str(script))
    assert publisher.types() == ["df_lineage", "recommendation_failure"]
    assert [report[2:] for report in reports[1:]] == [("scan", "lineage"), ("scan", "recommendation")]
    with pytest.raises(TypeError):
        handlers.handle_scan({}, None, None, {}, Publisher())


def _context(publisher, scanner=None):
    return utils.DaemonContext(publisher=publisher, telemetry=None, code_scanner_factory=lambda t: scanner)


@pytest.mark.parametrize(
    "request_",
    [
        {"cellId": "c", "code": "", "filename": "n.ipynb"},
        {"code": "x = 1", "filename": "n.ipynb"},
        {"cellId": "c", "code": "x = 1"},
        {"cellId": 0, "code": "x = 1", "filename": "n.ipynb"},
        {"cellId": "c", "code": ["x = 1"], "filename": "n.ipynb"},
    ],
)
def test_scan_cell_bad_requests(request_):
    publisher = Publisher()
    handlers.handle_scan_cell(request_, _context(publisher))
    assert publisher.sent == [{"type": "scan_cell_failure", "result": "Bad request"}]


class ExecScanner:
    """Runs the code as the tracer does: the globals serve as locals when none are given."""

    def scan_code(self, code_str, scan_globals=None, scan_locals=None):
        exec(code_str, scan_globals, scan_locals)
        return Result(states=0)


def test_scan_cell_runs_in_the_kernels_one_namespace(tmp_path, monkeypatch, capsys):
    publisher = Publisher()
    request = {"cellId": "cell-1", "code": "y = 2\ndef f():\n    return y\nz = f()\n", "filename": str(tmp_path / "n.ipynb")}
    handlers.handle_scan_cell(request, _context(publisher, ExecScanner()))
    assert publisher.sent[0]["type"] == "scan_failure" and publisher.sent[0]["result"] == "Ipython not found"
    shell = types.SimpleNamespace(user_ns={"earlier": 1})
    monkeypatch.setattr(handlers, "get_ipython", lambda: shell)
    handlers.handle_scan_cell(request, _context(publisher, ExecScanner()))
    assert publisher.sent[1] == {"type": "df_lineage_cell", "result": json.dumps({"objects": [], "edges": []}),
                                 "filename": "cell-1", "scan_error": None}
    assert shell.user_ns["z"] == 2


def test_llm_actions_with_the_llm_off_answer_with_their_failure_reply(monkeypatch, tmp_path):
    monkeypatch.setenv("VEMO_LLM_ENABLED", "0")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    for name in ("OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    publisher = Publisher()
    request = {"test_id": "t1", "path": "a.py"}
    asyncio.run(handlers.handle_run_zar(request, {"a.py": object()}, publisher))
    asyncio.run(handlers.handle_code_assessment(request, {}, publisher))
    asyncio.run(daemon.handle_run_llm_chat({"filename": "a.py"}, {}, publisher))
    assert publisher.types() == ["zar_failure", "assessment_error", "llm_chat_response"]
    assert publisher.sent[0]["result"]["filename"] == "a.py"
    assert [publisher.sent[0]["result"]["result"], publisher.sent[1]["result"]["result"]] == [
        "LLM agent not available"] * 2
    assert publisher.sent[2]["message"] == "Failed to start LLM agent: did you set an API key in the settings?"
    assert handlers.__all__ == [
        "handle_authenticate", "handle_code_assessment", "handle_get_authentication_status", "handle_logout",
        "handle_run_zar", "handle_run_rca", "handle_run_test", "handle_scan", "handle_scan_cell",
        "handle_support_info", "handle_update_llm_config",
    ]  # fmt: skip


@pytest.fixture
def auth(tmp_path, monkeypatch):
    import vemo_ostrel.authenticate as auth

    monkeypatch.setattr(auth, "STORE", str(tmp_path / "session"))
    monkeypatch.setattr(handlers, "authenticate", lambda: auth.get_current_user())
    auth.get_current_user.cache_clear()
    yield auth
    auth.get_current_user.cache_clear()


RECORD = {"accessToken": "a", "uid": "u", "email": "e", "refreshToken": "r"}
REPLY = {"type": "authenticated", "user": {"access_token": "a", "uid": "u", "email": "e", "refresh_token": "r",
                                           "display_name": None, "provider_id": None}}


def test_sign_in_flow_through_the_polling_callback(auth):
    publisher = Publisher()
    context = _context(publisher)
    handlers.handle_authenticate(context)
    handlers.handle_authenticate(context)
    context.run_polling_callbacks()
    assert publisher.sent == [] and len(context._callbacks) == 2
    auth.AuthData.model_validate(RECORD).store()
    auth.get_current_user.cache_clear()
    context.run_polling_callbacks()
    context.run_polling_callbacks()
    assert publisher.sent == [REPLY, REPLY] and context._callbacks == []
    handlers.handle_authenticate(context)
    handlers.handle_get_authentication_status(publisher)
    handlers.handle_logout(publisher)
    handlers.handle_get_authentication_status(publisher)
    assert publisher.sent[2:] == [REPLY, REPLY, {"type": "authenticated", "user": None}, {"type": "authenticated", "user": None}]


def test_a_record_that_no_longer_decrypts_is_a_reply_not_a_crash(auth, monkeypatch):
    auth.AuthData.model_validate(RECORD).store()
    monkeypatch.setenv(auth.LOGIN_KEY_SETTING, Fernet.generate_key().decode())
    publisher = Publisher()
    context = _context(publisher)
    handlers.handle_get_authentication_status(publisher)
    handlers.handle_authenticate(context)
    assert [reply["user"] for reply in publisher.sent] == [None, None]
    assert all(reply["type"] == "authenticated" and reply["error"] for reply in publisher.sent)
    handlers.handle_logout(publisher)
    assert publisher.sent[-1] == {"type": "authenticated", "user": None} and not os.path.exists(auth.STORE)


def _dispatch(request, context):
    asyncio.run(daemon.handle_message(request, context))


@pytest.mark.parametrize(
    "request_, line",
    [
        ([1], '{"error": "JSON message expected to be a dictionary"}'),
        (3, '{"error": "JSON message expected to be a dictionary"}'),
        ({}, '{"error": "Expecting string action name in the message"}'),
        ({"action": None}, '{"error": "Expecting string action name in the message"}'),
        ({"action": "Ping"}, "Unknown action: Ping"),
        ({"action": "ping", "n": [1, None, True]}, "Received Ping: {'action': 'ping', 'n': [1, None, True]}"),
    ],
)
def test_dispatcher_lines(request_, line, capsys):
    publisher = Publisher()
    _dispatch(request_, _context(publisher))
    assert capsys.readouterr().out.splitlines()[-1] == line
    assert publisher.types() == (["pong"] if line.startswith("Received Ping") else [])


def test_dispatcher_turns_escaped_failures_into_the_actions_failure_reply(monkeypatch, capsys, engine_sqlite_store):
    publisher = Publisher()
    context = utils.DaemonContext(publisher=publisher, telemetry=None,
                                  code_scanner_factory=lambda t: 1 / 0)  # fmt: skip
    _dispatch({"action": "scan", "path": {"file": "a.py"}}, context)
    _dispatch({"action": "get_logs"}, context)
    _dispatch({"action": "get_logs", "query_args": {}}, context)
    monkeypatch.setattr(daemon, "handle_get_authentication_status", lambda publisher_socket: [][1])
    _dispatch({"action": "getAuthenticationState"}, context)
    assert publisher.types() == ["scan_failure", "test_logs", "test_logs", "authenticated"]
    assert publisher.sent[1]["result"] == [] and publisher.sent[1]["error"]
    assert publisher.sent[2] == {"type": "test_logs", "result": []}
    with pytest.raises(daemon.ExitProgram):
        _dispatch({"action": "exit"}, context)
    assert capsys.readouterr().out.splitlines()[-2:] == ["Received Message 'exit'", "BYE!"]


def test_every_request_handler_documents_its_action():
    from vemo_ostrel.engine.daemons.request_handlers import chat_handler

    actions = {
        "scan": handlers.handle_scan, "scan_cell": handlers.handle_scan_cell, "test": handlers.handle_run_test,
        "rca": handlers.handle_run_rca, "run_zar": handlers.handle_run_zar,
        "run_assessment_agent": handlers.handle_code_assessment, "update_LLM_config": handlers.handle_update_llm_config,
        "getSupportInfo": handlers.handle_support_info, "authenticate": handlers.handle_authenticate,
        "getAuthenticationState": handlers.handle_get_authentication_status, "logout": handlers.handle_logout,
        "llm_chat": chat_handler.handle_run_llm_chat,
    }  # fmt: skip
    undocumented = [action for action, handler in actions.items() if f'"{action}" action' not in (handler.__doc__ or "")]
    assert undocumented == []
