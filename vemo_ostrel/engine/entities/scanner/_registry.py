"""The one design of the two state type registries: host types mapped to state classes, looked
up by an instance test in the order of first registration."""
from __future__ import annotations

import itertools
import logging
import sys
import uuid
from importlib.util import find_spec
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


# places of registration, shared by both forms and both registries
_places = itertools.count()


def library_installed(package: str) -> bool:
    """Whether the top-level `package` can be imported here, found without importing it."""
    try:
        return find_spec(package) is not None
    except (ImportError, ValueError):
        return False


def loaded_class(module: str, qualname: str) -> Optional[type]:
    """The class `qualname` of `module` once that module has run, else None; nothing is imported."""
    found: Any = sys.modules.get(module)
    for part in qualname.split("."):
        if found is None:
            return None
        found = getattr(found, part, None)
    return found if isinstance(found, type) else None


class StateRegistry:
    """Class-level registry; each subclass holds its own maps and logger.

    A library that only users' scripts import registers its types by their defining module and
    qualified name (`register_by_name`): no value of such a type exists before its module has run,
    so the type joins `registry`, in its place of registration, once that module is in
    `sys.modules`, and the service never imports a library for a script that does not use it.
    """

    registry: ClassVar[dict[type, type]]
    # (defining module, qualified name) -> state class, for types whose module has not run yet
    by_name: ClassVar[dict[tuple[str, str], type]]
    _place: ClassVar[dict[Any, int]]
    logger: ClassVar[logging.Logger]
    _missing_prefix: ClassVar[str]

    @classmethod
    def register(cls, atype: type) -> Callable[[type], type]:
        def inner_wrapper(wrapped_class: type) -> type:
            if atype in cls.registry:
                cls.logger.warning(
                    f"Registered class for {atype} already exists. Replacing it with {wrapped_class}"
                )
            else:
                cls._place[atype] = next(_places)
            cls.registry[atype] = wrapped_class
            return wrapped_class

        return inner_wrapper

    @classmethod
    def register_by_name(cls, module: str, qualname: str) -> Callable[[type], type]:
        """Register the class `qualname` defined in `module` without importing it."""

        def inner_wrapper(wrapped_class: type) -> type:
            if (module, qualname) not in cls.by_name:
                cls._place[(module, qualname)] = next(_places)
            cls.by_name[(module, qualname)] = wrapped_class
            cls._resolve()
            return wrapped_class

        return inner_wrapper

    @classmethod
    def _resolve(cls) -> None:
        """Move the types registered by name whose modules have run into `registry`."""
        found = [(key, loaded_class(*key)) for key in cls.by_name]
        found = [(key, atype) for key, atype in found if atype is not None]
        if not found:
            return
        for key, atype in found:
            wrapped_class = cls.by_name.pop(key)
            place = cls._place.pop(key)
            cls.register(atype)(wrapped_class)
            cls._place[atype] = place
        ordered = sorted(cls.registry.items(), key=lambda item: cls._place.get(item[0], float("inf")))
        cls.registry.clear()
        cls.registry.update(ordered)

    @classmethod
    def registered_types(cls) -> list[type]:
        if cls.by_name:
            cls._resolve()
        return list(cls.registry)

    @classmethod
    def names_by_module(cls) -> list[tuple[str, str]]:
        """The (module, qualified name) of every type registered by name whose module has not run."""
        if cls.by_name:
            cls._resolve()
        return list(cls.by_name)

    @classmethod
    def in_registry(cls, value: Any) -> bool:
        if cls.by_name:
            cls._resolve()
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
