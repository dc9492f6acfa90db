"""Vendor code-fix agents and their provider."""
from vemo_ostrel.agent._common import AnthropicVendor, GoogleVendor, OpenAIVendor, provide
from vemo_ostrel.agent.code_fix_base_agent import AbstractCodeFixAgent


class PydanticOpenAICodeFixAgent(OpenAIVendor, AbstractCodeFixAgent):
    """OpenAI AI Agent."""


class PydanticGoogleCodeFixAgent(GoogleVendor, AbstractCodeFixAgent):
    """Google AI Agent."""


class PydanticAnthropicCodeFixAgent(AnthropicVendor, AbstractCodeFixAgent):
    """Anthropic AI Agent."""


class PydanticCodeFixAgentProvider:
    """Singleton factory that provides an instance of an LLM implementation."""

    _instance: AbstractCodeFixAgent | None = None

    @staticmethod
    def get_instance() -> AbstractCodeFixAgent | None:
        return provide(PydanticCodeFixAgentProvider, {
            "google": PydanticGoogleCodeFixAgent, "openai": PydanticOpenAICodeFixAgent,
            "anthropic": PydanticAnthropicCodeFixAgent})

    @staticmethod
    def reset() -> None:
        PydanticCodeFixAgentProvider._instance = None
