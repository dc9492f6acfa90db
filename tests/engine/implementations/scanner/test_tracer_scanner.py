import asyncio
import logging
import sys
import textwrap
import threading
from types import SimpleNamespace

import pandas as pd
import pytest

from vemo_ostrel.engine.implementations.scanner import tracer_scanner as tracer_module
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
from vemo_ostrel.engine.implementations.scanner.helpers import capture_utils, tracer_switch
from vemo_ostrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation, code_tree


@pytest.fixture(scope="module")
def scanner():
    return DebuggerCodeScanner()


def scan(scanner, source, **scan_globals):
    return scanner.scan_code(textwrap.dedent(source), {"__file__": "script.py", **scan_globals})


class Recorder:
    """Stands in for frame capture: records what the dispatch hands it."""

    def __init__(self):
        self.calls, self.lines, self.returns = [], [], []

    def guarded_capture_from_call(self, frame, parser_registry, func_stack, scan_results, locals_snapshot):
        self.calls.append((frame.f_code.co_name, dict(locals_snapshot)))

    def guarded_capture_line(self, frame, locals_items, func_stack, capture_config):
        self.lines.append((frame.f_code.co_name, frame.f_lineno))

    def guarded_capture_from_return(self, frames, return_value, function_mapping, return_capture_config):
        self.returns.append((frames.called_frame.f_code.co_name, frames.caller_frame.f_code.co_name, return_value))

    make_return_tuple_var = staticmethod(capture_utils.make_return_tuple_var)
    CaptureConfig = staticmethod(SimpleNamespace)
    ReturnCaptureConfig = staticmethod(SimpleNamespace)
    CallerCalledFrameConfig = staticmethod(SimpleNamespace)


@pytest.fixture
def recorder(monkeypatch):
    fake = Recorder()
    monkeypatch.setattr(tracer_module, "capture_utils", fake)
    return fake


# -- the run: failures, exits and what the host keeps -------------------------------------------------


def test_failure_of_the_script_is_the_scan_error_at_its_line(scanner, recorder):
    result = scan(
        scanner,
        """\
        import pandas as pd
        frame = pd.DataFrame({"a": [1]})
        raise ValueError("bad value")
        after = 1
        """,
    )
    error = result.scan_errors
    assert (error["type"], error["message"], error["filename"], error["line_number"]) == (
        "ValueError",
        "bad value",
        "<string>",
        3,
    )
    assert "ValueError: bad value" in error["traceback"]
    assert result.scanner_errors == []


def test_failure_inside_a_library_points_at_the_users_calling_line(scanner, recorder):
    result = scan(scanner, "import json\n\njson.loads('{')\n")
    assert (result.scan_errors["type"], result.scan_errors["line_number"]) == ("JSONDecodeError", 3)


@pytest.mark.parametrize(
    "exit_call, error",
    [
        ("sys.exit()", None),
        ("sys.exit(0)", None),
        ("raise SystemExit(None)", None),
        ("sys.exit(2)", ("SystemExit", "2", 4)),
        ("sys.exit('stopped early')", ("SystemExit", "stopped early", 4)),
    ],
)
def test_exit_codes(scanner, recorder, exit_call, error):
    result = scan(scanner, f"import sys\nimport pandas as pd\nframe = pd.DataFrame()\n{exit_call}\nnever = 1\n")
    got = result.scan_errors and (
        result.scan_errors["type"],
        result.scan_errors["message"],
        result.scan_errors["line_number"],
    )
    assert got == error


@pytest.mark.parametrize(
    "interrupt", ["raise KeyboardInterrupt", "import signal\nsignal.raise_signal(signal.SIGINT)"]
)
def test_an_interrupt_ends_the_script_as_its_scan_error_and_the_hooks_are_put_back(scanner, recorder, interrupt):
    def previous(frame, event, arg):
        return None

    old, old_thread = sys.gettrace(), threading.gettrace()
    sys.settrace(previous)
    threading.settrace(previous)
    try:
        result = scan(scanner, f"rows = [1, 2]\n{interrupt}\nnever = 1\n")
        error = result.scan_errors
        assert (error["type"], error["line_number"]) == ("KeyboardInterrupt", interrupt.count("\n") + 2)
        assert (sys.gettrace(), threading.gettrace()) == (previous, previous)
        result = scan(scanner, "x = 1\n")
        assert result.scan_errors is None
        assert (sys.gettrace(), threading.gettrace()) == (previous, previous)
    finally:
        sys.settrace(old)
        threading.settrace(old_thread)


