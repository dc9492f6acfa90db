"""The C trace function's own contract, with a fake scanner that records the entry points it calls:
which events reach Python, which frames it accepts, and how it unhooks."""
import sys
import threading
from types import SimpleNamespace

import numpy as np
import pytest

from vemo_ostrel import _native


class Captured:
    """Stands for a captured type (a data frame, a model)."""


class FakeScanner:
    """The scanner's face as the trace function sees it; `decide` plays the user-code test."""

    def __init__(self, decide=lambda code: True, stored=(), fail_on=None):
        self.events = []
        self._code_decisions = {}
        self.decide = decide
        self.fail_on = fail_on
        self.types_to_capture = (Captured,)
        self.parser_registry = SimpleNamespace(get=lambda frame: None)
        stored_ids = {id(v) for v in stored}
        self.scan_results = SimpleNamespace(_index=SimpleNamespace(has=lambda object_id: object_id in stored_ids))

    def _guarded(self, where, handler, *args):
        handler(*args)

    def _record(self, event, frame):
        if event == self.fail_on:
            raise LookupError(event)
        self._code_decisions.setdefault(frame.f_code, self.decide(frame.f_code))
        self.events.append((event, frame.f_code.co_name))

    def on_call(self, frame):
        self._record("call", frame)
        if not self._code_decisions[frame.f_code]:
            frame.f_trace_lines = False

    def on_line(self, frame):
        self._record("line", frame)

    def on_return(self, frame, value):
        self._record("return", frame)
        self.returned = value


def traced(scanner, body):
    """Run `body` with the trace function hooked in this thread, and unhook whatever happens."""
    saved = sys.gettrace()
    hook = _native.TraceFunction(scanner)
    try:
        hook.install()
        body()
    finally:
        sys.settrace(saved)
    return hook


def inner():
    x = 1
    return x


def library_call():
    return sys._getframe().f_trace_lines


def fit():
    return 0


def test_only_frames_entered_under_the_hook_get_line_and_return_events():
    scanner = FakeScanner()
    saved = sys.gettrace()

    def body():
        # this frame is entered before the hook: its own lines and return are never reported
        _native.TraceFunction(scanner).install()
        inner()
        y = 2  # noqa: F841

    try:
        body()
    finally:
        sys.settrace(saved)
    assert ("line", "body") not in scanner.events and ("return", "body") not in scanner.events
    assert scanner.events[:3] == [("call", "inner"), ("line", "inner"), ("line", "inner")]
    assert ("return", "inner") in scanner.events


def test_code_outside_user_code_stays_in_c_after_its_first_decision():
    scanner = FakeScanner(decide=lambda code: code.co_name not in {"library_call", "fit"})
    seen = []

    def body():
        for _ in range(3):
            seen.append(library_call())
        fit()
        fit()

    hook = traced(scanner, body)
    # the first call of a code object asks Python; later ones are decided in C, lines switched off
    assert scanner.events.count(("call", "library_call")) == 1
    assert seen == [False, False, False]
    assert not any(event == "line" and name == "library_call" for event, name in scanner.events)
    # a model hook's name reaches Python on every call, user code or not
    assert scanner.events.count(("call", "fit")) == 2


def kept_library():
    return sys._getframe()


def kept_user():
    x = 1
    return sys._getframe()


def test_decisions_kept_across_scans_are_taken_before_python_and_follow_a_clear():
    cache = _native.UserCodeCache()
    assert cache.put(kept_library(), False) and cache.put(kept_user(), True)
    # Python would call the library code user code: the kept decision wins, as the registry behind it would
    scanner = FakeScanner(decide=lambda code: code.co_name in {"kept_library", "kept_user"})
    scanner._lasting_decisions = cache

    def body():
        for _ in range(3):
            kept_library()
            kept_user()

    hook = traced(scanner, body)
    assert ("call", "kept_library") not in scanner.events
    assert not any(name == "kept_library" for _, name in scanner.events)
    assert scanner.events.count(("call", "kept_user")) == 3
    assert ("line", "kept_user") in scanner.events
    assert hook.python_calls[0] == 1 + 3  # body, and each call of the user function
    # a cleared cache (the registry cleared between scans) leaves the decision to Python again
    cache.clear()
    scanner = FakeScanner(decide=lambda code: code.co_name != "kept_library")
    scanner._lasting_decisions = cache
    traced(scanner, body)
    assert scanner.events.count(("call", "kept_library")) == 1
    # anything else in that place is no cache and is ignored
    scanner = FakeScanner(decide=lambda code: code.co_name != "kept_library")
    scanner._lasting_decisions = {kept_library.__code__: True}
    traced(scanner, body)
    assert scanner.events.count(("call", "kept_library")) == 1


