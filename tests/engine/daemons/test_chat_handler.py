"""The "llm_chat" action in-process: menus, exports, general chat with a scripted model and its
per-file history, the chat model's choice from the .env, the quality report and the failure reply."""

import asyncio
import os
import uuid

import pytest
from llm_support import Publisher
from pydantic_ai import models
from pydantic_ai.messages import ModelRequest, ModelResponse, TextPart, ToolCallPart, UserPromptPart
from pydantic_ai.models.function import FunctionModel
from pydantic_ai.models.test import TestModel

from vemo_ostrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
)
from vemo_ostrel.agent.providers.providers import CodeAssessmentProvider
from vemo_ostrel.engine.daemons import utils
from vemo_ostrel.engine.daemons.request_handlers import chat_handler

models.ALLOW_MODEL_REQUESTS = False

MENU = [{"id": "zar_plus", "text": "Test and fix my pipeline"}, {"id": "generate_documentation", "text": "Document my code"},
        {"id": "assess_quality", "text": "Assess my code"}, {"id": "general_chat", "text": "Something else..."}]
REPORT = {"summary": "s", "immediate_fixes": "## own heading", "lineage_review": "", "code_quality_and_maintain": "c",
          "model_and_analysis": "m", "efficiency": "e"}


@pytest.fixture(autouse=True)
def chat_state(llm_state, monkeypatch):
    """A fresh .env in a temporary user folder, no keys, no agents, a fresh chat model record and history."""
    monkeypatch.setattr(chat_handler, "_model_config", chat_handler.ModelConfig())
    monkeypatch.setattr(chat_handler, "history", type(chat_handler.history)(list))
    monkeypatch.chdir(llm_state)
    (llm_state / "pipe.py").write_text("x = 1\ny = x + 1\n")
    return llm_state


def with_key(name="OPENAI_API_KEY", value="sk-test-1234"):
    utils.write_dotenv_setting(name, value)


def chat(request, scans=None):
    publisher = Publisher()
    asyncio.run(chat_handler.handle_run_llm_chat(request, scans or {}, publisher))
    return publisher.sent


def test_no_file_answers_before_the_model_is_asked(monkeypatch):
    monkeypatch.setattr(chat_handler.ModelConfig, "get_model_name", lambda self: pytest.fail("model asked"))
    [reply] = chat({"action": "llm_chat", "message": "hi", "option": "assess_quality"})
    assert list(reply) == ["id", "type", "filename", "message"]
    assert uuid.UUID(reply["id"]).version == 4 and reply["filename"] == "???"
    assert reply["message"] == "No file selected. Open a file first to get recommendations."


@pytest.mark.parametrize("request_keys, expected", [
    ({"message": "hi"}, [{"message": "Failed to start LLM agent: did you set an API key in the settings?"}]),
])
def test_no_key_answers_with_its_text(request_keys, expected):
    replies = chat({"filename": "pipe.py", **request_keys})
    assert [{k: v for k, v in reply.items() if k not in ("id", "type", "filename")} for reply in replies] == expected


@pytest.mark.parametrize("request_keys, expected", [
    ({"option": "assess_quality"},
     [{"message": "Welcome to the Vemo Ostrel Base Chat!\n\nWhat would you like to do?", "options": MENU}]),
    ({"message": "m", "option": "generate_documentation"},
     [{"message": "## Generate Documentation\n\nWhat are you interested in?", "options": [
         {"id": "generate_documentation:technical", "text": "Generate technical documentation for this code"},
         {"id": "generate_documentation:business", "text": "Generate business documentation for this code"}]}]),
    ({"message": "m", "option": "assess_quality"},
     [{"message": "Scan file first!", "export": True, "exportName": "code-quality.md"},
      {"message": "What would you like to do?", "options": MENU}]),
    ({"message": "m", "option": "generate_documentation:business"},
     [{"message": "Failed to init documentation agent", "export": True, "exportName": "business-documentation.md"},
      {"message": "What would you like to do?", "options": MENU}]),
])
def test_menus_and_exports(request_keys, expected):
    with_key()
    replies = chat({"filename": "pipe.py", **request_keys})
    assert len({reply["id"] for reply in replies}) == 1
    assert all(reply["type"] == "llm_chat_response" and reply["filename"] == "pipe.py" for reply in replies)
    assert [{k: v for k, v in reply.items() if k not in ("id", "type", "filename")} for reply in replies] == expected