@pytest.mark.parametrize("replace", ["sys.stdout = None", "sys.stderr = None", "sys.stdout = sys.stderr = open(os.devnull, 'w')"])
def test_a_script_that_replaces_its_output_streams_leaves_the_hosts_alone(scanner, recorder, replace):
    host = sys.stdout, sys.stderr
    result = scan(scanner, f"import os, sys\n{replace}\nrows = [1]\n")
    assert result.scan_errors is None and (sys.stdout, sys.stderr) == host


def test_input_reads_an_empty_stream_and_the_hosts_stdin_stays(scanner, recorder):
    host_stdin = sys.stdin
    result = scan(scanner, "answer = input('continue? ')\n")
    assert (result.scan_errors["type"], result.scan_errors["line_number"]) == ("EOFError", 1)
    assert sys.stdin is host_stdin


def test_a_script_runs_its_own_event_loop_inside_a_running_host_loop(scanner, recorder):
    source = """\
    import asyncio

    async def double(n):
        await asyncio.sleep(0)
        return 2 * n

    answer = asyncio.run(double(21))
    """

    async def host():
        loop = asyncio.get_running_loop()
        result = scan(scanner, source)
        assert asyncio.get_running_loop() is loop
        return result

    result = asyncio.run(host())
    assert result.scan_errors is None


def test_annotations_are_not_evaluated(scanner, recorder):
    result = scan(scanner, "def f(x: NotDefinedYet) -> Nowhere:\n    return x\n\ny = f(1)\n")
    assert result.scan_errors is None


def test_syntax_error_propagates_before_anything_runs(scanner, recorder):
    with pytest.raises(Exception):
        scan(scanner, "def broken(:\n")
    assert recorder.calls == [] and recorder.lines == []


# -- dispatch ------------------------------------------------------------------------------------------


def test_events_of_user_code_reach_capture_and_library_lines_do_not(scanner, recorder, monkeypatch):
    # the reference dispatch hands capture every user line; the C trace function leaves out the
    # lines that have nothing to capture, which a recorder that stores nothing makes all of them
    monkeypatch.setattr(tracer_switch, "NATIVE", False)
    scan(
        scanner,
        """\
        import pandas as pd

        def load(text):
            data = pd.DataFrame({"a": [text]})
            return data

        result = load('x')
        """,
    )
    assert [name for name, _ in recorder.calls] == ["<module>", "load"]
    assert recorder.calls[1][1] == {"text": "x"}
    # pandas' own lines never come, the user function's lines do
    assert {name for name, _ in recorder.lines} == {"<module>", "load"}
    assert ("load", 4) in recorder.lines and ("load", 5) in recorder.lines
    # the library's constructor hands its new frame to the user's line; returns between
    # library frames and the user function's return into the module are all examined
    receivers = [(called, caller) for called, caller, _ in recorder.returns]
    assert ("__init__", "load") in receivers and ("load", "<module>") in receivers
    assert {caller for _, caller in receivers} == {"load", "<module>"}


def test_code_made_by_exec_elsewhere_is_not_the_script(scanner, recorder):
    scan(
        scanner,
        """\
        from collections import namedtuple
        from dataclasses import dataclass

        @dataclass
        class Point:
            x: int
            y: int

        Pair = namedtuple("Pair", "a b")
        p = Point(1, 2)
        q = Pair(1, 2)
        """,
    )
    # dataclass __init__ and namedtuple __new__ run from "<string>" code that is not the script's
    assert [name for name, _ in recorder.calls] == ["<module>", "Point"]
    assert {name for name, _ in recorder.lines} <= {"<module>", "Point"}


def test_code_tree_holds_nested_functions_classes_and_comprehensions():
    code = compile("def f():\n    def g():\n        return [i for i in ()]\nclass C:\n    pass\n", "<string>", "exec")
    names = {c.co_name for c in code_tree(code)}
    assert {"<module>", "f", "g", "<listcomp>", "C"} <= names


class _FitWithoutLabels:
    """A model whose fit has no "y": the fit hook cannot read its labels."""

    def fit(self, data):
        return self

    def predict(self, rows):
        return [0 for _ in rows]


