from types import SimpleNamespace

import pandas as pd
import pytest
from pydantic_ai import Agent

from vemo_ostrel.agent.implementations import documentation_looping_agent as looping
from vemo_ostrel.engine.entities.scanner.base_state_objects import State
from vemo_ostrel.engine.entities.scanner.datastate_objects import DataframeState


@pytest.fixture
def scripted(monkeypatch, support):
    """Every agent the module builds answers from one script; shown lines are collected."""
    script = support.Script({"documentation": "notes", "technical": "T", "business": "B"})
    shown = []
    built = []

    def google_agent(api_key, model_name, system_prompt, output_type):
        built.append((api_key, model_name))
        return Agent(script.model, system_prompt=system_prompt, output_type=output_type)

    monkeypatch.setattr(looping, "_google_agent", google_agent)
    monkeypatch.setattr(looping, "display", shown.append)
    return SimpleNamespace(script=script, shown=shown, built=built)


def test_query_writes_notes_then_the_documentation(scripted):
    frame = DataframeState(line_no=1, value=pd.DataFrame({"a": [1]}), names={"df"})
    plain = State(line_no=2, value=3, names={"n"})
    agent = looping.DocumentationLoopingAgent(api_key="g")
    result, notes = agent.query("x = 1", SimpleNamespace(values=[frame, plain]))
    assert notes == {"Technical": "notes", "Businesss": "notes"} and result.output.technical == "T"
    assert scripted.built == [("g", "gemini-2.5-pro"), ("g", "gemini-2.5-pro")]
    prompts = [messages[0].parts[-1].content for messages, _ in scripted.script.requests]
    assert len(prompts) == 3
    assert prompts[0].startswith("\n        Documentation Section: Technical Layer\n\n        Focus on reviewing:"
                                 "\n            - Data transformations\n            - Table structures")
    assert "Metadata from key nodes in code scan:\n        [{'id'" in prompts[0]
    assert prompts[2].endswith("{'Technical': 'notes', 'Businesss': 'notes'}\n        ")
    assert scripted.shown == ["Error: Unknown Type - <class 'vemo_ostrel.engine.entities.scanner."
                              "base_state_objects.State'>", "Running Technical Query", "Running Business Query"]


def test_feedback_and_unknown_sections(scripted):
    agent = looping.DocumentationLoopingAgent(api_key="g")
    agent.feedback_query("x = 1", SimpleNamespace(values=[]), "shorter please")
    final = scripted.script.requests[-1][0][0].parts[-1].content
    assert "said they weren't happy with the output." in final and "\n        shorter please\n\n" in final
    builder = looping._DocumentaionBuilderGoogleAgent(api_key="g")
    assert builder._choose_query("x", [], "Business") is None
    assert scripted.shown[-1] == "Error: Section - Business Not Found"


def test_provider_reads_the_google_key_only(scripted, monkeypatch):
    monkeypatch.setattr(looping.PydanticAIAgentProvider, "_instance", None)
    monkeypatch.setenv("VEMO_LLM_ENABLED", "1")
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "o")
    assert looping.PydanticAIAgentProvider.get_instance() is None
    monkeypatch.setenv("GOOGLE_API_KEY", "g")
    agent = looping.PydanticAIAgentProvider.get_instance()
    assert isinstance(agent, looping.DocumentationLoopingAgent) and agent.api_key == "g"
    monkeypatch.setenv("VEMO_LLM_ENABLED", "0")
    assert looping.PydanticAIAgentProvider.get_instance() is None


def test_agents_run_on_gemini_at_zero_temperature():
    from pydantic_ai.models.google import GoogleModel

    agent = looping.DocumentationLoopingAgent(api_key="g", agent="gemini-x")
    model = agent.agent.model
    assert type(model) is GoogleModel and model.model_name == "gemini-x"
    assert model.settings == {"temperature": 0.0}
