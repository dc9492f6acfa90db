"""The C++ tracer family against the Python reference path: store index, frame hashes and keys,
user-code decisions."""
import asyncio
import gc
import sys
import threading
import types
import weakref
from contextlib import contextmanager

import pytest
import xxhash
from hypothesis import given
from hypothesis import strategies as st

from vemo_ostrel import _native
from vemo_ostrel.engine.entities.scanner import UnstructuredState
from vemo_ostrel.engine.implementations.scanner.helpers import tracer_switch
from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameUtils
from vemo_ostrel.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult, _ReferenceIndex


tracer_path = tracer_switch.forced


# -- the store index ------------------------------------------------------------------------------

HEX_A, HEX_B = "0123456789abcdef", "fedcba9876543210"
ELEMENTS = [
    "main",
    f"train,{HEX_A}",
    f"train,{HEX_B}",  # another invocation of train
    f"train_model,{HEX_A}",
    f"tra,{HEX_A}",
    f",{HEX_A}",  # a function with the empty name
    "for x in xs:,#6",
    "for x in xs:,#61",  # a text extension of the line-6 loop, never its prefix
    f"é,{HEX_B}",
    "train,0123456789ABCDEF",  # not a function element: upper-case digits
    "x\ud800,#2",
]
FUNCTION_NAMES = ["train", "train_model", "tra", "", "main", "é", "for x in xs:,#6", "train,0123456789ABCDEF", "x"]
OBJECT_IDS = [0, 1, 2, 2**63 + 5]


class Node:
    def __init__(self, object_id, func_stack):
        self.object_id, self.func_stack = object_id, func_stack


class DataNode(Node):
    pass


class AgentNode(Node):
    pass


class ModelNode(DataNode):
    pass


KINDS = [Node, DataNode, AgentNode, ModelNode]
stacks = st.lists(st.sampled_from(ELEMENTS), max_size=4).map(tuple)
operations = st.lists(
    st.one_of(
        st.tuples(st.just("add"), st.sampled_from(OBJECT_IDS), stacks, st.sampled_from(KINDS)),
        st.tuples(st.just("drop"), st.lists(st.booleans(), min_size=1, max_size=8)),
        st.tuples(st.just("replace"), st.integers(0, 50), st.sampled_from(KINDS)),
    ),
    max_size=40,
)


class IndexPair:
    """The store's way of driving an index, on both indexes over one dict."""

    def __init__(self):
        self.objects = {}
        self.native, self.reference = _native.StoreIndex(), _ReferenceIndex()
        self.rebuild(self.objects)

    def rebuild(self, objects):
        self.objects = objects
        self.native.rebuild(objects)
        self.reference.rebuild(objects)

    def add(self, state):
        key = (state.object_id, state.func_stack)
        stored = self.native.add(*key, state)
        assert stored is self.reference.add(*key, state)
        if stored is None:
            self.objects[key] = state

    def replace(self, key, state):
        self.objects[key] = state
        self.native.replace(*key, state)
        self.reference.replace(*key, state)

    def same(self, call, *args):
        ours, reference = getattr(self.native, call)(*args), getattr(self.reference, call)(*args)
        if isinstance(reference, list):
            assert len(ours) == len(reference) and all(a is b for a, b in zip(ours, reference)), (call, args)
        else:
            assert ours is reference or ours == reference, (call, args, ours, reference)


def check_every_lookup(pair, requests):
    assert len(pair.native) == len(pair.objects)
    for object_id in OBJECT_IDS + [3, -1]:
        for call in ("candidates", "first", "has"):
            pair.same(call, object_id)
        for request in requests:
            pair.same("get", object_id, request)
            for kind in [None] + KINDS:
                for fallback in (True, False):
                    pair.same("best", object_id, request, kind, fallback)
    for name in FUNCTION_NAMES:
        pair.same("last_with_function", name)


@given(operations, st.lists(stacks, max_size=6))
def test_index_answers_like_the_reference(ops, extra_requests):
    pair = IndexPair()
    for op in ops:
        if op[0] == "add":
            _, object_id, stack, kind = op
            pair.add(kind(object_id, stack))
        elif op[0] == "drop":  # a clean-up pass: a new dict without some entries, order kept
            keep = op[1]
            pair.rebuild({k: s for i, (k, s) in enumerate(pair.objects.items()) if keep[i % len(keep)]})
        elif pair.objects:
            key = list(pair.objects)[op[1] % len(pair.objects)]
            pair.replace(key, op[2](*key))
    stored = [k[1] for k in pair.objects]
    # requests that extend, cut and equal the stored stacks
    requests = set(stored) | {s[:-1] for s in stored} | {s + (ELEMENTS[6],) for s in stored} | set(extra_requests)
    check_every_lookup(pair, sorted(requests) + [()])


