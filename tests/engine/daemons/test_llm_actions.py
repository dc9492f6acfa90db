"""The service's LLM actions in-process: code fix, code assessment, LLM settings and support text,
with agents on scripted pydantic-ai models and the per-user .env under a temporary folder."""

import asyncio
import json
import os
import re
import stat
import textwrap

import pytest
from llm_support import KEYS, PROVIDERS, Publisher
from pydantic_ai import models
from pydantic_ai.messages import ModelResponse, ToolCallPart
from pydantic_ai.models.function import FunctionModel
from pydantic_ai.models.test import TestModel

from vemo_ostrel.agent.code_fix_base_agent import AbstractCodeFixAgent
from vemo_ostrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
)
from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
from vemo_ostrel.agent.providers.providers import CodeAssessmentProvider
from vemo_ostrel.engine.daemons import utils
from vemo_ostrel.engine.daemons.full import daemon
from vemo_ostrel.engine.daemons.request_handlers import handlers

models.ALLOW_MODEL_REQUESTS = False


SCRIPT = textwrap.dedent('''\
    import pandas as pd

    df = pd.DataFrame({"age": [20.0, None, 40.0, 30.0], "city": ["Oslo", "Oslo", "Rome", "Oslo"]})
    if True:
        wide = df.assign(
            age2=df["age"] * 2)
    summary = wide.describe()
''')

REPORT = {"summary": "s", "immediate_fixes": "i", "lineage_review": "l", "code_quality_and_maintain": "c",
          "model_and_analysis": "m", "efficiency": "e"}


pytestmark = pytest.mark.usefixtures("llm_state")


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    """(scan result, absolute path of the scanned script)."""
    from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    path = tmp_path_factory.mktemp("script") / "pipeline.py"
    path.write_text(SCRIPT)
    result = DebuggerCodeScanner().scan_code(SCRIPT)
    assert result.scan_errors is None
    return result, str(path)


def state_named(scan_result, name):
    return next(s for s in scan_result.values if name in s.names)


class Context:
    def __init__(self, object_id):
        self.dataset = type("Dataset", (), {"object_id": object_id})()


class FailedResult:
    def __init__(self, label):
        self.label = label

    def get_test_results_summary(self, terminal_features_set):
        return {"label": self.label, "features": sorted(terminal_features_set)}


class RcaResults:
    def __init__(self, *triples):
        self.triples = list(triples)

    def get_terminal_node_context(self):
        return self.triples

    def get_rca_data_lineage_subgraph(self, lineage_format):
        assert lineage_format == "json"
        return json.dumps({"objects": [], "edges": []})


def fixer(*answers):
    """A code-fix model answering with `answer(code)` per snippet sent, ids read from the snippets."""
    seen = []

    def respond(messages, info):
        instructions = messages[-1].instructions or messages[0].instructions
        snippets = instructions[instructions.index("<code_snippets>"):]
        ids = [int(i) for i in re.findall(r"<dataset_id>(\d+)</dataset_id>", snippets)]
        codes = re.findall(r"<code>(.*?)</code>", snippets, re.S)
        seen.append(ids)
        fixes = [{"object_id": i, "code_fix": answer(code), "code_fix_description": f"fix {n}"}
                 for n, (i, code) in enumerate(zip(ids, codes)) for answer in answers]
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": fixes})])

    model = FunctionModel(respond, model_name="fixer")

    class Agent(AbstractCodeFixAgent):
        def get_model(self, api_key, model_name, settings):
            return model

        def get_default_model_name(self):
            return "fixer"

    return Agent(api_key="fake-key"), seen


def run_zar(monkeypatch, scanned, rca, store=None, test_id=7):
    scan_result, path = scanned
    monkeypatch.setattr(handlers, "run_rca", lambda **kwargs: rca)
    monkeypatch.setattr(handlers, "format_rca_results", lambda results: ({"result": {"N0": {}}}, "why"))
    publisher = Publisher()
    store = {path: scan_result} if store is None else store
    request = {"action": "run_zar", "test_id": test_id, "path": path, "test_config": {}, "rca_config": {}}
    asyncio.run(handlers.handle_run_zar(action_json=request, scan_results_dict=store, publisher_socket=publisher))
    return publisher


