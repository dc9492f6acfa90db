import logging
import sys
import types

import pytest

from vemo_ostrel.engine.entities.scanner import AgentStateFactory, DataStateFactory, UnstructuredState


class Base:
    pass


class Derived(Base):
    pass


class Other:
    pass


class Both(Base, Other):
    pass


class KindA(UnstructuredState):
    pass


class KindB(UnstructuredState):
    pass


@pytest.fixture(params=[DataStateFactory, AgentStateFactory])
def registry(request):
    """An emptied registry, restored afterwards."""
    cls = request.param
    saved, saved_by_name = dict(cls.registry), dict(cls.by_name)
    cls.registry.clear()
    cls.by_name.clear()
    yield cls
    cls.registry.clear()
    cls.registry.update(saved)
    cls.by_name.clear()
    cls.by_name.update(saved_by_name)


def create(registry, **kwargs):
    name = "create_datastate" if registry is DataStateFactory else "create_agentstate"
    return getattr(registry, name)(**kwargs)


def test_lookup_by_instance_in_first_registration_order(registry):
    assert registry.register(Base)(KindA) is KindA
    registry.register(Other)(KindB)
    assert registry.registered_types() == [Base, Other]
    assert type(create(registry, line_no=1, value=Derived())) is KindA
    assert type(create(registry, line_no=1, value=Both())) is KindA
    assert registry.in_registry(Derived()) and not registry.in_registry(1)


def test_replacement_keeps_the_first_place_and_warns(registry, caplog):
    registry.register(Base)(KindA)
    registry.register(Other)(KindA)
    with caplog.at_level(logging.WARNING, logger=registry.__module__):
        assert registry.register(Base)(KindB) is KindB
    assert f"Registered class for {Base} already exists. Replacing it with {KindB}" in caplog.text
    assert registry.registered_types() == [Base, Other] and registry.registry[Base] is KindB


def test_unknown_values_and_missing_value(registry, caplog):
    prefix = "Datastate for " if registry is DataStateFactory else "Agent state for "
    registry.register(Base)(KindA)
    with caplog.at_level(logging.WARNING, logger=registry.__module__):
        assert create(registry, line_no=1, value=Base) is None  # the class itself is no instance
    assert caplog.records[-1].getMessage() == f"{prefix}{type(Base)} does not exist in the registry"
    caplog.clear()
    with pytest.raises(KeyError, match="value"):
        create(registry, line_no=1)
    assert caplog.records == []


def test_empty_registry(registry):
    assert registry.registered_types() == [] and not registry.in_registry(object())
    assert create(registry, line_no=1, value=1) is None


def test_registries_are_independent():
    assert DataStateFactory.registry is not AgentStateFactory.registry
    assert not set(DataStateFactory.registered_types()) & set(AgentStateFactory.registered_types())


class Frame:
    """Stands for a type of a library that only users' scripts import."""


def test_a_type_registered_by_name_joins_once_its_module_has_run(registry, monkeypatch):
    registry.register(Base)(KindA)
    assert registry.register_by_name("fake_frames.frame", "Frame")(KindB) is KindB
    registry.register(Other)(KindA)
    assert registry.registered_types() == [Base, Other]
    assert registry.names_by_module() == [("fake_frames.frame", "Frame")]
    assert create(registry, line_no=1, value=Frame()) is None
    # the module is importing and has not defined the class yet
    module = types.ModuleType("fake_frames.frame")
    monkeypatch.setitem(sys.modules, "fake_frames.frame", module)
    assert registry.registered_types() == [Base, Other] and not registry.in_registry(Frame())
    module.Frame = Frame
    # in its place of registration, between the two registered before and after it
    assert registry.registered_types() == [Base, Frame, Other] and registry.names_by_module() == []
    assert type(create(registry, line_no=1, value=Frame())) is KindB


def test_a_type_whose_module_already_ran_joins_at_once(registry):
    registry.register_by_name(__name__, "Other")(KindB)
    assert registry.registered_types() == [Other] and registry.by_name == {}
    assert type(create(registry, line_no=1, value=Both())) is KindB
