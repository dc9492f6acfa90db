"""Vendor reconciliation agents and their provider."""
from vemo_ostrel.agent._common import AnthropicVendor, GoogleVendor, OpenAIVendor, provide
from vemo_ostrel.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent


class PydanticOpenAICodeReconciliationAgent(OpenAIVendor, AbstractCodeFixReconciliationAgent):
    """OpenAI AI Agent."""


class PydanticGoogleCodeReconciliationAgent(GoogleVendor, AbstractCodeFixReconciliationAgent):
    """Google AI Agent."""


class PydanticAnthropicCodeReconciliationAgent(AnthropicVendor, AbstractCodeFixReconciliationAgent):
    """Anthropic AI Agent."""


class PydanticCodeReconciliationAgentProvider:
    """Singleton factory that provides an instance of an LLM implementation."""

    _instance: AbstractCodeFixReconciliationAgent | None = None

    @staticmethod
    def get_instance() -> AbstractCodeFixReconciliationAgent | None:
        return provide(PydanticCodeReconciliationAgentProvider, {
            "google": PydanticGoogleCodeReconciliationAgent, "openai": PydanticOpenAICodeReconciliationAgent,
            "anthropic": PydanticAnthropicCodeReconciliationAgent})

    @staticmethod
    def reset() -> None:
        PydanticCodeReconciliationAgentProvider._instance = None
