import pytest
from pydantic_ai.models.anthropic import AnthropicModel
from pydantic_ai.models.google import GoogleModel
from pydantic_ai.models.openai import OpenAIChatModel

from vemo_ostrel.agent.implementations import PydanticCodeFixAgentProvider
from vemo_ostrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from vemo_ostrel.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider
from vemo_ostrel.agent.providers import CodeAssessmentProvider
from vemo_ostrel.agent.providers.providers import reset_all_providers

PROVIDERS = [PydanticCodeFixAgentProvider, PydanticCodeReconciliationAgentProvider,
             PydanticDocumentationAgentProvider, CodeAssessmentProvider]
KEYS = ["AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"]


def models_of(agent):
    """The model objects an agent of any role runs on."""
    agents = [getattr(agent, name) for name in ("agent", "technical_agent", "business_agent") if hasattr(agent, name)]
    return [a.model for a in agents]


@pytest.fixture
def environment(monkeypatch):
    for key in KEYS + ["VEMO_LLM_ENABLED"]:
        monkeypatch.delenv(key, raising=False)
    reset_all_providers()
    yield monkeypatch
    reset_all_providers()


@pytest.mark.parametrize("switch, keys, vendor, key", [
    (None, {k: "k" for k in KEYS}, None, None),
    ("0", {"OPENAI_API_KEY": "k"}, None, None),
    ("1", {}, None, None),
    ("1", {"AGENT_API_KEY": "agent-key", "OPENAI_API_KEY": "o"}, GoogleModel, "agent-key"),
    ("", {"AGENT_API_KEY": "", "GOOGLE_API_KEY": "", "OPENAI_API_KEY": "o"}, OpenAIChatModel, "o"),
    ("false", {"ANTHROPIC_API_KEY": "a"}, AnthropicModel, "a"),
    (" 0", {"GOOGLE_API_KEY": " "}, GoogleModel, " "),
])
@pytest.mark.parametrize("provider", PROVIDERS)
def test_vendor_and_model_follow_the_keys(environment, provider, switch, keys, vendor, key):
    if switch is not None:
        environment.setenv("VEMO_LLM_ENABLED", switch)
    for name, value in keys.items():
        environment.setenv(name, value)
    agent = provider.get_instance()
    if vendor is None:
        assert agent is None
        return
    defaults = {GoogleModel: "gemini-2.5-pro", OpenAIChatModel: "gpt-4o", AnthropicModel: "claude-sonnet-4-5"}
    for model in models_of(agent):
        assert type(model) is vendor and model.model_name == defaults[vendor]
        assert model.settings in (None, {"temperature": 0.0})
    assert provider.get_instance() is agent
    if hasattr(agent, "get_provider_name"):
        assert f"{agent.get_provider_name().upper()}_API_KEY" in KEYS


def test_switch_hides_and_reset_rereads(environment):
    environment.setenv("VEMO_LLM_ENABLED", "1")
    environment.setenv("OPENAI_API_KEY", "o")
    agent = PydanticCodeFixAgentProvider.get_instance()
    environment.setenv("VEMO_LLM_ENABLED", "0")
    assert PydanticCodeFixAgentProvider.get_instance() is None
    environment.setenv("VEMO_LLM_ENABLED", "1")
    assert PydanticCodeFixAgentProvider.get_instance() is agent
    environment.delenv("OPENAI_API_KEY")
    environment.setenv("GOOGLE_API_KEY", "g")
    assert PydanticCodeFixAgentProvider.get_instance() is agent
    PydanticCodeFixAgentProvider.reset()
    assert type(PydanticCodeFixAgentProvider.get_instance().agent.model) is GoogleModel


def test_settings_update_resets_every_role(environment):
    """New LLM settings must reach every role, not only code fix."""
    environment.setenv("VEMO_LLM_ENABLED", "1")
    environment.setenv("OPENAI_API_KEY", "o")
    before = [provider.get_instance() for provider in PROVIDERS]
    environment.delenv("OPENAI_API_KEY")
    environment.setenv("ANTHROPIC_API_KEY", "a")
    reset_all_providers()
    after = [provider.get_instance() for provider in PROVIDERS]
    assert all(a is not b for a, b in zip(after, before))
    assert all(type(model) is AnthropicModel for agent in after for model in models_of(agent))


def test_a_failed_construction_stores_nothing(environment, monkeypatch):
    from vemo_ostrel.agent.implementations import pydantic_agent

    environment.setenv("VEMO_LLM_ENABLED", "1")
    environment.setenv("OPENAI_API_KEY", "o")
    monkeypatch.setattr(pydantic_agent.PydanticOpenAICodeFixAgent, "get_default_model_name",
                        lambda self: (_ for _ in ()).throw(OSError("no prompt")))
    with pytest.raises(OSError, match="no prompt"):
        PydanticCodeFixAgentProvider.get_instance()
    assert PydanticCodeFixAgentProvider._instance is None
    monkeypatch.undo()
    environment.setenv("VEMO_LLM_ENABLED", "1")
    environment.setenv("OPENAI_API_KEY", "o")
    assert PydanticCodeFixAgentProvider.get_instance() is not None
