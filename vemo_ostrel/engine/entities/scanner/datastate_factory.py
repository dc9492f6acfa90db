from __future__ import annotations

import logging
from typing import Optional

from typing_extensions import Unpack

from vemo_ostrel.engine.entities.scanner._registry import StateRegistry, _StateParamsBase
from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState


class _StateParams(_StateParamsBase):
    pass


class DataStateFactory(StateRegistry):
    """Host data types and the data state kinds that hold their values."""

    registry: dict[type, type[AbstractDataState]] = {}
    by_name: dict[tuple[str, str], type] = {}
    _place: dict = {}
    logger = logging.getLogger(__name__)
    _missing_prefix = "Datastate for "

    @classmethod
    def create_datastate(cls, **kwargs: Unpack[_StateParams]) -> Optional[AbstractDataState]:
        return cls._create(**kwargs)