@pytest.mark.parametrize("file_lines, environment, expected", [
    (["AGENT_API_KEY='a'"], {}, "google-gla:gemini-2.5-pro"),
    (["OPENAI_API_KEY='o'", "ANTHROPIC_API_KEY='a'"], {}, "openai:gpt-4"),
    ([], {"ANTHROPIC_API_KEY": "from-env"}, "anthropic:claude-sonnet-4-5"),
    # an empty key is no key: it would only fail at the provider
    (["OPENAI_API_KEY="], {}, None),
    (["OPENAI_API_KEY=", "ANTHROPIC_API_KEY='a'"], {}, "anthropic:claude-sonnet-4-5"),
    ([], {}, None),
])
def test_chat_model_follows_the_configured_keys(monkeypatch, file_lines, environment, expected):
    path = utils.get_or_create_dotenv()
    with open(path, "w") as handle:
        handle.write("\n".join(file_lines))
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    config = chat_handler.ModelConfig()
    assert config.get_model_name() == expected
    model = config.get_model()
    assert (model is None) == (expected is None)
    if model is not None:
        # built with the configured key, not from the library's own look-up of the environment
        assert model.model_name == expected.split(":", 1)[1]


def test_chat_model_reloads_only_when_the_file_is_newer():
    path = utils.get_or_create_dotenv()
    with_key("ANTHROPIC_API_KEY", "a")
    config = chat_handler.ModelConfig()
    assert config.get_model_name() == "anthropic:claude-sonnet-4-5"
    stamp = os.path.getmtime(path)
    with open(path, "a") as handle:
        handle.write("\nOPENAI_API_KEY='o'\n")
    os.utime(path, (stamp, stamp))
    assert config.get_model_name() == "anthropic:claude-sonnet-4-5"
    os.utime(path, (stamp + 5, stamp + 5))
    assert config.get_model_name() == "openai:gpt-4"


class Chatter:
    """A scripted chat model: calls the tools it is told to, then answers; keeps what it was sent."""

    def __init__(self, tools=(), answer=None):
        self.tools = list(tools)
        self.answer = answer or {"message": "done"}
        self.seen = []

    def __call__(self, messages, info):
        self.seen.append(list(messages))
        if self.tools:
            return ModelResponse(parts=[ToolCallPart(self.tools.pop(0), {})])
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, self.answer)])


def use_model(monkeypatch, model):
    with_key()
    monkeypatch.setattr(chat_handler.ModelConfig, "get_model", lambda self: FunctionModel(model if callable(model) and hasattr(model, "__name__") else model.__call__))


def user_prompts(messages):
    return [part.content for message in messages if isinstance(message, ModelRequest)
            for part in message.parts if isinstance(part, UserPromptPart)]


def test_general_chat_keeps_one_history_per_file(monkeypatch):
    model = Chatter()
    use_model(monkeypatch, model)
    first = chat({"filename": "pipe.py", "message": "one", "option": "general_chat"})
    chat({"filename": "pipe.py", "message": "two", "option": ""})
    chat({"filename": "other.py", "message": "three", "option": "anything else"})
    assert [{k: v for k, v in reply.items() if k != "id"} for reply in first] == [
        {"type": "llm_chat_response", "filename": "pipe.py", "message": "done", "suggested_changes": None,
         "options": None}]
    assert [user_prompts(messages) for messages in model.seen] == [["one"], ["one", "two"], ["three"]]
    assert user_prompts(chat_handler.history["pipe.py"]) == ["one", "two"]


