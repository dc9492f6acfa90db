from __future__ import annotations

import sys
from typing import Any, Optional

from astroid import NodeNG

from vemo_ostrel.engine.entities.scanner.agentstate_factory import AgentStateFactory
from vemo_ostrel.engine.entities.scanner.base_state_objects import (
    ClassifierProtocol,
    ModelState,
    State,
    UnstructuredState,
)
from vemo_ostrel.engine.entities.scanner.datastate_factory import DataStateFactory


class RegisteredTypes:
    """The data and agent types the registries hold, read again only after modules were imported:
    the types of a library registered by name join once a script imports it."""

    def __init__(self) -> None:
        self.data: tuple[type, ...] = ()
        self.agents: tuple[type, ...] = ()
        self._seen = -1

    def refresh(self) -> bool:
        """Read the registries if modules were imported since the last read; whether the types changed."""
        seen = len(sys.modules)
        if seen == self._seen:
            return False
        data = tuple(DataStateFactory.registered_types())
        agents = tuple(AgentStateFactory.registered_types())
        changed = data != self.data or agents != self.agents
        self.data, self.agents = data, agents
        self._seen = seen
        return changed


class StateFactory:
    """Turns any captured value into its kind of state: data, agent, model or unstructured."""

    def __init__(self, data_types: tuple[type, ...], agent_types: tuple[type, ...]) -> None:
        self.data_types = data_types
        self.agent_types = agent_types

    def create_state(
        self, value: Any, lineno: int, func_stack: tuple[str, ...], node: Optional[NodeNG] = None
    ) -> Optional[State]:
        if isinstance(value, self.data_types):
            return DataStateFactory.create_datastate(line_no=lineno, value=value, func_stack=func_stack, node=node)
        if isinstance(value, self.agent_types):
            return AgentStateFactory.create_agentstate(line_no=lineno, value=value, func_stack=func_stack, node=node)
        if isinstance(value, ClassifierProtocol):
            return ModelState(
                value=value, line_no=lineno, training_dataset=None, training_labels=None,
                func_stack=func_stack, node=node,
            )
        return UnstructuredState(line_no=lineno, value=value, func_stack=func_stack, node=node)
