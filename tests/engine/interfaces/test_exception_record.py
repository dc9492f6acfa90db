import json
import traceback
from pathlib import Path

import pytest

from vemo_ostrel.engine.interfaces.scanner.scan_results import exception_to_json

from . import user_code
from .user_code import line_of

USER_FILE = str(Path(user_code.__file__))
JSON_DECODER = str(Path(json.decoder.__file__))


def caught(func, *args):
    try:
        func(*args)  # CATCH
    except Exception as exc:  # noqa: BLE001
        return exc
    raise AssertionError("no exception")


CATCH_LINE = caught.__code__.co_firstlineno + 2


class Recorder:
    """A user-code test that records the files of the frames it is asked about."""

    def __init__(self, accept):
        self.accept = accept
        self.asked = []

    def __call__(self, frame):
        self.asked.append((frame.f_code.co_filename, frame.f_code.co_name))
        return self.accept(frame)


def in_user_file(frame):
    return frame.f_code.co_filename == USER_FILE


@pytest.mark.parametrize(
    "func, arg, accept, filename, line",
    [
        # every frame accepted: the raise point
        (user_code.load_settings, "db.yml", None, USER_FILE, line_of("RAISE")),
        (user_code.read_payload, "{", None, JSON_DECODER, None),
        # user frames only: the user's raise, or the user's line that called into the library
        (user_code.load_settings, "db.yml", in_user_file, USER_FILE, line_of("RAISE")),
        (user_code.read_payload, "{", in_user_file, USER_FILE, line_of("LIBRARY_CALL")),
        # user -> library -> user again: the walk stops at the library and never looks deeper
        (user_code.read_with_hook, '{"a": 1}', in_user_file, USER_FILE, line_of("HOOK_CALL")),
        # nothing accepted: the catching frame, at the line of the call in progress there
        (user_code.load_settings, "db.yml", lambda frame: False, __file__, CATCH_LINE),
    ],
    ids=["all-user", "all-library", "user-raise", "user-calls-library", "user-library-user", "none-accepted"],
)
def test_the_record_points_at_the_deepest_accepted_frame(func, arg, accept, filename, line):
    exc = caught(func, arg)
    record = exception_to_json(exc, accept)
    assert list(record) == ["type", "message", "filename", "line_number", "traceback"]
    assert record["type"] == type(exc).__name__
    assert record["message"] == str(exc)
    assert record["filename"] == filename
    if line is not None:
        assert record["line_number"] == line
    else:  # somewhere inside the json decoder, wherever this Python version raises
        assert record["line_number"] == traceback.extract_tb(exc.__traceback__)[-1].lineno
    json.dumps(record)  # plain text, integers and nulls only


def test_the_predicate_is_asked_once_per_step_and_never_about_the_catching_frame():
    rejects_all = Recorder(lambda frame: False)
    exception_to_json(caught(user_code.load_settings, "x"), rejects_all)
    assert rejects_all.asked == [(USER_FILE, "load_settings")]

    user_only = Recorder(in_user_file)
    exception_to_json(caught(user_code.read_with_hook, '{"a": 1}'), user_only)
    # read_with_hook is accepted, json.loads refused; reject_objects below it is never asked about
    assert [name for _, name in user_only.asked] == ["read_with_hook", "loads"]

    def raise_here():
        raise OSError("one entry")

    try:
        raise_here()
    except OSError as exc:
        exc.__traceback__ = exc.__traceback__.tb_next  # a chain of a single entry
        single = Recorder(lambda frame: True)
        record = exception_to_json(exc, single)
    assert single.asked == [] and record["line_number"] == raise_here.__code__.co_firstlineno + 1


@pytest.mark.parametrize(
    "exc, message",
    [(KeyError("col"), "'col'"), (ValueError(), ""), (RuntimeError("a", 2), "('a', 2)")],
)
def test_an_exception_never_raised_has_no_location(exc, message):
    assert exception_to_json(exc, None) == {
        "type": type(exc).__name__, "message": message, "filename": None, "line_number": None, "traceback": None,
    }  # fmt: skip


def test_an_exception_raised_without_arguments_has_an_empty_message():
    bare = exception_to_json(caught(_raise_bare), None)
    assert bare["message"] == "" and bare["type"] == "LookupError"


def _raise_bare():
    raise LookupError


def test_the_traceback_is_the_whole_chain_with_an_empty_line_between_pieces():
    exc = caught(user_code.reload_settings, "db.yml")
    record = exception_to_json(exc, in_user_file)
    # location from the outer exception's own chain, text from the whole chain, cause first
    assert (record["type"], record["line_number"]) == ("RuntimeError", line_of("CHAINED_RAISE"))
    text = record["traceback"]
    assert text.startswith("Traceback (most recent call last):\n\n  File ")
    assert text.endswith("RuntimeError: settings could not be reloaded\n")
    assert text.index("KeyError: 'db.yml'") < text.index("direct cause") < text.index("RuntimeError:")
    assert text == "\n".join(traceback.format_exception(type(exc), exc, exc.__traceback__))


def test_each_call_returns_a_new_record_that_keeps_nothing_of_the_exception():
    exc = caught(user_code.load_settings, "db.yml")
    first = exception_to_json(exc, None)
    first["filename"] = "/project/script.py"  # the service rewrites it for a scanned file
    assert exception_to_json(exc, None)["filename"] == USER_FILE
    assert all(isinstance(v, (str, int)) for v in first.values())


def test_an_error_of_the_predicate_propagates():
    def broken(frame):
        raise RuntimeError("registry closed")

    with pytest.raises(RuntimeError, match="registry closed"):
        exception_to_json(caught(user_code.load_settings, "x"), broken)