@pytest.mark.parametrize(
    "stored, request_stack, fallback, expected",
    [
        # the line-6 loop never encloses the line-61 one, though its text is a prefix
        ([("main",), ("main", "for x in xs:,#6")], ("main", "for x in xs:,#61", "g"), False, 0),
        # equal depth: the first stored wins the fallback
        ([("main", "a"), ("main", "b")], ("other",), True, 0),
        ([("main", "b"), ("main", "a")], ("other",), True, 0),
        ([("main", "b", "c"), ("main", "a")], ("other",), True, 1),
        # the deepest enclosing beats a shallower one stored first; an exact hit is taken as it is
        ([(), ("main",), ("main", "f")], ("main", "f", "g"), False, 2),
        ([("main", "f"), ("main",)], ("main",), False, 1),
        # nothing encloses a request shorter than every stored stack
        ([("main", "f")], (), False, None),
        ([("main", "f")], (), True, 0),
    ],
)
def test_index_ties_and_prefixes(stored, request_stack, fallback, expected):
    pair = IndexPair()
    states = [Node(7, stack) for stack in stored]
    for state in states:
        pair.add(state)
    assert pair.native.best(7, request_stack, None, fallback) is (None if expected is None else states[expected])
    pair.same("best", 7, request_stack, None, fallback)


def test_index_rejects_unknown_ids_and_bad_keys():
    index = _native.StoreIndex()
    index.add(5, ("main",), "s")
    assert not index.has(6) and index.candidates(6) == [] and index.first(6) is None
    assert index.best("5", ("main",), None, True) is None
    with pytest.raises(ValueError):
        index.add(-1, ("main",), "t")
    with pytest.raises(KeyError):
        index.replace(5, ("other",), "t")
    with pytest.raises(TypeError):
        index.rebuild({"not a key": 1})


def test_index_in_a_reference_cycle_is_collected():
    """The index holds the states; the collector must see through it."""
    state = Node(1, ("main",))
    watch = weakref.ref(state)
    index = _native.StoreIndex()
    index.add(1, ("main",), state)
    state.index = index
    del state, index
    gc.collect()
    assert watch() is None


# -- the store on both paths ------------------------------------------------------------------------

VALUES = [object() for _ in range(3)]
state_specs = st.lists(
    st.tuples(
        st.integers(0, len(VALUES) - 1),
        stacks,
        st.sampled_from([set(), {"a"}, {"b"}, {"a", "b"}]),
        st.sampled_from(["x", "y", None]),
        st.sampled_from([6, 61]),
        st.lists(st.integers(0, 30), max_size=2),  # parents among the states made before
    ),
    max_size=14,
)


def build_store(native, specs, labels):
    """The store of `specs` on one path; `labels` gets each made state's position in `specs`."""
    with tracer_path(native):
        store = CodeScannerResult()
    made = []
    for label, (value, stack, names, state_name, line, parents) in enumerate(specs):
        state = UnstructuredState(value=VALUES[value], func_stack=stack, names=set(names), line_no=line,
                                  state_name=state_name)
        labels[id(state)] = label
        for p in parents:
            if p < len(made):
                state.parent.add(made[p])
                made[p].children.add(state)
        made.append(state)
        store.add_result(state)
    return store


def store_view(store, labels):
    """Labels of everything the store answers, in order."""

    def label(state):
        return None if state is None else labels[id(state)]

    view = [[(label(s), sorted(s.names), sorted(label(c) for c in s.children)) for s in store.values]]
    for value in VALUES:
        view.append([label(s) for s in store.get_states_by_object_id(id(value))])
        view.append(label(store.get_state_by_object_id(id(value))))
        view.append(store.has_object_id(id(value)))
        for request in [(), ("main",), ("main", ELEMENTS[1]), ("main", ELEMENTS[7], ELEMENTS[1])]:
            view.append(label(store.get_best_state_by_id_and_func_stack(id(value), request)))
            view.append(label(store.get_parent_or_existing_state(value, request)))
    view.append([label(store.get_last_state_from_func_name(name)) for name in FUNCTION_NAMES])
    return view


