"""Agent state kinds, one per agent library; importing this module registers them.

The agent libraries take seconds to import, and only a script that builds an agent needs them: their
types register by name and join the registry once the script has imported them. A library that is
not installed registers nothing.
"""
from __future__ import annotations

from typing import Any

from vemo_ostrel.engine.entities.scanner._registry import library_installed
from vemo_ostrel.engine.entities.scanner.agentstate_factory import AgentStateFactory
from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractAgentState

# where each captured agent type is defined, as its class names itself
PYDANTIC_AGENT = ("pydantic_ai.agent.abstract", "AbstractAgent")
LANGCHAIN_AGENT = ("langgraph.graph.state", "CompiledStateGraph")


if library_installed("pydantic_ai"):

    @AgentStateFactory.register_by_name(*PYDANTIC_AGENT)
    class PydanticAgentState(AbstractAgentState[Any]):
        @property
        def system_prompt(self) -> Any:
            return self.value._system_prompts

        @property
        def tools(self) -> Any:
            return self.value.toolsets

        @property
        def model(self) -> Any:
            return self.value.model


if library_installed("langgraph"):

    def _graph_nodes(graph) -> list:
        # the runnables behind the nodes the user added to the graph
        return [spec.runnable for spec in graph.builder.nodes.values()]

    @AgentStateFactory.register_by_name(*LANGCHAIN_AGENT)
    class LangchainAgentState(AbstractAgentState[Any]):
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
