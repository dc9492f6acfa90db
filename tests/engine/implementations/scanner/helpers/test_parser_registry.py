import sys
import threading
from unittest import mock

import pytest

from vemo_ostrel.engine.implementations.scanner import ast_parser
from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers import parser_registry as module
from vemo_ostrel.engine.implementations.scanner.helpers.parser_registry import ParserRegistry


@pytest.fixture(autouse=True)
def _config_home(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))


def _frame_in(path, ns=None):
    code = compile("import sys\nframe = sys._getframe()\n", str(path), "exec")
    ns = {"__name__": "m"} if ns is None else ns
    exec(code, ns)
    return ns["frame"]


def test_get_then_get_or_create_parses_once(tmp_path):
    path = tmp_path / "user.py"
    path.write_text("def f(x):\n    return x\n")
    registry = ParserRegistry()
    frame = _frame_in(path)
    assert registry.get(frame) is None
    with mock.patch.object(module, "AstParser", wraps=AstParser) as made:
        parser = registry.get_or_create(frame)
        assert registry.get_or_create(_frame_in(tmp_path / "." / "user.py")) is parser
        assert registry.get(frame) is parser
    assert made.call_count == 1
    assert parser.get_func_name(2) == "f"


def test_threads_share_one_parse(tmp_path, run_threads):
    path = tmp_path / "user.py"
    path.write_text("x = 1\n")
    registry = ParserRegistry()
    frame = _frame_in(path)
    got = []
    barrier = threading.Barrier(4)

    def work():
        barrier.wait()
        got.append(registry.get_or_create(frame))

    with mock.patch.object(module, "AstParser", wraps=AstParser) as made:
        run_threads(work)
    assert made.call_count == 1 and len({id(p) for p in got}) == 1


def test_seeded_string_parser_unreadable_and_invalid_files(tmp_path):
    registry = ParserRegistry()
    seeded = AstParser("y = 2\n")
    registry["<string>"] = seeded
    string_frame = _frame_in("<string>", {"__name__": "__main__"})
    assert registry.get(string_frame) is seeded and registry.get_or_create(string_frame) is seeded

    missing = _frame_in(tmp_path / "gone.py")
    empty = registry.get_or_create(missing)
    assert empty.line_mappings.get(1) is None and registry.get_or_create(missing) is empty

    bad = tmp_path / "bad.py"
    bad.write_text("def (:\n")
    with pytest.raises(Exception):
        registry.get_or_create(_frame_in(bad))
    with pytest.raises(KeyError):
        registry[str(bad)]
    bad.write_text("z = 1\n")
    assert registry.get_or_create(_frame_in(bad)) is registry[str(bad)]


def test_set_item_write_and_clear(tmp_path):
    registry = ParserRegistry()
    frame = _frame_in(tmp_path / "a.py")
    first, second = AstParser("a = 1\n"), AstParser("b = 2\n")
    registry.set(frame, first)
    assert registry[str(tmp_path / "a.py")] is first
    registry[str(tmp_path / "a.py")] = second
    assert registry.get(frame) is second
    with pytest.raises(KeyError):
        registry["never"]
    registry.clear()
    assert registry.get(frame) is None
    assert second.get_func_name(1) == "main"  # still usable