@given(state_specs, st.sets(st.tuples(st.sampled_from(["x", "y"]), st.sampled_from([6, 61]))))
def test_store_clean_up_and_lookups_match_on_both_paths(specs, loop_vars):
    labels = {}
    stores = [build_store(native, specs, labels) for native in (True, False)]
    steps = [lambda s: None, CodeScannerResult.remove_nameless_states,
             lambda s: s.clean_up_loop_vars(set(loop_vars)), CodeScannerResult.remove_invalid_modelstates,
             CodeScannerResult.clear]
    for step in steps:
        for store in stores:
            step(store)
        assert store_view(stores[0], labels) == store_view(stores[1], labels)


# -- frame keys and hashes ------------------------------------------------------------------------


def reference_hash(frame, seed):
    code = frame.f_code
    text = str((code.co_filename, code.co_name, code.co_firstlineno, frame.f_lineno, frame.f_lasti, id(code)))
    return xxhash.xxh64(text.encode("utf-8"), seed=seed).hexdigest()


class FrameChecker:
    """A trace function comparing both paths' keys and hashes on every live frame and its caller."""

    SEEDS = (0, 1, 2**32 + 7, 2**64 - 1)

    def __init__(self):
        self.registry = FrameRegistry()
        self.checked = 0
        self.mismatches = []
        self.names = set()

    def compare(self, frame):
        count = self.registry[frame]
        for seed in self.SEEDS + (id(frame) + frame.f_lasti + count,):
            ours, reference = _native.frame_hash(frame, seed), reference_hash(frame, seed)
            our_key, reference_key = _native.frame_key(frame, count), ((id(frame), count, frame.f_lasti),)
            if (ours, our_key) != (reference, reference_key):
                self.mismatches.append((frame.f_code.co_name, seed, ours, reference, our_key, reference_key))
        self.checked += 1

    def __call__(self, frame, event, arg):
        if frame.f_code.co_filename != __file__ and not frame.f_code.co_filename.startswith("<odd"):
            return None
        self.names.add(frame.f_code.co_name)
        if event == "call":
            self.registry.add(frame)
        self.compare(frame)
        if frame.f_back is not None:
            self.compare(frame.f_back)
        return self

    @contextmanager
    def tracing(self):
        threading.settrace(self)
        sys.settrace(self)
        try:
            yield self
        finally:
            sys.settrace(None)
            threading.settrace(None)


def closures_in_a_loop():
    total = 0
    for i in range(3):
        def add(x, i=i):
            return x + i
        total = add(total)
    return total


def generators_in_a_loop():
    out = []
    for n in range(3):
        gen = (v * 2 for v in range(n))
        out.extend(gen)

        def counter(k):
            yield from range(k)
        out.extend(counter(n))
    return out


def in_threads():
    results = []

    def work(k):
        results.append(sum(range(k)))
    threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sorted(results)


def asyncio_tasks():
    async def leaf(k):
        await asyncio.sleep(0)
        return k

    async def main():
        first = await asyncio.gather(leaf(1), leaf(2))
        async with asyncio.TaskGroup() as group:
            task = group.create_task(leaf(3))
        return first + [task.result()]
    return asyncio.run(main())


def odd_names():
    """Code whose file and function names need quoting, escapes and non-ASCII in their text."""
    source = "def f\u00e9(x):\n    y = x + 1\n    return y\nresult = f\u00e9(1)\n"
    for filename in ["<odd 'quote'>", '<odd "both" \'x\'>', "<odd back\\slash\u00e9\ud800\n>"]:
        exec(compile(source, filename, "exec"), {})


@pytest.mark.parametrize(
    "snippet, inner",
    [
        (closures_in_a_loop, {"add"}),
        (generators_in_a_loop, {"<genexpr>", "counter"}),
        (in_threads, {"work"}),
        (asyncio_tasks, {"leaf", "main"}),
        (odd_names, {"f\u00e9", "<module>"}),
    ],
)
def test_frame_hash_and_key_match_the_reference_on_live_frames(snippet, inner):
    checker = FrameChecker()
    with checker.tracing():
        snippet()
    assert inner <= checker.names and checker.mismatches == []


