import copy
import pickle
from types import SimpleNamespace

import pytest

from vemo_ostrel.core.store import NO_PICKLE_ITEMS, Store


def owned(name, parent=None):
    store = Store(parent_store=parent)
    store.set_pipeline(SimpleNamespace(name=name))
    return store


def test_empty_store_misses_with_bare_key_message():
    store = Store()
    for read in (store.get_attribute, lambda key: getattr(store, key)):
        with pytest.raises(AttributeError) as err:
            read("dataset")
        assert err.value.args == ("dataset",)
    sentinel = object()
    assert store.get("dataset", sentinel) is sentinel
    assert store._db == {} and store._pipeline_name is None
    with pytest.raises(TypeError):
        store.get("dataset")  # the default is required


def test_attribute_style_access_is_the_keyed_map():
    store = Store()
    value = {"m": [1]}
    store.kpis = value
    assert store.kpis is value and store.get_attribute("kpis") is value
    assert store._db == {"kpis": value}
    store.set_attribute("kpis", 2)
    assert store.kpis == 2
    del store.kpis
    assert not hasattr(store, "kpis")
    with pytest.raises(AttributeError) as err:
        del store.kpis
    assert err.value.args == ("kpis",)
    assert bool(Store())  # an empty store still tests true


def test_parent_chain_reads_through_but_writes_and_deletes_locally():
    grand = Store()
    grand.tags = ["g"]
    parent = Store(parent_store=grand)
    parent.metrics = {}
    child = Store(parent_store=parent)

    assert child.tags is grand.tags
    child.metrics["child"] = 1  # the parent's own map grows
    assert parent.metrics == {"child": 1}

    child.set_default("tags", [])
    assert "tags" not in child._db
    with pytest.raises(AttributeError):
        child.delete_attribute("tags")
    assert grand.tags == ["g"]

    child.tags = ["c"]  # shadows, parent keeps its value
    assert child.tags == ["c"] and grand.tags == ["g"]
    child.set_default("new", [])
    assert child._db["new"] == [] and not hasattr(parent, "new")


def test_owner_name_alias():
    parent = owned("DataPipeline0001")
    child = owned("Debias", parent=parent)

    assert parent.datapipeline0001 is parent
    assert child.datapipeline0001 is parent  # an ancestor's alias through the child
    assert child.debias is child
    with pytest.raises(AttributeError):
        child.get_attribute("Debias")  # only the lower-case form aliases

    child.set_attribute("debias", "hidden")
    assert child.debias is child  # the alias wins over an own entry

    child.set_pipeline(SimpleNamespace(name="Other"))
    assert child.debias == "hidden" and child.other is child
    child.set_default("other", 1)
    assert "other" not in child._db

    child.set_attribute("_pipeline_name", "x")
    assert child._pipeline_name == "x" and "_pipeline_name" not in child._db


def test_long_parent_chain_reads_without_recursion_limit():
    store = Store()
    store.root = 1
    for _ in range(5000):
        store = Store(parent_store=store)
    assert store.root == 1


def test_get_propagates_failures_other_than_a_miss():
    class Exploding(dict):
        def __contains__(self, key):
            raise RuntimeError("boom")

    store = Store()
    object.__setattr__(store, "_db", Exploding())
    with pytest.raises(RuntimeError):
        store.get("x", None)


def test_saved_state_drops_heavy_entries_at_every_level():
    parent = owned("P")
    child = owned("C", parent=parent)
    for store, prefix in ((parent, "p"), (child, "c")):
        for key in NO_PICKLE_ITEMS:
            store.set_attribute(key, object())
        store.set_attribute(prefix + "_kept", [prefix])

    state = child.get_state()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    assert state["_db"] == {"c_kept": ["c"]}
    assert state["_db"]["c_kept"] is child.c_kept
    assert state["_parent_store"] is parent
    assert NO_PICKLE_ITEMS == {"repaired_datasets", "model", "dataset"}

    for restored in (pickle.loads(pickle.dumps(child)), copy.deepcopy(child)):
        assert restored.c_kept == ["c"] and restored.p_kept == ["p"]
        assert restored._pipeline_name == "c" and restored.c is restored
        assert restored.p is restored._parent_store
        for key in NO_PICKLE_ITEMS:
            with pytest.raises(AttributeError):
                restored.get_attribute(key)
    assert child.model is not None  # saving does not touch the live store


def test_set_state_assigns_fields():
    parent = Store()
    store = Store()
    store.set_state({"_db": {"a": 1}, "_pipeline_name": "own", "_parent_store": parent})
    assert store.a == 1 and store.own is store and store._parent_store is parent