def test_failures_inside_the_scanner_are_scanner_errors_and_tracing_goes_on(scanner, recorder, caplog, monkeypatch):
    def failing_hook(frame, scan_results):
        raise RuntimeError("hook broke")

    monkeypatch.setitem(scanner.tracer_scanner._tracked_function_handlers, "fit", failing_hook)
    monkeypatch.setattr(tracer_switch, "NATIVE", False)  # every user line reaches the recorder there
    with caplog.at_level(logging.WARNING):
        result = scan(
            scanner,
            """\
            def fit(self):
                return 1

            class Model:
                def fit(self, data):
                    return self

                def predict(self, rows):
                    return rows

            model = Model().fit([1])
            after = fit(None)
            """,
        )
    assert result.scan_errors is None
    errors = [(e["type"], e["message"], e["line_number"]) for e in result.scanner_errors]
    # the hook runs on the method's call event: the failure is recorded at the method's first line
    assert errors == [("RuntimeError", "hook broke", 5)]
    assert "hook broke" in caplog.text
    # the user's call of the method still went on to call capture, and later lines were traced
    assert [name for name, _ in recorder.calls].count("fit") == 2
    assert ("<module>", 12) in recorder.lines


@pytest.mark.parametrize(
    "call, error",
    [
        ("model.predict([[1, 2]])", ("ValueError", 8)),  # a plain list is no registered data type
        ("model.predict(None)", ("ValueError", 8)),
        ("model.predict(sparse.csr_matrix([[1, 2]]))", ("ValueError", 8)),
        ("model.fit([[1, 2]])", ("KeyError", 5)),  # fit(self, data) has no "y"
    ],
)
def test_model_hook_failures_are_scanner_errors(scanner, call, error):
    source = f"""\
    class Model:
        def __init__(self):
            self.ready = True

        def fit(self, data):
            return self

        def predict(self, x):
            return [0]

    from scipy import sparse
    model = Model()
    out = {call}
    after = out
    """
    result = scan(scanner, source)
    assert result.scan_errors is None
    assert [(e["type"], e["line_number"]) for e in result.scanner_errors] == [error]


def test_thread_that_outlives_its_scan_unhooks_itself_when_the_next_one_starts(scanner, recorder):
    proceed, done = threading.Event(), threading.Event()
    seen = {}
    source = """\
    import threading

    def late_work():
        proceed.wait()
        for _ in range(3):
            str(1)
        seen["trace"] = __import__("sys").gettrace()
        done.set()

    worker = threading.Thread(target=late_work)
    worker.start()
    """
    scan(scanner, source, proceed=proceed, done=done, seen=seen)
    recorder.lines.clear()
    scan(scanner, "proceed.set()\ndone.wait(5)\n", proceed=proceed, done=done)
    assert done.is_set()
    assert seen["trace"] is None
    assert not any(name == "late_work" for name, _ in recorder.lines)


def test_user_threads_are_traced_into_the_scan(scanner, recorder):
    scan(
        scanner,
        """\
        import threading

        def work(n):
            total = n * 2
            return total

        workers = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        """,
    )
    assert [name for name, _ in recorder.calls].count("work") == 2


# -- return capture --------------------------------------------------------------------------------------


def test_returned_sequences_are_walked_depth_first_from_the_right(scanner, recorder):
    a, b, c = (pd.DataFrame({"v": [i]}) for i in range(3))
    scan(
        scanner,
        """\
        def make():
            return a, [b, c]

        out = make()
        """,
        a=a,
        b=b,
        c=c,
    )
    returned = [value for called, _, value in recorder.returns if called == "make"]
    assert [id(v) for v in returned] == [id(c), id(b), id(a)]


@pytest.mark.parametrize(
    "build",
    [
        "box = []\n    box.append(box)\n    box.append(frame)",
        "box = [[]]\n    box[0].append(box)\n    box.append(frame)",
        "box = (frame, [])\n    box[1].append(box)",
    ],
)
def test_sequences_that_hold_themselves_are_walked_once(scanner, recorder, build):
    frame = pd.DataFrame({"v": [1]})
    result = scan(scanner, f"def make():\n    {build}\n    return box\n\nout = make()\n", frame=frame)
    assert result.scan_errors is None
    returned = [value for called, _, value in recorder.returns if called == "make"]
    assert [id(v) for v in returned] == [id(frame)]


def test_in_place_methods_hand_over_their_receiver(scanner, recorder):
    frame = pd.DataFrame({"v": [2, 1]})
    scan(scanner, "frame.sort_values('v', inplace=True)\n", frame=frame)
    assert any(value is frame for _, caller, value in recorder.returns if caller == "<module>")


