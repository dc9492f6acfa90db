"""The inference worker: the parser of a scanned text gets from it what it would infer itself."""
import sys
from collections import OrderedDict
from pathlib import Path

import pytest

from vemo_ostrel.engine.implementations.scanner import ast_parser as ap
from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers import astroid_utils as au
from vemo_ostrel.engine.implementations.scanner.helpers import inference_worker
from vemo_ostrel.engine.implementations.scanner.helpers.script_text import scan_source

HERE = Path(__file__).resolve().parent
SCRIPTS = sorted((HERE.parents[4] / "examples" / "scripts").glob("*.py")) + sorted(
    (HERE.parent / "corpus").glob("*.py"))  # fmt: skip


def _records(parser, table):
    rows = []
    for scope, entries in table.items():
        pairs = entries if isinstance(entries, set) else [(n, i) for n, infos in entries.items() for i in infos]
        for name, info in pairs:
            where = None if info.node is None else (info.node.lineno, info.node.col_offset)
            rows.append((scope.lineno, type(scope).__name__, name, info.local_name, info.pytype, info.qname, where))
    return sorted(rows, key=repr)


def _fresh_analyses(monkeypatch):
    monkeypatch.setattr(ap, "_ANALYSES", OrderedDict())


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda path: path.name)
def test_parser_with_the_childs_inference_equals_its_own(script, monkeypatch):
    monkeypatch.chdir(script.parent)
    source = scan_source(script.read_text())
    _fresh_analyses(monkeypatch)
    own = AstParser(source, run_isolated=True, registered_types=["no.such.Type"])
    # every inferred type a capture type: the targets and their closure cover every binding
    types = {n for infos in own.locals_info.values() for i in sum(infos.values(), []) for n in (i.pytype, i.qname) if n}
    own = AstParser(source, run_isolated=True, registered_types=types)

    _fresh_analyses(monkeypatch)
    inferred_here = []
    infer = au.get_node_info
    monkeypatch.setattr(ap, "get_node_info", lambda node: inferred_here.append(node) or infer(node))
    inference_worker.start(source)
    taken = AstParser(source, run_isolated=True, registered_types=types)
    bindings = {node for _, _, node in au.binding_nodes(taken.base_module, AstParser.NODES_TYPES_TO_IGNORE)}
    assert bindings and not bindings & set(inferred_here)
    assert _records(taken, taken.locals_info) == _records(own, own.locals_info)
    assert _records(taken, taken.locals_to_capture) == _records(own, own.locals_to_capture)
    assert taken.target_object_mappings.keys() == own.target_object_mappings.keys()
    assert {line: len(infos) for line, infos in taken.target_object_mappings["<string>"].items()} == {
        line: len(infos) for line, infos in own.target_object_mappings["<string>"].items()}


SOURCE = "import fractions\nhalf = fractions.Fraction(1, 2)\n"


@pytest.mark.parametrize("asked, change", [
    (SOURCE + "# another text\n", lambda monkeypatch, tmp_path: None),
    (SOURCE, lambda monkeypatch, tmp_path: monkeypatch.chdir(tmp_path)),
    (SOURCE, lambda monkeypatch, tmp_path: monkeypatch.setattr(sys, "path", sys.path + [str(tmp_path)])),
])
def test_only_the_text_folder_and_search_path_the_child_was_given_take_its_answer(
        monkeypatch, tmp_path, asked, change):
    inference_worker.start(SOURCE)
    change(monkeypatch, tmp_path)
    assert inference_worker.take(asked) is None


def _kill_worker():
    inference_worker._worker.kill()
    inference_worker._worker.wait()


@pytest.mark.parametrize("asked, then, taken", [
    # a text astroid cannot parse: no answer, the parser meets the error itself
    (["def broken(:\n"], None, {"def broken(:\n": None}),
    # answers no parser took are dropped on the way to a later one, which the worker still gives
    (["x = 1\n", "y = 2\n"], None, {"y = 2\n": [[["builtins.int", ""]]], "x = 1\n": None}),
    (["x = 1\n", "x = 1\n"], None, {"x = 1\n": [[["builtins.int", ""]]]}),
    # many answers no parser takes (repeated scans of an unchanged text) never fill a pipe
    (["".join(f"v{i} = {i}\n" for i in range(1500))] * 30 + ["y = 2\n"], None, {"y = 2\n": [[["builtins.int", ""]]]}),
    # a worker that died gives what it wrote before dying, if anything, and no hang; the next
    # request starts another
    (["x = 1\n"], _kill_worker, {"x = 1\n": (None, [[["builtins.int", ""]]])}),
])
def test_requests_and_answers(asked, then, taken):
    for source in asked:
        inference_worker.start(source)
    if then is not None:
        then()
    for source, answer in taken.items():
        if isinstance(answer, tuple):  # either of these, by how far the worker got
            assert inference_worker.take(source) in answer
        else:
            assert inference_worker.take(source) == answer
    assert not inference_worker._asked
    inference_worker.start("z = 'a'\n")
    assert inference_worker.take("z = 'a'\n") == [[["builtins.str", ""]]]


def test_nothing_asked_takes_nothing(monkeypatch):
    _fresh_analyses(monkeypatch)
    assert inference_worker.take("z = 3\n") is None
    parser = AstParser("z = 3\n", run_isolated=True, registered_types=["builtins.int"])
    assert {name for name, _ in parser.locals_to_capture[parser.base_module]} == {"z"}


def test_what_the_service_does_meanwhile_runs_once_as_the_answer_is_taken():
    ran = []

    def fails():
        ran.append("fails")
        raise ImportError("a library of the script is missing")

    inference_worker.start("a = 1\n", lambda: ran.append("a"))
    # a later request reads the earlier answer no parser took: its preparation never runs
    inference_worker.start("b = 2\n", lambda: ran.append("b"))
    assert inference_worker.take("a = 1\n") is None and ran == []
    assert inference_worker.take("b = 2\n") == [[["builtins.int", ""]]] and ran == ["b"]
    assert inference_worker.take("b = 2\n") is None and ran == ["b"]
    # a preparation that fails costs the answer nothing
    inference_worker.start("c = 'x'\n", fails)
    assert inference_worker.take("c = 'x'\n") == [[["builtins.str", ""]]] and ran == ["b", "fails"]
    assert not inference_worker._asked and not inference_worker._meanwhile


def test_a_worker_prepared_ahead_answers_the_first_request():
    inference_worker._stop()
    inference_worker.prepare()
    prepared = inference_worker._worker
    inference_worker.prepare()  # already running: the same process
    assert inference_worker._worker is prepared and not inference_worker._asked
    inference_worker.start(SOURCE)
    assert inference_worker._worker is prepared
    assert inference_worker.take(SOURCE) == [None, [["fractions.Fraction", "fractions.Fraction"]]]
