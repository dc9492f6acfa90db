import sys
import textwrap
import threading

import pytest

from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameUtils
from vemo_ostrel.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry


@pytest.fixture(autouse=True)
def _config_home(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))


def call_back(fn, x):
    """Foreign code (a file without a parser) that calls user code back."""
    return fn(x)


def trace_script(source):
    """Run `source` as the scanner does (compiled as "<string>") under a small trace harness.

    Returns the builder and, per traced line event of the script, (line, stack, frame id, local x).
    """
    source = textwrap.dedent(source)
    parsers, functions, frames = ParserRegistry(), UserFunctionRegistry(), FrameRegistry()
    parsers["<string>"] = AstParser(source)
    builder = FrameStackBuilder(parsers=parsers, user_functions=functions, frame_registry=frames)
    events = []

    def local(frame, event, arg):
        if event == "line":
            events.append((frame.f_lineno, builder.create_func_stack(frame), id(frame), frame.f_locals.get("x")))
        return local

    def tracer(frame, event, arg):
        if frame.f_code.co_filename != "<string>":
            return None
        if FrameUtils.is_fresh_call(frame):
            frames.add(frame)
        return local

    code = compile(source, "<string>", "exec")
    sys.settrace(tracer)
    threading.settrace(tracer)
    try:
        exec(code, {"__name__": "__main__", "call_back": call_back})
    finally:
        sys.settrace(None)
        threading.settrace(None)
    return builder, events


def stacks_at(events, line):
    return [stack for lineno, stack, *_ in events if lineno == line]


def split(stack):
    """Function elements' hashes replaced by their position among the distinct hashes."""
    return [element.split(",")[0] if "," in element and "#" not in element else element for element in stack]


def test_worked_example():
    builder, events = trace_script(
        """
        def g(x):
            y = x + 1
            return y
        def f(x):
            return g(x)
        for i in range(2):
            z = f(i)
        """
    )
    first, second = stacks_at(events, 3)
    assert split(first) == ["main", "for i in range(2):,#7", "f", "g"]
    assert len(first[2].split(",")[1]) == 16
    # another invocation, another element; the loop element stays
    assert first[:2] == second[:2] and first[2] != second[2] and first[3] != second[3]
    assert stacks_at(events, 8) == [("main", "for i in range(2):,#7")] * 2
    # every line of one invocation outside its loops shares one stack
    assert stacks_at(events, 4)[0] == first
    assert builder.user_functions.get_all() == {"g", "f", "main"}


def test_recursion_gives_one_element_per_invocation():
    _, events = trace_script(
        """
        def r(n):
            if n:
                return r(n - 1)
            return n
        r(2)
        """
    )
    (deepest,) = stacks_at(events, 5)
    assert split(deepest) == ["main", "r", "r", "r"]
    assert len(set(deepest[1:])) == 3


def test_closure_called_in_loop_with_reused_frames():
    _, events = trace_script(
        """
        def outer():
            k = 1
            def inner(x):
                y = x + k
                return y
            for i in range(4):
                inner(i)
        outer()
        """
    )
    inner = [(stack, frame_id) for line, stack, frame_id, _ in events if line == 5]
    assert len(inner) == 4
    assert all(split(stack) == ["main", "outer", "for i in range(4):,#7", "inner"] for stack, _ in inner)
    # the interpreter hands out the same frame address again; the count keeps invocations apart
    assert len({frame_id for _, frame_id in inner}) < 4
    assert len({stack for stack, _ in inner}) == 4


def test_generators_recreated_in_loop():
    _, events = trace_script(
        """
        def gen(n):
            for j in range(n):
                yield j
        for i in range(2):
            for v in gen(2):
                w = v
        """
    )
    stacks = stacks_at(events, 4)
    assert len(stacks) == 4
    assert all(
        split(s) == ["main", "for i in range(2):,#5", "for v in gen(2):,#6", "gen", "for j in range(n):,#3"]
        for s in stacks
    )
    # both resumptions of one generator are one invocation; the next generator is another
    assert stacks[0] == stacks[1] and stacks[2] == stacks[3] and stacks[0] != stacks[2]


def test_foreign_callers_and_threads():
    _, events = trace_script(
        """
        import threading
        def cb(x):
            y = x
            return y
        call_back(cb, 1)
        for i in range(1):
            call_back(cb, 2)
        t = threading.Thread(target=cb, args=(3,))
        t.start()
        t.join()
        """
    )
    outside, inside, thread = stacks_at(events, 4)
    assert split(outside) == ["main", "cb"]
    assert split(inside) == ["main", "for i in range(1):,#7", "main", "cb"]
    assert split(thread) == ["main", "cb"]


def test_empty_stack_cache_and_clear():
    parsers, functions, frames = ParserRegistry(), UserFunctionRegistry(), FrameRegistry()
    builder = FrameStackBuilder(parsers=parsers, user_functions=functions, frame_registry=frames)
    outermost = sys._getframe()
    while outermost.f_back is not None:
        outermost = outermost.f_back
    assert builder.create_func_stack(outermost) == ()
    assert builder._frame_stack_cache == {FrameUtils.build_frame_key(outermost, frames): ()}

    seen = []

    def probe():
        frame = sys._getframe(1)
        first = builder.create_func_stack(frame)
        seen.append(functions.get_all())
        functions.clear()
        seen.append(builder.create_func_stack(frame) is first)
        seen.append(functions.get_all())
        builder.clear_cache()
        builder.create_func_stack(frame)
        seen.append(functions.get_all())

    source = "probe()\n"
    parsers["<string>"] = AstParser(source)
    exec(compile(source, "<string>", "exec"), {"__name__": "__main__", "probe": probe})
    assert seen == [{"main"}, True, set(), {"main"}]


def test_asyncio_tasks_are_attributed_to_the_awaiting_user_frame():
    _, events = trace_script(
        """
        import asyncio
        async def leaf(x):
            y = x
            return y
        async def main_coro():
            a = await leaf(1)
            r = await asyncio.gather(leaf(3), leaf(4))
            async with asyncio.TaskGroup() as tg:
                tg.create_task(leaf(5))
            t = asyncio.create_task(leaf(2))
            b = await t
        asyncio.run(main_coro())
        """
    )
    by_x = {x: stack for line, stack, _, x in events if line == 4}
    assert set(by_x) == {1, 2, 3, 4, 5}
    awaiting = [stack for line, stack, *_ in events if line == 7][0]
    assert split(awaiting) == ["main", "main_coro"]
    # awaited directly, gathered, in a task group or as `await task`: every leaf nests under
    # main_coro's own stack, although main_coro waits at the top of a task that has no parent
    for x in range(1, 6):
        assert by_x[x][:2] == awaiting and split(by_x[x]) == ["main", "main_coro", "leaf"], x
    assert len(set(by_x.values())) == 5