def test_strings_maps_and_generators_are_not_expanded(scanner, recorder):
    frame = pd.DataFrame({"v": [1]})
    scan(
        scanner,
        """\
        def gen():
            yield frame

        def make():
            return "text", map(str, [frame]), gen()

        out = make()
        """,
        frame=frame,
    )
    assert not any(value is frame for _, _, value in recorder.returns)


def test_two_scans_give_two_stores_and_the_first_stays(scanner, recorder):
    first = scan(scanner, "x = 1\n")
    second = scan(scanner, "y = 2\n")
    assert first is not second
    assert scanner.tracer_scanner.scan_results is second


def test_only_user_callers_tie_a_call_to_its_call_site(scanner, recorder, monkeypatch):
    from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser

    ties = []
    monkeypatch.setattr(
        AstParser,
        "parse_user_function",
        lambda self, called, caller: ties.append((called.scope().name, caller.lineno)),
    )
    scan(
        scanner,
        """\
        from dataclasses import dataclass

        def double(v):
            return 2 * v

        @dataclass
        class Point:
            x: int

            def __post_init__(self):
                self.x = double(self.x)

        p = Point(1)
        """,
    )
    # __post_init__ is called by the generated __init__, whose lines are not the script's
    assert ties == [("double", 11)]


def test_nameless_intermediates_leave_the_store(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd

        raw = pd.DataFrame({"a": [1.0, None, 3.0]})
        clean = raw.dropna().reset_index(drop=True)
        """,
    )
    states = {s.state_name: s for s in result.values}
    assert set(states) == {"raw", "clean"}
    assert [p.state_name for p in states["clean"].parent] == ["raw"]
    assert all(s.names for s in result.values)


def test_values_returned_by_generated_code_are_captured_without_scanner_errors(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        from collections import namedtuple
        from dataclasses import dataclass, field

        Split = namedtuple("Split", "train test")

        @dataclass
        class Holder:
            frame: pd.DataFrame
            extra: pd.DataFrame = field(default_factory=pd.DataFrame)

        raw = pd.DataFrame({"a": [1, 2, 3, 4]})
        parts = Split(raw.head(2), raw.tail(2))
        train = parts.train
        holder = Holder(raw)
        """,
    )
    assert result.scanner_errors == []
    assert {"raw", "train"} <= set(result.list_dataframes())


def test_generated_code_between_user_frames_adds_no_script_lines_to_stacks(scanner):
    # the generated dataclass __init__ runs its calls at its own lines 3 and 4, which fall in
    # the script's loops here: read with the script's parser they would add loop elements
    result = scan(
        scanner,
        """\
        import pandas as pd
        for unrelated in range(1):
            for inner in range(1):
                pass
        from dataclasses import dataclass, field

        def make_extra():
            extra = pd.DataFrame({"b": [1]})
            return extra

        @dataclass
        class Holder:
            frame: pd.DataFrame
            extra: pd.DataFrame = field(default_factory=make_extra)

            def __post_init__(self):
                kept = self.frame.dropna()
                self.kept = kept

        raw = pd.DataFrame({"a": [1.0, None]})
        holder = Holder(raw)
        """,
    )
    stacks = {name: [e.split(",")[0] for e in result.get_dataframe_state(name).func_stack] for name in ("extra", "kept")}
    assert stacks == {"extra": ["main", "make_extra"], "kept": ["main", "__post_init__"]}
    assert result.scanner_errors == []


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_a_thread_left_running_by_one_scan_never_writes_into_the_next(native):
    worker_source = """\
    import threading
    import pandas as pd

    def work():
        while not stop.is_set():
            frame_of_a = pd.DataFrame({"from_a": [1, 2, 3]})
            more_of_a = frame_of_a.assign(extra=1)
            padded_a = more_of_a.rename(columns={"extra": "x"})
            started.set()

    threading.Thread(target=work, daemon=True).start()
    started.wait(10)
    """
    later_source = "import pandas as pd\nframe_b = pd.DataFrame({'b': [1]})\nmore_b = frame_b.assign(y=2)\n"
    with tracer_switch.forced(native):
        scanner = DebuggerCodeScanner()
        for _ in range(10):
            stop, started = threading.Event(), threading.Event()
            try:
                scan(scanner, worker_source, stop=stop, started=started)
                for _ in range(3):
                    result = scan(scanner, later_source)
                    names = set().union(*(state.names for state in result.values))
                    assert names <= {"frame_b", "more_b", "pd"}, names
                    assert result.scanner_errors == [] and result.scan_errors is None
            finally:
                stop.set()


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_a_handler_still_running_when_the_next_scan_starts_keeps_to_its_own_scan(native):
    # Capturing a returned value checks it against the model protocol, which reads the user's
    # __getattr__ inside the handler: the worker is held there while the next scan starts.
    worker_source = """\
    import threading
    import pandas as pd

    class Model:
        def __getattr__(self, name):
            inside.set()
            resume.wait(10)
            raise AttributeError(name)

    def make():
        frame_of_a = pd.DataFrame({"from_a": [1, 2]})
        return frame_of_a, Model()

    def work():
        got_a, model_a = make()
        done.set()

    threading.Thread(target=work, daemon=True).start()
    inside.wait(10)
    """
    later_source = """\
    import pandas as pd
    frame_b = pd.DataFrame({"b": [1]})
    resume.set()
    done.wait(10)
    """
    inside, resume, done = threading.Event(), threading.Event(), threading.Event()
    with tracer_switch.forced(native):
        scanner = DebuggerCodeScanner()
        try:
            first = scan(scanner, worker_source, inside=inside, resume=resume, done=done)
            assert inside.is_set()
            later = scan(scanner, later_source, inside=inside, resume=resume, done=done)
        finally:
            resume.set()
    assert done.is_set()
    assert set().union(*(state.names for state in later.values)) <= {"frame_b", "pd"}
    assert later.scanner_errors == [] and later.scan_errors is None
    assert first.scan_errors is None


