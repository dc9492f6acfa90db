from __future__ import annotations

import logging
from typing import Optional

from typing_extensions import Unpack

from vemo_ostrel.engine.entities.scanner._registry import StateRegistry, _StateParamsBase
from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractAgentState


class _AgentStateParams(_StateParamsBase):
    pass


class AgentStateFactory(StateRegistry):
    """Host agent types and the agent state kinds that hold their objects."""

    registry: dict[type, type[AbstractAgentState]] = {}
    by_name: dict[tuple[str, str], type] = {}
    _place: dict = {}
    logger = logging.getLogger(__name__)
    _missing_prefix = "Agent state for "

    @classmethod
    def create_agentstate(cls, **kwargs: Unpack[_AgentStateParams]) -> Optional[AbstractAgentState]:
        return cls._create(**kwargs)
