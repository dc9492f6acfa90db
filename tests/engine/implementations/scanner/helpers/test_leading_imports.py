"""The libraries of a script's leading imports, imported while the service waits for its inference."""
import os
import sys
import uuid

import pytest

from vemo_ostrel.engine.implementations.scanner.helpers import leading_imports
from vemo_ostrel.engine.implementations.scanner.helpers.installed_files import installation_folders
from vemo_ostrel.engine.implementations.scanner.helpers.leading_imports import (
    import_ahead,
    is_library,
    leading_imports as leading,
)


@pytest.mark.parametrize("source, expected", [
    ('"""A docstring."""\nimport a, b.c as d\nfrom e.f import g, h\nfrom __future__ import annotations\n'
     "x = 1\nimport late\n",
     [("a", ()), ("b.c", ()), ("e.f", ("g", "h")), ("__future__", ("annotations",))]),
    # a statement before an import may set what the import reads
    ('import os\nos.environ["OMP_NUM_THREADS"] = "1"\nimport numpy\n', [("os", ())]),
    ("import matplotlib\nmatplotlib.use('Agg')\nimport matplotlib.pyplot\n", [("matplotlib", ())]),
    ("try:\n    import json\nexcept ImportError:\n    json = None\n", []),
    # a relative import is the script's own package
    ("from . import sibling\nimport json\n", []),
    ("from .sibling import x\nimport json\n", []),
    ('"""one"""\n"""two"""\nimport json\n', []),
    ("x = 1\nimport json\n", []),
    ("def broken(:\n    pass\n", []),
    ("", []),
])  # fmt: skip
def test_the_leading_block_of_imports(source, expected):
    assert list(leading(source)) == expected


@pytest.fixture
def layout(tmp_path, monkeypatch):
    """A project with an environment inside it, and an application inside the interpreter's prefix;
    their folders on the module search path ahead of the installation's."""
    names = {key: f"{key}_{uuid.uuid4().hex[:8]}" for key in ("helper", "lib", "app", "spread", "shadow")}
    project, prefix = tmp_path / "project", tmp_path / "prefix"
    site, app = project / ".venv" / "site-packages", prefix / "app"
    for folder in (site / names["lib"], site / names["spread"], project / names["spread"], app):
        folder.mkdir(parents=True)
    (project / f"{names['helper']}.py").write_text("")
    (site / names["lib"] / "__init__.py").write_text("")
    (app / f"{names['app']}.py").write_text("")
    (site / names["spread"] / "a.py").write_text("")  # a namespace package in both
    (project / names["spread"] / "b.py").write_text("")
    (site / f"{names['shadow']}.py").write_text("")  # a library a module beside the script shadows
    (project / f"{names['shadow']}.py").write_text("")
    for folder in (site, app, project):
        monkeypatch.syspath_prepend(str(folder))
    libraries = set(installation_folders()) | {str(site), str(prefix)}
    return names, (str(project), str(app)), libraries


@pytest.mark.parametrize("key, expected", [
    ("lib", True),  # an environment kept inside the project is installed
    ("helper", False),  # beside the script
    ("app", False),  # a project inside the interpreter's prefix is the user's
    ("spread", False),  # a namespace package that the project extends
    ("shadow", False),  # the script's own module of a library's name is found first
    ("json", True),  # the standard library
    ("sys", True),  # built into the interpreter
    ("no_such_module_anywhere", False),
])  # fmt: skip
def test_which_modules_are_installed_libraries(layout, key, expected):
    names, users, libraries = layout
    assert is_library(names.get(key, key), users, libraries) is expected


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A folder of installed libraries on the module search path, a project folder beside it, and
    every module these tests import forgotten afterwards."""
    folders = {"site": tmp_path / "site", "project": tmp_path / "project"}
    for folder in folders.values():
        folder.mkdir()
        monkeypatch.syspath_prepend(str(folder))
    monkeypatch.setattr(leading_imports, "installation_folders", lambda: {str(folders["site"])})
    before = set(sys.modules)
    yield folders
    for name in set(sys.modules) - before:
        del sys.modules[name]


def _write(folder, name, text=""):
    path = folder.joinpath(*name.split("/"))
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.mark.parametrize("source, imported, absent", [
    ("import liba\nimport libb\n", ["liba", "libb"], []),
    ('"""Docs."""\nfrom pkg import sub, CONSTANT\nimport liba\n', ["pkg", "liba"], []),
    # nothing after the script's own module is imported before that module has run
    ("import liba\nimport helper\nimport libb\n", ["liba"], ["helper", "libb"]),
    ("import liba\nimport shadowed\nimport libb\n", ["liba"], ["shadowed", "libb"]),
    ("import liba\nx = 1\nimport libb\n", ["liba"], ["libb"]),
    ('import os\nos.environ["FLAG"] = "1"\nimport liba\n', ["os"], ["liba"]),
    # a failure ends the imports, and raises nothing: the run meets it
    ("import liba\nimport missing_library\nimport libb\n", ["liba"], ["libb"]),
    ("import liba\nimport broken\nimport libb\n", ["liba"], ["broken", "libb"]),
    ("import liba\nimport exits\nimport libb\n", ["liba"], ["exits", "libb"]),
    ("import liba\nfrom . import helper\nimport libb\n", ["liba"], ["helper", "libb"]),
])  # fmt: skip
def test_import_ahead(site, source, imported, absent):
    for name in ("liba", "libb", "shadowed"):
        _write(site["site"], f"{name}.py", "RUNS = 1\n")
    _write(site["site"], "pkg/__init__.py", "CONSTANT = 1\n")
    _write(site["site"], "pkg/sub.py")
    _write(site["site"], "broken.py", "raise ImportError('broken needs a licence')\n")
    _write(site["site"], "exits.py", "raise SystemExit(3)\n")
    _write(site["project"], "helper.py")
    _write(site["project"], "shadowed.py")
    assert import_ahead(source, (str(site["project"]),)) == imported
    assert all(name in sys.modules for name in imported)
    assert not [name for name in absent if name in sys.modules]
    if "pkg" in imported:
        assert "pkg.sub" in sys.modules


def test_import_ahead_imports_from_the_working_folder_it_is_called_in(site, tmp_path, monkeypatch):
    # the run's search path holds its working folder: a library found through it is found here too
    elsewhere = tmp_path / "libraries"
    _write(elsewhere, "libc.py")
    monkeypatch.setattr(leading_imports, "installation_folders", lambda: {str(elsewhere)})
    monkeypatch.chdir(elsewhere)
    monkeypatch.syspath_prepend("")
    assert import_ahead("import libc\n", (str(site["project"]),)) == ["libc"]
    assert os.path.dirname(sys.modules["libc"].__file__) == str(elsewhere)
