import logging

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
    saved = dict(cls.registry)
    cls.registry.clear()
    yield cls
    cls.registry.clear()
    cls.registry.update(saved)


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