def test_frame_hash_and_key_of_finished_frames():
    frames = []

    def keep():
        frames.append(sys._getframe())
    for _ in range(3):
        keep()
    gen = (sys._getframe() for _ in range(1))
    frames.append(next(gen))
    registry = FrameRegistry()
    registry.add(frames[0])
    for frame in frames:
        for seed in (0, 123456789):
            paths = []
            for native in (True, False):
                with tracer_path(native):
                    paths.append((FrameUtils.create_hash_from_frame(frame, seed),
                                  FrameUtils.build_frame_key(frame, registry)))
            assert paths[0] == paths[1] == (reference_hash(frame, seed), ((id(frame), registry[frame], frame.f_lasti),))
    with pytest.raises(OverflowError):
        _native.frame_hash(frames[0], -1)
    with pytest.raises(TypeError):
        _native.frame_hash(object(), 0)


# -- user-code decisions ----------------------------------------------------------------------------


def frame_of(source, filename, global_ns=None):
    """The frame of module code compiled under `filename`, kept after it ran."""
    namespace = {} if global_ns is None else global_ns
    exec(compile(source + "import sys\nframe = sys._getframe()\n", filename, "exec"), namespace)
    return namespace["frame"]


def sample_frames():
    frames = [sys._getframe(), frame_of("", "/tmp/job.py"), frame_of("", "/tmpdata/x.py"),
              frame_of("", "/opt/library/y.py"), frame_of("", "/opt/lib/z.py"), frame_of("", "<frozen abc>"),
              frame_of("", "rel/a.py"), frame_of("", "<string>")]
    for origin in ["/home/u/app.py", "/tmp/spec.py"]:
        frames.append(frame_of("", "<string>", {"__spec__": types.SimpleNamespace(origin=origin)}))
    return frames


@pytest.mark.parametrize(
    "skip, initial",
    [
        (None, None),
        (set(), None),
        ({"/opt/lib"}, None),
        ({"/opt/lib", "/home"}, {"/tmp/job.py": True, "/opt/lib/z.py": True}),
    ],
)
def test_user_code_decisions_match_the_reference(skip, initial):
    frames = sample_frames()
    with tracer_path(True):
        ours = UserCodeRegistry(initial, skip)
    with tracer_path(False):
        reference = UserCodeRegistry(initial, skip)
    for _ in range(2):  # the second round is answered from the caches
        assert [ours.is_user_code(f) for f in frames] == [reference.is_user_code(f) for f in frames]
        assert ours._user_code_cache == reference._user_code_cache
    ours.clear()
    reference.clear()
    assert [ours.is_user_code(f) for f in frames] == [reference.is_user_code(f) for f in frames]


def test_user_code_cache_skips_the_file_name_but_never_for_string_code(monkeypatch):
    with tracer_path(True):
        registry = UserCodeRegistry(skip_module_paths=set())
    code = compile("import sys\nframe = sys._getframe()\n", "<string>", "exec")
    user, temp = ({"__spec__": types.SimpleNamespace(origin=o)} for o in ("/home/u/app.py", "/tmp/spec.py"))
    exec(code, user)
    exec(code, temp)
    # one code object, two globals: the name comes from the frame, so no decision per code object
    assert registry.is_user_code(user["frame"]) is True
    assert registry.is_user_code(temp["frame"]) is False
    # a frame of a file of the user's (this test file may lie in a temporary checkout)
    user_file = {}
    exec(compile("import sys\ndef here():\n    return sys._getframe()\n", "/home/u/app.py", "exec"), user_file)
    me = user_file["here"]()
    assert registry.is_user_code(me) is True
    calls = []
    original = FrameUtils.get_filename_from_frame
    monkeypatch.setattr(FrameUtils, "get_filename_from_frame", lambda f: calls.append(f) or original(f))
    assert registry.is_user_code(me) is True and calls == []
    registry.clear()
    assert registry.is_user_code(me) is True and calls == [me]


def test_user_code_decisions_from_threads():
    """Threads deciding and clearing at once never see a decision the map would not give."""
    with tracer_path(True):
        registry = UserCodeRegistry(skip_module_paths={"/opt/lib"})
    with tracer_path(False):
        reference = UserCodeRegistry(skip_module_paths={"/opt/lib"})
    frames = sample_frames()
    expected = [reference.is_user_code(f) for f in frames]
    seen = []

    def work():
        for _ in range(200):
            seen.append([registry.is_user_code(f) for f in frames])
            registry.clear()
    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(decisions == expected for decisions in seen)
