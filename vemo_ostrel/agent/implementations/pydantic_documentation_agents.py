"""Vendor documentation agents and their provider."""
# All three vendors' client classes load with this module, so a missing one shows at import.
from pydantic_ai.models.anthropic import AnthropicModel  # noqa: F401
from pydantic_ai.models.google import GoogleModel  # noqa: F401
from pydantic_ai.models.openai import OpenAIChatModel  # noqa: F401
from pydantic_ai.providers.anthropic import AnthropicProvider  # noqa: F401
from pydantic_ai.providers.google import GoogleProvider  # noqa: F401
from pydantic_ai.providers.openai import OpenAIProvider  # noqa: F401

from vemo_ostrel.agent._common import AnthropicVendor, GoogleVendor, OpenAIVendor, provide
from vemo_ostrel.agent.documentation_base_agent import AbstractDocumentationAgent


class PydanticOpenAIDocumentationAgent(OpenAIVendor, AbstractDocumentationAgent):
    pass


class PydanticGoogleDocumentationAgent(GoogleVendor, AbstractDocumentationAgent):
    """Google AI Agent."""


class PydanticAnthropicDocumentationAgent(AnthropicVendor, AbstractDocumentationAgent):
    """Anthropic AI Agent."""


class PydanticDocumentationAgentProvider:
    """Singleton factory that provides an instance of an LLM implementation."""

    _instance: AbstractDocumentationAgent | None = None

    @staticmethod
    def get_instance() -> AbstractDocumentationAgent | None:
        return provide(PydanticDocumentationAgentProvider, {
            "google": PydanticGoogleDocumentationAgent, "openai": PydanticOpenAIDocumentationAgent,
            "anthropic": PydanticAnthropicDocumentationAgent})

    @staticmethod
    def reset() -> None:
        PydanticDocumentationAgentProvider._instance = None
