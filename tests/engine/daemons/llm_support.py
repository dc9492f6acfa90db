"""What the in-process tests of the service's LLM actions share: the provider keys and agent providers
they reset, and a publisher that records the replies."""

import json

from vemo_ostrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
from vemo_ostrel.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider
from vemo_ostrel.agent.providers.providers import CodeAssessmentProvider

KEYS = ("VEMO_LLM_ENABLED", "OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY")
PROVIDERS = (PydanticCodeFixAgentProvider, PydanticCodeReconciliationAgentProvider,
             PydanticDocumentationAgentProvider, CodeAssessmentProvider)


class Publisher:
    """Stands in for the service's PUB socket: keeps each reply as the JSON a client would read."""

    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(json.loads(json.dumps(obj)))

    def types(self):
        return [reply["type"] for reply in self.sent]
