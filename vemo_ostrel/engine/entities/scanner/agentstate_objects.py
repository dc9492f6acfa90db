"""Agent state kinds, one per agent library; importing this module registers them."""
from __future__ import annotations

from typing import Any

try:
    from langgraph.graph.state import CompiledStateGraph as LangchainAgent
except ImportError:
    LangchainAgent = None

try:
    from pydantic_ai.agent import AbstractAgent as PydanticAgent
except ImportError:
    PydanticAgent = None

from vemo_ostrel.engine.entities.scanner.agentstate_factory import AgentStateFactory  # noqa: E402
from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractAgentState  # noqa: E402

if PydanticAgent is not None:

    @AgentStateFactory.register(PydanticAgent)
    class PydanticAgentState(AbstractAgentState[PydanticAgent]):
        @property
        def system_prompt(self) -> Any:
            return self.value._system_prompts

        @property
        def tools(self) -> Any:
            return self.value.toolsets

        @property
        def model(self) -> Any:
            return self.value.model


if LangchainAgent is not None:

    def _graph_nodes(graph) -> list:
        # the runnables behind the nodes the user added to the graph
        return [spec.runnable for spec in graph.builder.nodes.values()]

    @AgentStateFactory.register(LangchainAgent)
    class LangchainAgentState(AbstractAgentState[LangchainAgent]):
        """A compiled graph has no single prompt or model; these read what the graph declares."""

        @property
        def system_prompt(self) -> Any:
            return getattr(self.value, "system_prompt", None)

        @property
        def tools(self) -> Any:
            return _graph_nodes(self.value)

        @property
        def model(self) -> Any:
            return getattr(self.value, "model", None)