def test_run_zar_publishes_root_cause_then_first_fix_over_the_statement(monkeypatch, scanned, capsys):
    scan_result, path = scanned
    wide, summary = state_named(scan_result, "wide"), state_named(scan_result, "summary")
    agent, seen = fixer(lambda code: code.replace("* 2", "* 3"), lambda code: code)
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", agent)
    monkeypatch.setenv("VEMO_LLM_ENABLED", "1")
    first_line = SCRIPT.splitlines().index("    wide = df.assign(") + 1
    # a state may carry another line than its statement's first (the line the tracer stopped at):
    # the region still starts where the statement does, or the editor would replace the wrong text
    monkeypatch.setattr(wide, "line_no", first_line + 1)
    # two nodes on one dataset: one region, the later summary
    rca = RcaResults((Context(wide.object_id), FailedResult("first"), {"age"}),
                     (Context(wide.object_id), FailedResult("later"), {"age2"}),
                     (Context(123456789), FailedResult("missing"), {"x"}))
    publisher = run_zar(monkeypatch, scanned, rca)
    assert publisher.types() == ["rca_result", "zar_result"]
    rca_reply, zar_reply = publisher.sent
    assert list(rca_reply["result"]) == ["result", "state", "test_id", "interpretation", "rca_subgraph"]
    assert rca_reply["result"]["test_id"] == 7 and rca_reply["filename"] == path
    assert seen == [[wide.object_id]]
    result = zar_reply["result"]
    # the statement starts on the line of `wide = df.assign(`, inside the if block, and spans two lines
    assert (result["originalLine"], result["originalStartLine"], result["originalStartColumn"],
            result["originalEndLine"]) == (first_line, first_line, 4, first_line + 1)
    assert result["originalEndColumn"] == len('        age2=df["age"] * 2)') + 1
    assert result["result"] == result["original"].replace("* 2", "* 3") and result["description"] == "fix 0"
    assert result["test_id"] == 7 and isinstance(result["inputTokens"], int)
    assert summary.object_id != wide.object_id
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["RCA started on failed test : 7", "RCA finished on failed test : 7",
                     "RCA published on failed test : 7", "Preparing prompt", "Making query to Pydantic Agent",
                     "Response from agent received"]


@pytest.mark.parametrize("case, store_of, enabled, reply", [
    ("never scanned", lambda scan, path: {}, "1", "failure"),
    ("null scan entry", lambda scan, path: {path: None}, "1", "Scan results not found for file"),
    ("LLM off", lambda scan, path: {path: scan}, "0", "LLM agent not available"),
])
def test_run_zar_failures_publish_one_zar_failure(monkeypatch, scanned, capsys, case, store_of, enabled, reply):
    scan_result, path = scanned
    monkeypatch.setenv("VEMO_LLM_ENABLED", enabled)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    publisher = run_zar(monkeypatch, scanned, RcaResults(), store=store_of(scan_result, path))
    [failure] = publisher.sent
    assert failure["type"] == "zar_failure" and failure["result"]["state"] == "error"
    assert failure["result"]["test_id"] == 7
    if reply == "LLM agent not available":
        assert failure == {"type": "zar_failure", "result": {"state": "error", "result": reply, "test_id": 7,
                                                             "filename": path}}
    elif reply != "failure":
        assert failure["result"]["result"] == reply and failure["filename"] == path
    assert "ZAR Exception on : 7" in capsys.readouterr().out.splitlines()


def test_run_zar_with_no_fix_keeps_the_root_cause_and_fails(monkeypatch, scanned):
    scan_result, _ = scanned
    agent, _seen = fixer()
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", agent)
    monkeypatch.setenv("VEMO_LLM_ENABLED", "1")
    publisher = run_zar(monkeypatch, scanned, RcaResults())
    assert publisher.types() == ["rca_result", "zar_failure"]


def assess(scan_store, path):
    publisher = Publisher()
    asyncio.run(handlers.handle_code_assessment(
        action_json={"action": "run_assessment_agent", "path": path}, scan_results_dict=scan_store,
        publisher_socket=publisher))
    return publisher.sent


def test_assessment_is_awaited_inside_the_running_loop(monkeypatch, scanned):
    scan_result, path = scanned
    agent = AbstractBaseCodeLoopingAgent(model=TestModel(custom_output_args=REPORT), custom_system_prompt="")
    monkeypatch.setattr(CodeAssessmentProvider, "_instance", agent)
    monkeypatch.setenv("VEMO_LLM_ENABLED", "1")
    [reply] = assess({path: scan_result}, path)
    assert reply["type"] == "assessment_result" and reply["filename"] == path
    assert reply["result"]["state"] == "completed" and reply["result"]["test_id"] == path
    assert reply["result"]["result"] == [{"title": title, "body": body} for title, body in REPORT.items()]