def test_general_chat_history_is_cut_at_whole_turns():
    turns = []
    for n in range(30):
        turns += [ModelRequest(parts=[UserPromptPart(f"q{n}")]), ModelResponse(parts=[ToolCallPart("get_source_code", {})]),
                  ModelResponse(parts=[TextPart(f"a{n}")])]
    kept = chat_handler.trimmed(turns, turns=5)
    assert user_prompts(kept) == [f"q{n}" for n in range(25, 30)] and len(kept) == 15
    assert chat_handler.trimmed(turns[:9], turns=5) == turns[:9]


def test_general_chat_reads_the_source_through_its_tool(monkeypatch):
    model = Chatter(tools=["get_source_code"])
    use_model(monkeypatch, model)
    chat({"filename": "pipe.py", "message": "what is x?"})
    returns = [part.content for message in model.seen[-1] if isinstance(message, ModelRequest)
               for part in message.parts if getattr(part, "tool_name", None) == "get_source_code"]
    assert returns == ["x = 1\ny = x + 1\n"]


def test_zar_plus_tool_asks_the_user_instead_of_running_the_script(monkeypatch):
    async def no_run(*args, **kwargs):
        pytest.fail("the flow ran on the model's decision")

    monkeypatch.setattr(chat_handler, "run_zar_plus", no_run)
    model = Chatter(tools=["zar_plus"], answer={"message": "Shall I?", "options": [{"id": "zar_plus", "text": "go"}]})
    use_model(monkeypatch, model)
    [reply] = chat({"filename": "pipe.py", "message": "fix my pipeline"})
    assert reply["options"] == [{"id": "zar_plus", "text": "Test and fix my pipeline"}]
    tool_return = [part.content for message in model.seen[-1] for part in message.parts
                   if getattr(part, "tool_name", None) == "zar_plus" and hasattr(part, "content")]
    assert "confirm" in tool_return[0]


def test_chat_failure_reply_and_unchanged_history(monkeypatch):
    def broken(messages, info):
        raise RuntimeError("provider down")

    use_model(monkeypatch, broken)
    [reply] = chat({"filename": "pipe.py", "message": "hi"})
    assert list(reply) == ["type", "filename", "error", "traceback"]
    assert reply["error"] == "provider down" and "RuntimeError: provider down" in reply["traceback"]
    assert chat_handler.history["pipe.py"] == []


@pytest.mark.parametrize("filename", ["missing.py", "notes.txt", "../"])
def test_zar_plus_option_on_a_file_that_is_not_a_script_fails_before_any_piece(filename):
    with_key()
    replies = chat({"filename": filename, "message": "m", "option": "zar_plus"})
    [reply] = replies
    assert reply["filename"] == filename and reply["error"] and isinstance(reply["traceback"], str)


def test_quality_report_from_the_assessment_agent(monkeypatch):
    from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    agent = AbstractBaseCodeLoopingAgent(model=TestModel(custom_output_args=REPORT), custom_system_prompt="")
    monkeypatch.setattr(CodeAssessmentProvider, "_instance", agent)
    monkeypatch.setenv("VEMO_LLM_ENABLED", "1")
    scan = DebuggerCodeScanner().scan_code("x = 1\ny = x + 1\n")
    text = asyncio.run(chat_handler.assess_quality(chat_handler.AgentDeps(scan_results=scan, filename="pipe.py",
                                                                          doc_type=None)))
    assert text == ("# Code quality Report\n\n## Summary\n\ns\n\n## Immediate Fixes\n\n## own heading\n\n"
                    "## Analysis of Lineage\n\n\n\n## Code Quality and Maintainability\n\nc\n\n"
                    "## Assessment of Models\n\nm\n\n## Analysis of Performance and Optimization Opportunities\n\ne\n\n")


def test_a_long_failure_keeps_a_short_traceback(monkeypatch):
    def broken(messages, info):
        raise RuntimeError("x" * 50000)

    use_model(monkeypatch, broken)
    [reply] = chat({"filename": "pipe.py", "message": "hi"})
    assert reply["error"] == "x" * 50000
    assert len(reply["traceback"]) <= chat_handler.TRACEBACK_LIMIT + 4 and reply["traceback"].startswith("...\n")
