import sys
import types

import pytest

from vemo_ostrel.engine.implementations.scanner.helpers import tracer_switch
from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry


def _frame_of(filename, global_ns=None):
    code = compile("import sys\nframe = sys._getframe()\n", filename, "exec")
    ns = {"__name__": "m"} if global_ns is None else global_ns
    exec(code, ns)
    return ns["frame"]


def test_frame_registry_counts_and_reused_addresses():
    registry = FrameRegistry()
    frame = sys._getframe()
    assert registry[frame] == 0 and registry._frames == {}
    registry.add(frame)
    registry.add(frame)
    assert registry[frame] == 2

    # successive calls of one function placed at the same address add up
    seen = []

    def target():
        seen.append(id(sys._getframe()))
        registry.add(sys._getframe())
        return registry[sys._getframe()]

    counts = [target() for _ in range(5)]
    assert counts == [seen[: k + 1].count(seen[k]) for k in range(5)]
    registry.clear()
    assert registry[frame] == 0


def test_frame_registry_counts_every_add_from_threads(run_threads):
    registry = FrameRegistry()
    frame = sys._getframe()

    def work():
        for _ in range(2000):
            registry.add(frame)

    run_threads(work)
    assert registry[frame] == 8000


@pytest.mark.parametrize(
    "filename, skip, initial, expected",
    [
        ("/tmp/job.py", None, None, True),  # switched off
        ("<frozen importlib._bootstrap>", None, None, True),
        ("<frozen importlib._bootstrap>", set(), None, False),
        ("/tmp/job.py", set(), None, False),
        ("/tmp", set(), None, False),
        ("/home/u/app.py", set(), None, True),
        ("/tmp/job.py", set(), {"/tmp/job.py": True}, True),  # an entry wins
        # paths are judged by components, not leading characters
        ("/tmpdata/x.py", set(), None, True),
        ("/opt/library/y.py", {"/opt/lib"}, None, True),
        ("/opt/lib/y.py", {"/opt/lib"}, None, False),
        ("/opt/lib/y.py", {"/opt/lib/"}, None, False),
        ("/opt/lib", {"/opt/lib"}, None, False),
    ],
)
def test_user_code_decision(filename, skip, initial, expected):
    registry = UserCodeRegistry(initial_user_code_cache=initial, skip_module_paths=skip)
    assert registry.is_user_code(_frame_of(filename)) is expected
    if skip is None:
        assert registry._user_code_cache == dict(initial or {})
    else:
        assert registry._user_code_cache[filename] is expected


def test_user_code_registry_string_code_cache_and_clear(monkeypatch):
    registry = UserCodeRegistry(initial_user_code_cache={"/srv/a.py": False}, skip_module_paths=set())
    assert registry.is_user_code(_frame_of("<string>", {"__name__": "__main__"}))
    assert registry._user_code_cache == {"/srv/a.py": False, "<string>": True}
    spec = types.SimpleNamespace(origin="/tmp/mod.py")
    assert not registry.is_user_code(_frame_of("<string>", {"__spec__": spec}))
    assert not registry.is_user_code(_frame_of("/srv/a.py"))
    # a decided name is not tested again
    monkeypatch.setattr(registry, "_skip_module_paths", frozenset({"/home"}))
    registry._user_code_cache["/home/u/app.py"] = True
    assert registry.is_user_code(_frame_of("/home/u/app.py"))
    registry.clear()
    assert registry.is_user_code(_frame_of("/srv/a.py"))
    assert registry.is_user_code_file("/tmp/../home2/u/app.py")
    assert registry._user_code_cache["/home2/u/app.py"] is True


def test_loop_var_registry_copies():
    registry = LoopVarRegistry()
    assert registry.get_all() == set()
    registry.update({("i", 3), ("i", 7)})
    registry.update([("i", 3)])
    registry.update([])
    snapshot = registry.get_all()
    assert snapshot == {("i", 3), ("i", 7)}
    snapshot.add(("j", 1))
    registry.update([("k", 2)])
    assert snapshot == {("i", 3), ("i", 7), ("j", 1)}
    assert registry.get_all() == {("i", 3), ("i", 7), ("k", 2)}
    registry.clear()
    assert registry.get_all() == set()


def test_user_function_registry():
    registry = UserFunctionRegistry()
    registry.add("train")
    registry.add("train")
    assert "train" in registry and "train_model" not in registry
    snapshot = registry.get_all()
    snapshot.add("x")
    registry.add("y")
    assert snapshot == {"train", "x"} and registry.get_all() == {"train", "y"}
    registry.clear()
    assert "train" not in registry


@pytest.mark.parametrize(
    "filename, kept",
    [
        ("/srv/app/a.py", True),
        ("/opt/lib/b.py", True),
        ("<frozen importlib._bootstrap>", True),
        # "<string>" takes its name from the frame's globals, a relative name from the working folder
        ("<string>", False),
        ("relative/c.py", False),
    ],
)
def test_the_code_cache_keeps_decisions_of_stable_names_until_clear(filename, kept):
    with tracer_switch.forced(True):
        registry = UserCodeRegistry(skip_module_paths={"/opt/lib"})
    frame = _frame_of(filename)
    decision = registry.is_user_code(frame)
    cache = registry.code_cache
    assert len(cache) == int(kept)
    assert cache.get(frame) == (decision if kept else None)
    registry.clear()
    assert len(cache) == 0
    assert registry.is_user_code(frame) is decision


def test_no_code_cache_on_the_python_path():
    with tracer_switch.forced(False):
        registry = UserCodeRegistry(skip_module_paths={"/opt/lib"})
    assert registry.is_user_code(_frame_of("/opt/lib/b.py")) is False
    assert registry.code_cache is None
