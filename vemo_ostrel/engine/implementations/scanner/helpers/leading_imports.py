"""The installed libraries a script imports at its top, imported ahead of its traced run.

A scan of a new script waits for the inference worker's answer before its run starts, and the run
then spends most of its time in its first imports of large libraries. Importing those libraries
while the answer is awaited lets the run find them loaded. Only the leading block of import
statements is taken (a statement of any other kind may set what the imports read, such as
`os.environ` or a plotting backend), and it is taken in order, up to the first module that is not
an installed library: the user's own modules (beside the script, in its workspace, or anywhere the
scanner traces) run only in the run, and nothing after them is imported earlier than they are. A
failed import stops there too; the run meets it and reports it as it would have.
"""
from __future__ import annotations

import ast
import importlib.util
import logging
import os
from typing import Iterable, Iterator, Optional

from vemo_ostrel.engine.implementations.scanner.helpers.installed_files import installation_folders
from vemo_ostrel.engine.implementations.scanner.helpers.user_code_registry import is_below

logger = logging.getLogger(__name__)


def leading_imports(source: str) -> Iterator[tuple[str, tuple[str, ...]]]:
    """The (module, names imported from it) of every absolute import at the top of `source`, in
    order, stopping at its first statement that is not an import (a docstring aside)."""
    try:
        body = ast.parse(source).body
    except (SyntaxError, ValueError):
        return
    for position, statement in enumerate(body):
        if position == 0 and isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Constant) \
                and isinstance(statement.value.value, str):  # fmt: skip
            continue
        if isinstance(statement, ast.Import):
            for alias in statement.names:
                yield alias.name, ()
        elif isinstance(statement, ast.ImportFrom) and statement.level == 0 and statement.module:
            yield statement.module, tuple(alias.name for alias in statement.names)
        else:
            # a relative import names the script's own package: the user's code
            return


def _locations(name: str) -> Optional[list[str]]:
    """Where the top-level module `name` would load from here; [] for one built into the
    interpreter, None when it cannot be found."""
    try:
        spec = importlib.util.find_spec(name)
    except (ImportError, ValueError, AttributeError):
        return None
    if spec is None:
        return None
    if spec.submodule_search_locations is not None:
        # a namespace package spans every folder it is found in: each of them must be a library's
        return [str(location) for location in spec.submodule_search_locations] or None
    if spec.origin in ("built-in", "frozen"):
        return []
    return [spec.origin] if spec.origin else None


def _depth_below(path: str, folders: Iterable[str]) -> int:
    """The length of the deepest of `folders` that holds `path`; -1 when none does."""
    return max((len(folder) for folder in folders if is_below(path, folder)), default=-1)


def is_library(name: str, user_folders: Iterable[str], library_folders: Iterable[str]) -> bool:
    """Whether the top-level module `name` loads from an installed library here: every place it
    loads from lies in an installation folder, more deeply than in any of the user's folders (an
    environment kept inside the project is installed; a project inside the interpreter's prefix
    is the user's)."""
    locations = _locations(name)
    if locations is None:
        return False
    users = [os.path.realpath(folder) for folder in user_folders if folder]
    libraries = [os.path.realpath(folder) for folder in library_folders if folder]
    for location in locations:
        location = os.path.realpath(location)
        depth = _depth_below(location, libraries)
        if depth < 0 or depth <= _depth_below(location, users):
            return False
    return True


def import_ahead(source: str, user_folders: Iterable[str]) -> list[str]:
    """Import the installed libraries of `source`'s leading imports, as its run will, in this working
    folder and module search path; the modules imported. Never raises: a failure ends the imports."""
    done: list[str] = []
    library_folders = installation_folders()
    user_folders = tuple(user_folders)
    try:
        for module, names in leading_imports(source):
            if module == "__future__":
                continue
            if not is_library(module.partition(".")[0], user_folders, library_folders):
                break
            # the statement's own import, bound to no name: submodules named in `names` load too
            __import__(module, {}, {}, names, 0)
            done.append(module)
    except (Exception, SystemExit):
        logger.debug("Importing the script's libraries ahead of its run stopped", exc_info=True)
    return done

