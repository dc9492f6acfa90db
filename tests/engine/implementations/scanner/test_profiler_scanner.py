import site
import sys
import sysconfig
import textwrap
from types import SimpleNamespace

import pandas as pd
import pytest

from vemo_ostrel.engine.entities.scanner import ModelState
from vemo_ostrel.engine.implementations.scanner import sys_monitoring_scanner
from vemo_ostrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vemo_ostrel.engine.implementations.scanner.tracer_scanner import UnableToGetSourceError as TracerSourceError
from vemo_ostrel.engine.interfaces.scanner.code_scanner import AbstractCodeTracer

SKIP = frozenset(site.getsitepackages()) | {sysconfig.get_path(name) for name in sysconfig.get_path_names()}


def profile_scan(source, **scan_globals):
    scanner = ProfilerScannerImplementation(skip_module_paths=set(SKIP))
    return scanner, scanner.scan(textwrap.dedent(source), dict(scan_globals))


def by_name(result):
    return {state.state_name: state for state in result.values if state.state_name}


def test_values_are_captured_at_function_boundaries_with_their_lineage():
    _, result = profile_scan(
        """\
        import pandas as pd

        def load():
            frame = pd.DataFrame({"a": [1.0, None, 3.0]})
            return frame

        def clean(df):
            out = df.dropna()
            return out

        raw = load()
        cleaned = clean(raw)
        both = pd.concat([raw, cleaned])
        done = len(both)
        """
    )
    states = by_name(result)
    got = {
        name: (
            s.line_no,
            len(s.func_stack),
            sorted(p.state_name for p in s.parent),
            s.parent_func_mapping.function_name,
        )
        for name, s in states.items()
    }
    assert got == {
        "frame": (4, 2, [], "pd.DataFrame"),
        "raw": (11, 1, ["frame"], "Assign"),
        "df": (7, 2, ["raw"], "Assign"),
        "out": (8, 2, ["df"], "df.dropna"),
        "cleaned": (12, 1, ["out"], "Assign"),
        "both": (13, 1, ["cleaned", "raw"], "pd.concat"),
    }
    assert states["frame"].func_stack[0] == "main" and states["frame"].func_stack[1].startswith("load,")


def test_a_model_gets_its_training_and_validation_data():
    _, result = profile_scan(
        """\
        import pandas as pd
        from sklearn.linear_model import LogisticRegression

        X = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0]})
        y = pd.Series([0, 0, 1, 1])
        model = LogisticRegression()
        fitted = model.fit(X, y)
        pred = model.predict(X)
        """
    )
    (model,) = result.get_models()
    assert isinstance(model, ModelState)
    assert model.training_dataset.value is model.validation_dataset[0].value
    assert list(model.training_labels.value) == [0, 0, 1, 1]


def test_a_failure_of_the_script_propagates_and_removes_the_hook():
    scanner = ProfilerScannerImplementation(skip_module_paths=set(SKIP))
    with pytest.raises(ValueError, match="third line"):
        scanner.scan("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\nraise ValueError('third line')\n", {})
    assert sys.getprofile() is None
    assert [s.line_no for s in scanner.scan_results.values] == [2]


def test_a_sequence_that_holds_itself_is_unpacked_once():
    frame = pd.DataFrame({"a": [1]})
    _, result = profile_scan(
        """\
        def make():
            box = [frame]
            box.append(box)
            return box

        out = make()
        name = len(out)
        """,
        frame=frame,
    )
    assert [s.value is frame for s in result.values] == [True]


def test_tuple_lines_that_follow_each_other_renew_their_queue():
    # the first line hands out both parts of its queue; the second finds it empty and splits itself afresh
    frames = [pd.DataFrame({"a": [1]}), pd.DataFrame({"b": [2]})]
    _, result = profile_scan(
        """\
        def pick(n):
            return frames[n]

        a, b = pick(0), pick(1)
        c, d = a.copy(), b.copy()
        done = len(c)
        """,
        frames=frames,
    )
    states = by_name(result)
    assert {name: sorted(p.state_name for p in s.parent) for name, s in states.items()} == {
        "a": [],
        "b": [],
        "c": ["a"],
        "d": ["b"],
    }


@pytest.mark.parametrize(
    "skip, filename, spec, expected",
    [
        (None, "/tmp/x.py", None, True),
        (None, "<frozen abc>", None, True),
        (set(), "/tmp/x.py", None, False),
        (set(), "<frozen abc>", None, False),
        (set(), "/work/project/x.py", None, True),
        ({"/opt/lib"}, "/opt/lib/pkg/m.py", None, False),
        ({""}, "/work/project/x.py", None, False),
        (set(), "<string>", None, True),
        ({"/opt/lib"}, "<string>", SimpleNamespace(origin="/opt/lib/run.py"), False),
    ],
)
def test_user_code_decisions(skip, filename, spec, expected):
    scanner = ProfilerScannerImplementation(skip_module_paths=skip)
    frame = SimpleNamespace(f_code=SimpleNamespace(co_filename=filename), f_globals={"__spec__": spec})
    assert scanner.is_user_code(frame) is expected
    assert bool(scanner.user_code_cache) is (skip is not None)


def test_a_decision_handed_in_wins_and_new_ones_reach_the_callers_mapping():
    decisions = {"/work/project/known.py": False}
    scanner = ProfilerScannerImplementation(skip_module_paths=set(), user_code_cache=decisions)
    frame = lambda name: SimpleNamespace(f_code=SimpleNamespace(co_filename=name), f_globals={})  # noqa: E731
    assert scanner.is_user_code(frame("/work/project/known.py")) is False
    assert scanner.is_user_code(frame("/work/project/new.py")) is True
    assert decisions["/work/project/new.py"] is True


def test_frame_hash_is_xxh64_of_the_frame_attributes():
    import xxhash

    def stopped():
        return sys._getframe()

    scanner = ProfilerScannerImplementation()
    frame = stopped()
    expected_text = str((scanner._get_filename_from_frame(frame), frame.f_lineno, frame.f_code.co_name, frame.f_lasti))
    assert scanner._create_hash_from_frame(frame) == xxhash.xxh64(expected_text.encode()).hexdigest()


def test_monitoring_scanner_refuses_to_run_on_this_interpreter():
    message = "MonitoringScannerImplementation requires Python 3.12+"
    cls = sys_monitoring_scanner.MonitoringScannerImplementation
    assert issubclass(cls, AbstractCodeTracer)
    for make in (lambda: cls(), lambda: cls(skip_module_paths=set(), user_code_cache={})):
        with pytest.raises(NotImplementedError) as error:
            make()
        assert str(error.value) == message
    with pytest.raises(NotImplementedError, match=r"requires Python 3\.12\+"):
        cls.__new__(cls).scan("x = 1")
    assert sys_monitoring_scanner.UnableToGetSourceError is not TracerSourceError
