import asyncio
import sys
import types

import pytest
import xxhash

from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import (
    CoroutineHelpers,
    FrameConstants,
    FrameHelpers,
    FrameUtils,
    TaskHelpers,
)


@pytest.fixture
def fresh_filename_cache(monkeypatch):
    from vemo_ostrel.engine.utils.cache_utils import LRUCache

    monkeypatch.setattr(FrameUtils, "_filename_cache", LRUCache(maxlen=32))
    return FrameUtils._filename_cache


def test_canonic_angle_names_relative_names_and_eviction(fresh_filename_cache, tmp_path, monkeypatch):
    assert FrameUtils.canonic("<stdin>") == "<stdin>"
    assert len(fresh_filename_cache) == 0
    monkeypatch.chdir(tmp_path)
    assert FrameUtils.canonic("<") == str(tmp_path / "<")
    assert FrameUtils.canonic("a/../b.py") == str(tmp_path / "b.py")
    monkeypatch.chdir(tmp_path.parent)
    # cached under the name as passed, computed against the first working directory
    assert FrameUtils.canonic("a/../b.py") == str(tmp_path / "b.py")
    for i in range(33):
        FrameUtils.canonic(f"n{i}.py")
    assert "n0.py" not in fresh_filename_cache.d and "n32.py" in fresh_filename_cache.d


def _exec_frame(global_ns):
    code = compile("import sys\nframe = sys._getframe()\n", "<string>", "exec")
    exec(code, global_ns)
    return global_ns["frame"]