HELPER_SOURCE = """\
import pandas as pd

def prepare():
    inner = pd.DataFrame({"a": [1, 2]})
    return inner.assign(b=1)
"""
HELPER_SCRIPT = "from vemo_prep_helper import prepare\n\nframe = prepare()\nmore = frame.assign(c=2)\n"


@pytest.fixture
def helper_file(monkeypatch):
    """A user's helper module in a folder outside /tmp (the scanner counts /tmp as library code)."""
    import shutil
    import uuid
    from pathlib import Path

    repo = Path(__file__).resolve().parents[4]
    base = repo / "build" if not str(repo).startswith("/tmp/") else Path.home() / ".cache" / "vemo-ostrel-tests"
    folder = base / "test-workspaces" / uuid.uuid4().hex
    folder.mkdir(parents=True)
    (folder / "vemo_prep_helper.py").write_text(HELPER_SOURCE)
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.delitem(sys.modules, "vemo_prep_helper", raising=False)
    yield str(folder / "vemo_prep_helper.py")
    sys.modules.pop("vemo_prep_helper", None)
    shutil.rmtree(folder, ignore_errors=True)


def _names_and_lines(result):
    return sorted((sorted(state.names), state.line_no) for state in result.values)


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_a_repeated_scan_decides_as_the_first_and_follows_a_new_user_code_registry(native, helper_file):
    from vemo_ostrel.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry

    with tracer_switch.forced(native):
        scanner = DebuggerCodeScanner()
        tracer = scanner.tracer_scanner
        first = scan(scanner, HELPER_SCRIPT)
        first_traces = list(tracer._native_traces)
        assert any("inner" in state.names for state in first.values)
        again = scan(scanner, HELPER_SCRIPT)
        assert _names_and_lines(again) == _names_and_lines(first)
        if native:
            # library functions met in the first scan are turned down without entering Python:
            # the second scan's call events reach Python for the script and the helper only
            calls_first = first_traces[0].python_calls[0]
            calls_again = tracer._native_traces[0].python_calls[0]
            assert calls_again < calls_first and calls_again <= 3
        # the helper becomes library code: the next scan follows the new registry, as a fresh scanner does
        skip = scanner.MODULE_PATHS_TO_SKIP
        tracer.user_code_registry = UserCodeRegistry(
            initial_user_code_cache={**scanner.user_code_cache, helper_file: False}, skip_module_paths=skip
        )
        changed = scan(scanner, HELPER_SCRIPT)
        fresh = DebuggerCodeScanner()
        fresh.tracer_scanner.user_code_registry = UserCodeRegistry(
            initial_user_code_cache={**fresh.user_code_cache, helper_file: False}, skip_module_paths=skip
        )
        expected = scan(fresh, HELPER_SCRIPT)
        assert not any("inner" in state.names for state in changed.values)
        assert _names_and_lines(changed) == _names_and_lines(expected)
