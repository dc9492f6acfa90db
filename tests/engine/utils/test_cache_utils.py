from collections.abc import MutableMapping

import pytest

from vemo_ostrel.engine.utils.cache_utils import LRUCache


def _run(cache, steps):
    """Apply steps: ("set", key, value), ("get", key), ("in", key), ("del", key), ("clear",)."""
    for op, *args in steps:
        if op == "set":
            cache[args[0]] = args[1]
        elif op == "get":
            cache[args[0]]
        elif op == "in":
            args[0] in cache  # noqa: B015
        elif op == "del":
            del cache[args[0]]
        elif op == "clear":
            cache.clear()
    return cache


@pytest.mark.parametrize(
    "maxlen, steps, expected",
    [
        (2, [("set", "a", 1), ("set", "b", 2), ("get", "a"), ("set", "c", 3)], {"a": 1, "c": 3}),
        (2, [("set", "a", 1), ("set", "b", 2), ("set", "a", 9)], {"b": 2, "a": 9}),
        (2, [("set", "a", 1), ("set", "b", 2), ("in", "a"), ("set", "c", 3)], {"a": 1, "c": 3}),
        (2, [("set", "a", 1), ("set", "b", 2), ("in", "z"), ("set", "c", 3)], {"b": 2, "c": 3}),
        (1, [("set", "a", 1), ("set", "b", 2)], {"b": 2}),
        (1, [("set", "a", 1), ("set", "a", 2)], {"a": 2}),
        (2, [("set", "a", 1), ("set", "b", 2), ("del", "a"), ("set", "c", 3)], {"b": 2, "c": 3}),
        (2, [("set", "a", 1), ("set", "b", 2), ("clear",), ("set", "c", 3), ("set", "d", 4)],
         {"c": 3, "d": 4}),
    ],
    ids=["read refreshes", "update does not evict", "hit refreshes", "miss changes nothing",
         "one slot replaced", "one slot updated", "delete frees a slot", "clear frees all"],
)
def test_recency_and_eviction(maxlen, steps, expected):
    cache = _run(LRUCache(maxlen), steps)
    # key order is the recency order, least recent first
    assert list(cache.items()) == list(expected.items())
    assert cache.maxlen == maxlen and len(cache.d) <= maxlen


def test_defaults_and_construction_checks():
    cache = LRUCache()
    assert len(cache) == 0 and cache.maxlen == 32 and isinstance(cache, MutableMapping)
    for bad in (0, -3):
        with pytest.raises(ValueError, match=r"^maxlen must be at least 1\.$"):
            LRUCache(bad)
    with pytest.raises(ValueError, match=r"^items must not exceed maxlen\.$"):
        LRUCache(2, {"a": 1, "b": 2, "c": 3})
    assert list(LRUCache(2, {"y": 1, "x": 2})) == ["y", "x"]
    with pytest.raises(AttributeError):
        cache.maxlen = 5


def test_missing_keys_and_reads_that_leave_order():
    cache = LRUCache(3, {"a": 1, "b": 2})
    with pytest.raises(KeyError, match="z"):
        cache["z"]
    with pytest.raises(KeyError):
        del cache["z"]
    assert cache.get("z") is None and cache.get("z", 7) == 7
    assert list(cache) == ["a", "b"] and len(cache) == 2 and cache.maxlen == 3
    assert list(cache) == ["a", "b"]
    assert cache.get("a") == 1 and list(cache) == ["b", "a"]
    assert cache.peek("b") == 2
    with pytest.raises(KeyError):
        cache.peek("z")


def test_derived_mapping_operations():
    cache = LRUCache(2, {"a": 1, "b": 2})
    assert cache.popitem() == ("a", 1)
    assert cache.setdefault("b", 5) == 2 and cache.setdefault("c", 3) == 3
    cache.update({"d": 4})  # evicts the least recent, b
    assert list(cache) == ["c", "d"]
    assert cache.pop("c") == 3 and cache.pop("c", None) is None
    with pytest.raises(KeyError):
        cache.pop("c")
    cache.clear()
    with pytest.raises(KeyError):
        cache.popitem()


def test_views_and_equality_leave_the_order():
    cache = LRUCache(3, {"a": 1, "b": 2, "c": 3})
    assert list(cache.values()) == [1, 2, 3] and list(cache.items())[0] == ("a", 1)
    assert cache == {"c": 3, "b": 2, "a": 1} and list(cache.keys()) == ["a", "b", "c"]
    assert list(cache.d) == ["a", "b", "c"]


def test_unhashable_key_changes_nothing():
    cache = LRUCache(1, {"a": 1})
    with pytest.raises(TypeError):
        cache[["x"]] = 2
    assert dict(cache.d) == {"a": 1}