def test_filename_of_string_code_with_and_without_spec(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert FrameUtils.get_filename_from_frame(_exec_frame({"__name__": "__main__"})) == "<string>"
    assert FrameUtils.get_filename_from_frame(_exec_frame({"__spec__": None})) == "<string>"
    spec = types.SimpleNamespace(origin="s.py")
    assert FrameUtils.get_filename_from_frame(_exec_frame({"__spec__": spec})) == str(tmp_path / "s.py")


def test_code_source(tmp_path):
    path = tmp_path / "m.py"
    path.write_text("x = 1\ny = 2\n")
    assert FrameUtils.get_code_source(str(path)) == "x = 1\ny = 2\n"
    path.write_text("z = 3\n")  # read anew on every call
    assert FrameUtils.get_code_source(str(path)) == "z = 3\n"
    assert FrameUtils.get_code_source(str(tmp_path / "missing.py")) == ""
    assert FrameUtils.get_code_source("<string>") == ""


def test_frame_key_and_hash():
    frame = sys._getframe()
    registry = FrameRegistry()

    def key_of_caller(reg=None):
        caller = sys._getframe(1)  # stands still at this call
        return FrameUtils.build_frame_key(caller, frame_resuse_dict=reg), caller.f_lasti

    key, lasti = key_of_caller()
    assert key == ((id(frame), 0, lasti),)
    key, lasti = key_of_caller(registry)
    assert key == ((id(frame), 0, lasti),) and registry._frames == {}
    registry.add(frame)
    assert FrameUtils.build_frame_key(frame, frame_resuse_dict=registry)[0][1] == 1

    def at(seed):
        f = sys._getframe(1)
        code = f.f_code
        text = repr((code.co_filename, code.co_name, code.co_firstlineno, f.f_lineno, f.f_lasti, id(code)))
        return FrameUtils.create_hash_from_frame(f, seed=seed), xxhash.xxh64(text.encode(), seed=seed).hexdigest()

    ours, reference = at(7)
    assert ours == reference and len(ours) == 16 and ours == ours.lower()
    assert at(2**64 - 1)[0] != at(8)[0]
    assert at(7)[0] != ours  # another line of the same frame


def _call_event_lasti(run):
    """f_lasti at each call event of code named `target_*`, and whether it counts as fresh."""
    seen = []

    def tracer(frame, event, arg):
        if event == "call" and frame.f_code.co_name.startswith("target"):
            seen.append((frame.f_code.co_name, frame.f_lasti, FrameUtils.is_fresh_call(frame)))
        return None

    sys.settrace(tracer)
    try:
        run()
    finally:
        sys.settrace(None)
    return seen


def test_fresh_call_on_real_frames():
    k = 1

    def target_plain(x):
        return x

    def target_closure(x):
        return x + k

    def target_gen(n):
        for i in range(n):
            yield i

    async def target_coro():
        await asyncio.sleep(0)
        return 1

    def run():
        for i in range(3):
            target_plain(i)
            target_closure(i)
            list(target_gen(2))  # re-created in a loop: one fresh start, then two resumptions
        asyncio.run(target_coro())

    seen = _call_event_lasti(run)
    by_name = {}
    for name, lasti, fresh in seen:
        by_name.setdefault(name, []).append((lasti, fresh))
    assert set(by_name["target_plain"]) == {(0, True)}
    assert set(by_name["target_closure"]) == {(2, True)}
    gen = by_name["target_gen"]
    assert gen[:4] == [(4, True), (gen[1][0], False), (gen[2][0], False), (4, True)]
    assert gen[1][0] > 4
    coro = by_name["target_coro"]
    assert coro[0] == (4, True) and all(not fresh for _, fresh in coro[1:]) and len(coro) >= 2


def test_back_frame_of_ordinary_code():
    frame = sys._getframe()
    assert FrameUtils.get_back_frame(frame) is frame.f_back
    outermost = frame
    while outermost.f_back is not None:
        outermost = outermost.f_back
    assert FrameUtils.get_back_frame(outermost, default_base_frame=frame) is None


def test_constants():
    assert FrameConstants.ASYNC_FLAGS == 0x380
    assert {"asyncio.timeouts", "asyncio.threads", "asyncio.taskgroups"} <= FrameConstants.ASYNCIO_INTERNAL_MODULES


def test_await_chain_and_internal_frames():
    assert list(CoroutineHelpers.iter_coro_chain(None)) == []
    assert CoroutineHelpers._coro_frame(object()) is None and CoroutineHelpers._coro_await(object()) is None
    assert not FrameHelpers.is_internal_frame(_exec_frame({}))
    assert FrameHelpers.is_internal_frame(_exec_frame({"__name__": "asyncio.tasks"}))
    assert not FrameHelpers.is_internal_frame(_exec_frame({"__name__": "asyncio.sslproto"}))

    class Loop:  # an awaitable that comes back to itself
        cr_frame = None

    loop = Loop()
    loop.cr_await = loop
    assert list(CoroutineHelpers.iter_coro_chain(loop)) == [(loop, None)]


def test_coroutine_driven_by_hand_falls_back_to_f_back():
    seen = {}

    async def coro():
        frame = sys._getframe()
        seen["back"] = FrameUtils.get_back_frame(frame)
        seen["expected"] = frame.f_back
        seen["task"] = FrameHelpers.find_task_for_frame(frame)

    c = coro()
    with pytest.raises(StopIteration):
        c.send(None)
    assert seen["back"] is seen["expected"] is not None and seen["task"] is None


def test_parent_searches_on_real_tasks():
    found = {}

    async def child(name):
        me = asyncio.current_task()
        found[name] = TaskHelpers.find_parent_task(me)
        found[name + "_top"] = FrameHelpers.find_task_for_frame(sys._getframe()) is me
        await asyncio.sleep(0)

    async def inner():
        await child("awaited")

    async def parent():
        found["me"] = asyncio.current_task()
        await asyncio.gather(child("g1"), child("g2"))
        async with asyncio.TaskGroup() as tg:
            tg.create_task(child("tg"))
        await asyncio.create_task(inner())
        await asyncio.create_task(child("direct"))  # `await task`

    asyncio.run(parent())
    me = found["me"]
    assert found["g1"] is me and found["g2"] is me and found["tg"] is me and found["direct"] is me
    assert found["g1_top"] and found["tg_top"]
    assert found["awaited_top"] is False  # a coroutine awaited inside a task is not its top


def test_a_waiting_top_coroutine_returns_to_the_loop_frame_that_resumes_it():
    seen = {}

    def position(frame):
        return frame.f_code, frame.f_lineno, frame.f_lasti

    async def child():
        back = FrameUtils.get_back_frame(seen["top"])  # the top waits in gather
        seen["waiting"] = back is sys._getframe().f_back, position(back)
        await asyncio.sleep(0)

    async def top():
        seen["top"] = sys._getframe()
        seen["running"] = position(FrameUtils.get_back_frame(seen["top"]))
        await asyncio.gather(child())

    asyncio.run(top())
    steps_the_child, waiting = seen["waiting"]
    assert steps_the_child and waiting == seen["running"]


@pytest.mark.parametrize(
    "parents, user_frames, expected",
    [
        ({}, {}, "default"),  # no parent task: f_back is none here, so the default base frame
        ({"t": "p", "p": "t"}, {}, None),  # the search comes back to a visited task
        ({f"t{i}" if i else "t": f"t{i + 1}" for i in range(12)}, {}, None),  # ten parents, no user frame
        ({"t": "p"}, {"p": "caller"}, "caller"),
        ({"t": "p"}, {"p": "self"}, None),  # the frame itself is no caller
    ],
)
def test_back_frame_task_walk(monkeypatch, parents, user_frames, expected):
    async def coro():
        return None

    frame = types.SimpleNamespace(f_code=coro.__code__, f_back=None)
    named = {"default": object(), "caller": object(), "self": frame}
    monkeypatch.setattr(FrameHelpers, "find_task_for_frame", staticmethod(lambda f: "t"))
    monkeypatch.setattr(FrameHelpers, "first_async_user_frame_above", staticmethod(lambda f: None))
    monkeypatch.setattr(TaskHelpers, "find_parent_task", staticmethod(parents.get))
    monkeypatch.setattr(
        FrameHelpers, "last_user_frame_in_task", staticmethod(lambda task: named.get(user_frames.get(task)))
    )
    result = FrameUtils.get_back_frame(frame, default_base_frame=named["default"])
    assert result is (None if expected is None else named[expected])


def test_canonic_called_from_traced_code_does_not_hang(fresh_filename_cache):
    # The scanner's hook asks canonic about every frame, including the cache's own Python frames
    # entered while traced code is inside canonic.
    import threading

    def hook(frame, event, arg):
        FrameUtils.canonic(frame.f_code.co_filename)
        return None

    def traced():
        sys.settrace(hook)
        try:
            FrameUtils.canonic("some/module.py")
        finally:
            sys.settrace(None)

    worker = threading.Thread(target=traced, daemon=True)
    worker.start()
    worker.join(timeout=10)
    assert not worker.is_alive()
