"""The code-assessment agent provider, and the reset of every agent provider at once."""
from vemo_ostrel.agent._common import provide
from vemo_ostrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
    AnthropicCodeLoopingAgent,
    GoogleCodeLoopingAgent,
    OpenAICodeLoopingAgent,
)


class CodeAssessmentProvider:
    _instance: AbstractBaseCodeLoopingAgent | None = None

    @staticmethod
    def get_instance() -> AbstractBaseCodeLoopingAgent | None:
        """The shared code-assessment agent, or None when LLM use is off or no key is set."""
        return provide(CodeAssessmentProvider, {
            "google": GoogleCodeLoopingAgent, "openai": OpenAICodeLoopingAgent,
            "anthropic": AnthropicCodeLoopingAgent})

    @staticmethod
    def reset() -> None:
        """Forget the shared agent; the next get_instance builds one from the environment."""
        CodeAssessmentProvider._instance = None


def reset_all_providers() -> None:
    """Forget the agent of every role, so new LLM settings reach all of them, not only code fix."""
    from vemo_ostrel.agent.implementations.code_reconciliation_agents import (
        PydanticCodeReconciliationAgentProvider,
    )
    from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vemo_ostrel.agent.implementations.pydantic_documentation_agents import (
        PydanticDocumentationAgentProvider,
    )

    for provider in (PydanticCodeFixAgentProvider, PydanticCodeReconciliationAgentProvider,
                     PydanticDocumentationAgentProvider, CodeAssessmentProvider):
        provider.reset()
