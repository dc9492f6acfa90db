import json
import os
import site
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

from vemo_ostrel.engine.implementations import scanner as scanner_package
from vemo_ostrel.engine.implementations.scanner import code_scanner
from vemo_ostrel.engine.implementations.scanner.helpers import installed_files
from vemo_ostrel.engine.implementations.scanner.code_scanner import (
    GENERATED_CODE_FILES,
    DebuggerCodeScanner,
    neutralise_magics,
)


@pytest.fixture(scope="module")
def scanner():
    return DebuggerCodeScanner()


class FakeTelemetry:
    def __init__(self):
        self.events = []

    def event(self, event_type, label):
        self.events.append((event_type, label))


def test_package_exposes_the_scanner_names():
    assert scanner_package.__all__ == ["AstParser", "CodeScannerResult", "DebuggerCodeScanner"]


@pytest.mark.parametrize(
    "source, expected",
    [
        ("%matplotlib inline\nx = 1\n", "#%matplotlib inline\nx = 1\n"),
        ("%%time\nx = 1\n", "#%%time\nx = 1\n"),
        ("!pip install pandas\nx = 1\n", "#!pip install pandas\nx = 1\n"),
        # an indented magic keeps its block: alone in a body it would leave the body empty
        ("for i in range(2):\n    %time f(i)\n", "for i in range(2):\n    pass  #%time f(i)\n"),
        ("if True:\n\t!ls\n", "if True:\n\tpass  #!ls\n"),
        # inside a string literal the text is data
        ('doc = """\n%not a magic\n!nor this\n"""\n', 'doc = """\n%not a magic\n!nor this\n"""\n'),
        # a wrapped expression may continue with the modulo operator
        ("y = (10\n     % 3)\n", "y = (10\n     % 3)\n"),
        ("y = 10 \\\n% 3\n", "y = 10 \\\n% 3\n"),
        ("x = 1", "x = 1"),
        ("", ""),
    ],
)
def test_notebook_magics_are_neutralised_elsewhere_left_alone(source, expected):
    out = neutralise_magics(source)
    assert out == expected
    assert out.count("\n") == source.count("\n")
    compile(out, "<cell>", "exec")


@pytest.mark.parametrize(
    "cell, checks",
    [
        ("%matplotlib inline\nimport math\nvalue = math.sqrt(4)\n", {"value": 2.0}),
        ("%%time\nvalue = 3\n", {"value": 3}),
        ("def f():\n    %time g()\n    return 5\n\nvalue = f()\n", {"value": 5}),
        ("", {}),
        ("value = 7", {"value": 7}),
    ],
)
def test_cells_with_magics_scan(scanner, cell, checks):
    scan_globals = {}
    result = scanner.scan_code(cell, scan_globals)
    assert result.scan_errors is None
    assert {k: scan_globals[k] for k in checks} == checks
    assert scan_globals["__name__"] == "__main__"


@pytest.mark.parametrize(
    "scan_globals, guarded_block_runs",
    [
        (None, True),
        ({"__file__": "script.py"}, True),
        ({"__name__": "library"}, False),
    ],
)
def test_the_code_runs_as_main_unless_told_otherwise(scanner, scan_globals, guarded_block_runs):
    given = None if scan_globals is None else dict(scan_globals)
    result = scanner.scan_code("if __name__ == '__main__':\n    raise RuntimeError('ran')\n", given)
    assert (result.scan_errors is not None) is guarded_block_runs
    if given is not None:
        assert given["__name__"] == scan_globals.get("__name__", "__main__")


def test_separate_locals_hold_the_module_names(scanner):
    scan_globals, scan_locals = {}, {}
    result = scanner.scan_code("a = 1\nb = a + 1\n", scan_globals, scan_locals)
    assert result.scan_errors is None
    assert (scan_locals["a"], scan_locals["b"]) == (1, 2)
    assert "a" not in scan_globals
    # a function looks its names up in the globals, where the module-level names are not
    result = scanner.scan_code("a = 1\n\ndef f():\n    return a\n\nb = f()\n", {}, {})
    assert (result.scan_errors["type"], result.scan_errors["line_number"]) == ("NameError", 4)


@pytest.mark.parametrize(
    "source, events, raises",
    [
        ("x = 1\n", 1, False),
        ("raise ValueError('user failure')\n", 1, False),
        ("def broken(:\n", 0, True),
        ("import sys\nsys.exit(3)\n", 1, False),
    ],
)
def test_one_scan_event_per_returned_scan(source, events, raises):
    telemetry = FakeTelemetry()
    scanner = DebuggerCodeScanner(telemetry=telemetry)
    if raises:
        with pytest.raises(Exception):
            scanner.scan_code(source, {})
    else:
        scanner.scan_code(source, {})
    assert telemetry.events == [("scan", "")] * events


def test_installation_files_and_generated_code_are_never_user_code(scanner):
    cache = scanner.user_code_cache
    assert set(cache.values()) == {False}
    assert all(name in cache for name in GENERATED_CODE_FILES)
    assert os.path.abspath(os.__file__) in cache
    assert os.path.abspath(code_scanner.__file__) in cache
    assert set(site.getsitepackages()) <= scanner.MODULE_PATHS_TO_SKIP


CHECKOUT = str(Path(os.path.abspath(__file__)).parents[4])