@pytest.mark.parametrize("store, enabled, last_line", [
    ({}, "1", "KeyError"),
    (None, "1", "Scan results not found for file"),
    ({}, "0", None),
])
def test_assessment_failures(monkeypatch, scanned, capsys, store, enabled, last_line):
    _, path = scanned
    agent = AbstractBaseCodeLoopingAgent(model=TestModel(custom_output_args=REPORT), custom_system_prompt="")
    monkeypatch.setattr(CodeAssessmentProvider, "_instance", agent)
    monkeypatch.setenv("VEMO_LLM_ENABLED", enabled)
    [reply] = assess({path: None} if store is None else store, path)
    assert reply["type"] == "assessment_error" and reply["filename"] == path
    if last_line is None:
        assert reply["result"] == {"state": "error", "result": "LLM agent not available"}
        assert capsys.readouterr().out == "Assessment exception on : " + path + "\n"
    else:
        assert last_line in reply["result"]["result"][-1]


def env_lines(path):
    return [line for line in open(path).read().splitlines() if line]


@pytest.mark.parametrize("provider, enabled, written", [
    ("openai", True, "OPENAI_API_KEY"),
    ("google", 1, "GOOGLE_API_KEY"),
    ("anthropic", False, "ANTHROPIC_API_KEY"),
    ("OpenAI", "yes", None),
    ("agent", True, None),
    ("", [], None),
])
def test_update_llm_config_keeps_one_key_and_resets_every_provider(monkeypatch, capsys, provider, enabled, written):
    path = utils.get_or_create_dotenv()
    with open(path, "w") as handle:
        handle.write("OTHER='kept'\nGOOGLE_API_KEY='old'\nAGENT_API_KEY='old'")
    monkeypatch.setenv("ANTHROPIC_API_KEY", "only-in-env")
    for provider_class in PROVIDERS:
        monkeypatch.setattr(provider_class, "_instance", object())
    handlers.handle_update_llm_config({"enableLLMIntegration": enabled, "apiKey": "sk-new-1234", "provider": provider})
    switch = "1" if enabled else "0"
    expected = {"OTHER": "kept", "VEMO_LLM_ENABLED": switch}
    if written:
        expected[written] = "sk-new-1234"
    import dotenv

    assert dotenv.dotenv_values(path) == expected
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert {name: os.environ.get(name) for name in KEYS} == {name: expected.get(name) for name in KEYS}
    assert os.environ["OTHER"] == "kept"
    assert [provider_class._instance for provider_class in PROVIDERS] == [None] * 4
    assert capsys.readouterr().out.splitlines()[-1] == "LLM Key saved in: " + str(path)
    monkeypatch.delenv("OTHER")


@pytest.mark.parametrize("key", ["sk-1\nVEMO_LLM_ENABLED=1", "sk-1\r", "sk\x00"])
def test_update_llm_config_refuses_a_key_that_would_add_lines(key):
    path = utils.get_or_create_dotenv()
    with open(path, "w") as handle:
        handle.write("OPENAI_API_KEY='before'\n")
    with pytest.raises(ValueError):
        handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": key, "provider": "openai"})
    assert env_lines(path) == ["OPENAI_API_KEY='before'"]


def test_llm_status_masks_the_key_after_an_update(monkeypatch):
    handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": "sk-secret-9876", "provider": "openai"})
    publisher = Publisher()
    asyncio.run(daemon.handle_message({"action": "get_llm_status"}, types_context(publisher)))
    assert publisher.sent == [{"type": "llm_enabled", "llm_enabled": True, "llm_provider": "openai",
                               "llm_key": "*" * 10 + "9876"}]


def types_context(publisher):
    return utils.DaemonContext(publisher=publisher, telemetry=None)


@pytest.mark.parametrize("jupyter, vemo, ending", [
    (None, "1.2.3", "User ID: uid\n"),
    ("4.0.1", None, "Jupyter Version: 4.0.1"),
])
def test_support_text_lines(monkeypatch, jupyter, vemo, ending):
    import vemo_ostrel.engine.telemetry as telemetry

    versions = {"jupyterlab": jupyter, "vemo_ostrel": vemo}
    monkeypatch.setattr(handlers, "_distribution_version", versions.get)
    monkeypatch.setattr(telemetry, "get_anonymous_user_id", lambda: "uid")
    publisher = Publisher()
    handlers.handle_support_info(publisher_socket=publisher)
    [reply] = publisher.sent
    assert list(reply) == ["type", "supportText"] and reply["type"] == "getSupportInfo"
    text = reply["supportText"]
    assert text.endswith(ending)
    heads = [line.split(": ")[0] for line in text.splitlines()]
    assert heads[:7] == ["Platform", "Python Executable", "Python Version", "Current Env", "In VEnv?",
                         "Vemo Version", "User ID"]
    assert ("Vemo Version: " + (vemo or "vemo_ostrel not found")) in text.splitlines()