def with_tables(scanner, flags=0):
    """Parser tables for every file: each line carries `flags`."""
    tables = SimpleNamespace(flags=np.full(1000, flags, dtype=np.uint16), loop_ids=np.full(1000, -1, dtype=np.int32))
    scanner.parser_registry = SimpleNamespace(get=lambda frame: SimpleNamespace(line_tables=tables))
    return scanner


def cyclic():
    items = [1, "text", (2.0, None)]
    items.append(items)
    return items


HAS_LINE_TARGETS = 1 << 8


@pytest.mark.parametrize(
    "value, flags, enters",
    [
        ([1, "a", (2.0, {3, 4})], 0, False),  # plain values all the way down
        (cyclic(), 0, False),  # a list that holds itself is walked once
        ({"key": Captured()}, 0, False),  # mappings are not walked
        ((x for x in [Captured()]), 0, False),  # nor generators
        ([(1, Captured())], 0, True),  # a captured instance inside lists and tuples
        (frozenset({Captured()}), 0, True),
        (Captured(), 0, True),
        (None, 0, True),  # the receiver of an in-place method is found in Python
        (range(3), 0, True),  # other sequences are left to Python
        (7, HAS_LINE_TARGETS, True),  # the receiving line assigns to a capture target
    ],
)
def test_returns_enter_python_only_with_capture_work(value, flags, enters):
    scanner = with_tables(FakeScanner(), flags)

    def give():
        return value

    def receive():
        got = give()
        return got

    traced(scanner, receive)
    assert (("return", "give") in scanner.events) == enters


def test_captured_types_are_read_again_once_the_script_imported_modules():
    class Joined:
        """A type whose library registers by name: captured once its module is imported."""

    class GrowingScanner(FakeScanner):
        reads = 0

        @property
        def types_to_capture(self):
            self.reads += 1
            return (Captured, Joined) if "joined_library" in sys.modules else (Captured,)

        @types_to_capture.setter
        def types_to_capture(self, value):
            pass

    scanner = with_tables(GrowingScanner())

    def give():
        return Joined()

    def receive():
        give()
        give()
        sys.modules["joined_library"] = SimpleNamespace()
        give()
        give()

    try:
        traced(scanner, receive)
    finally:
        sys.modules.pop("joined_library", None)
    assert scanner.events.count(("return", "give")) == 2
    # read when the hook was built and once after the import, not at every return
    assert scanner.reads == 2


def test_lines_without_a_stored_local_skip_python_once_the_code_is_known():
    stored_value = object()

    def quiet():
        a = 1
        b = a + 1
        return b

    def holds_state(v):
        a = v
        return a

    scanner = FakeScanner(stored=[stored_value])
    # with no parser tables known, every line of user code is handed to Python
    traced(scanner, quiet)
    assert scanner.events.count(("line", "quiet")) == 3
    scanner = FakeScanner(stored=[stored_value])
    with_tables(scanner)
    traced(scanner, lambda: (quiet(), holds_state(stored_value)))
    assert ("line", "quiet") not in scanner.events
    assert scanner.events.count(("line", "holds_state")) == 2


@pytest.mark.parametrize("failing", ["call", "line", "return"])
def test_an_error_in_an_entry_point_reaches_the_code_and_unhooks(failing):
    scanner = FakeScanner(fail_on=failing)
    saved = sys.gettrace()
    hook = _native.TraceFunction(scanner)

    def run():
        hook.install()
        inner()

    try:
        with pytest.raises(LookupError):
            run()
        assert sys.gettrace() is None
    finally:
        sys.settrace(saved)


def test_threads_are_hooked_through_the_shim_and_a_retired_hook_unhooks():
    scanner = FakeScanner()
    hook = _native.TraceFunction(scanner)
    saved = threading.gettrace()
    hooks_seen = []

    def work():
        inner()
        hooks_seen.append(sys.gettrace() is hook)

    threading.settrace(hook.thread_start)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
        hook.retire()
        scanner.events.clear()
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.settrace(saved)
    assert hooks_seen == [True, False]
    assert scanner.events == []