# Run in a fresh interpreter: how the package was imported (the installed copy, or the source checkout put first
# on sys.path as `python -m pytest` from the checkout does) decides where its files are.
OWN_CODE_PROBE = """
import json, sys
if sys.argv[1] == "checkout":
    sys.path.insert(0, sys.argv[2])
import vemo_ostrel.core.utils as utils
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
scanner = DebuggerCodeScanner()
registry = scanner.tracer_scanner.user_code_registry
result = scanner.scan_code("from vemo_ostrel.core.utils import load_sample\\n\\nframe = load_sample('credit')\\n")
print(json.dumps({
    "library": utils.__file__,
    "library_is_user_code": registry.is_user_code_file(utils.__file__),
    "script_is_user_code": registry.is_user_code_file(sys.argv[2] + "/examples/quickstart.py"),
    "frame_lines": sorted(state.line_no for state in result.values if "frame" in state.names),
}))
"""


@pytest.mark.parametrize("imported_from", ["installed", "checkout"])
def test_the_package_s_own_files_are_never_user_code_however_it_is_imported(imported_from):
    if not os.path.isdir(os.path.join(CHECKOUT, "vemo_ostrel")):
        pytest.skip("the tests do not sit in a source checkout")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-c", OWN_CODE_PROBE, imported_from, CHECKOUT], capture_output=True,
                          text=True, cwd=os.path.dirname(CHECKOUT), env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout.splitlines()[-1])
    if imported_from == "checkout":
        assert found["library"].startswith(CHECKOUT + os.sep)
    assert found["library_is_user_code"] is False
    # a checkout in /tmp holds no user code at all (the scanner's /tmp rule)
    assert found["script_is_user_code"] is not CHECKOUT.startswith("/tmp/")
    # the frame is recorded where the script makes it, not inside the library that reads the sample
    assert found["frame_lines"] == [3]


def test_scanners_share_one_walk_but_own_their_caches(scanner):
    other = DebuggerCodeScanner()
    assert other.user_code_cache == scanner.user_code_cache
    assert other.user_code_cache is not scanner.user_code_cache
    assert other.tracer_scanner is not scanner.tracer_scanner
    other.user_code_cache["/somewhere/new.py"] = False
    assert "/somewhere/new.py" not in scanner.user_code_cache


def test_a_multiline_cell_keeps_its_line_numbers(scanner):
    cell = textwrap.dedent(
        """\
        %load_ext autoreload
        !echo hi
        x = 1
        raise RuntimeError("here")
        """
    )
    result = scanner.scan_code(cell, {})
    assert result.scan_errors["line_number"] == 4


def _walked(directories):
    """The installation's files as a plain walk of every directory finds them."""
    found = set()
    for directory in directories:
        for root, _dirs, files in os.walk(directory):
            found.update(os.path.abspath(os.path.join(root, name)) for name in files if name.endswith(".py"))
    return found


@pytest.fixture
def installation(tmp_path):
    """A tree with nested folders, links to a folder and to files, a dangling link, a file name that
    is not UTF-8 and non-Python files."""
    root = tmp_path / "inst"
    for name in ("lib/site/pkg/a.py", "lib/site/pkg/sub/b.py", "lib/std/c.py", "lib/std/notes.txt",
                 "lib/std/d.pyc", "data/e.py", "outside/f.py", "outside/deep/g.py"):  # fmt: skip
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text("")
    os.symlink(root / "outside", root / "lib" / "linked")
    os.symlink(root / "outside" / "f.py", root / "lib" / "std" / "alias.py")
    os.symlink(root / "missing.py", root / "lib" / "std" / "dangling.py")
    (root / "lib" / "std" / os.fsdecode(b"caf\xe9.py")).write_text("")  # a name that is not UTF-8
    return root


@pytest.mark.parametrize("parts", [
    ["lib"],
    ["lib", "lib/site", "lib/site/pkg"],  # nested folders, as the installation's paths are
    ["lib/site/", "lib/site/pkg/../pkg", "data"],
    ["lib", "lib/linked", "lib/linked/deep"],  # reached through a link: walked on their own
    ["lib", "missing", "lib/std/c.py"],  # a missing folder and a file contribute nothing
    ["."],
])  # fmt: skip
def test_installation_files_are_those_a_plain_walk_finds(installation, parts):
    directories = frozenset(str(installation / part) for part in parts)
    found = installed_files.python_files_below(directories)
    assert len(found) == len(set(found))
    assert set(found) == _walked(directories)


def test_listing_started_in_the_background_serves_the_scanner(installation, monkeypatch):
    calls = []

    def walk(folders):
        calls.append(folders)
        return native.python_files_below(folders)

    native = installed_files._native
    monkeypatch.setattr(installed_files, "_native", types.SimpleNamespace(python_files_below=walk))
    directories = frozenset({str(installation / "lib"), str(installation / "data")})
    installed_files.list_in_background(directories)
    installed_files.list_in_background(directories)
    found = installed_files.python_files_below(directories)
    assert set(found) == _walked(directories)
    assert installed_files.python_files_below(directories) is found
    assert len(calls) == 1


def test_failed_listing_is_the_next_callers_failure(installation, monkeypatch):
    def broken(folders):
        raise OSError("no listing")

    directories = frozenset({str(installation / "data")})
    monkeypatch.setattr(installed_files, "_native", types.SimpleNamespace(python_files_below=broken))
    installed_files.list_in_background(directories)
    with pytest.raises(OSError, match="no listing"):
        installed_files.python_files_below(directories)
    monkeypatch.undo()
    assert set(installed_files.python_files_below(directories)) == _walked(directories)
