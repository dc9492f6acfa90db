"""The one design of the two state type registries: host types mapped to state classes, looked
up by an instance test in the order of first registration."""
from __future__ import annotations

import logging
import uuid
from typing import Any, Callable, ClassVar, Optional, TypedDict

from typing_extensions import NotRequired, Required

from vemo_ostrel.engine.entities.scanner.base_state_objects import FunctionMapping, State


class _StateParamsBase(TypedDict, total=False):
    state_id: NotRequired[uuid.UUID]
    names: NotRequired[set[str]]
    state_name: NotRequired[str]
    line_no: Required[int]
    value: Required[Any]
    parent: NotRequired[Any]
    parent_func_mapping: NotRequired[FunctionMapping]
    func_stack: NotRequired[tuple[str, ...]]
    node: NotRequired[Any]


class StateRegistry:
    """Class-level registry; each subclass holds its own map and logger."""

    registry: ClassVar[dict[type, type]]
    logger: ClassVar[logging.Logger]
    _missing_prefix: ClassVar[str]

    @classmethod
    def register(cls, atype: type) -> Callable[[type], type]:
        def inner_wrapper(wrapped_class: type) -> type:
            if atype in cls.registry:
                cls.logger.warning(
                    f"Registered class for {atype} already exists. Replacing it with {wrapped_class}"
                )
            cls.registry[atype] = wrapped_class
            return wrapped_class

        return inner_wrapper

    @classmethod
    def registered_types(cls) -> list[type]:
        return list(cls.registry)

    @classmethod
    def in_registry(cls, value: Any) -> bool:
        return any(isinstance(value, atype) for atype in cls.registry)

    @classmethod
    def _create(cls, **kwargs: Any) -> Optional[State]:
        value = kwargs["value"]
        if not cls.in_registry(value):
            cls.logger.warning(f"{cls._missing_prefix}{type(value)} does not exist in the registry")
            return None
        for atype, state_class in cls.registry.items():
            if isinstance(value, atype):
                return state_class(**kwargs)
        return None
