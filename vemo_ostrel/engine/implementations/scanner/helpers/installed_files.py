"""The host installation's folders and the Python files below them, which are never user code.

The installation does not change while a process runs: its files are listed once per process. The
listing runs in C++ without the GIL, so the service starts it on a thread of its own while it
imports the scanner; a scanner that needs the list then waits for that listing.
"""
from __future__ import annotations

import os
import site
import sysconfig
import threading

from vemo_ostrel import _native

_listed: dict[frozenset[str], tuple[str, ...]] = {}
_listing: dict[frozenset[str], threading.Event] = {}
_lock = threading.Lock()


def package_directories() -> set[str]:
    """Every directory this package's code runs from, however it is installed: a wheel in site-packages,
    an editable install or a source checkout on sys.path (a namespace package may span several)."""
    import vemo_ostrel

    own = os.path.dirname(os.path.abspath(__file__))
    for _ in range(4):  # engine/implementations/scanner/helpers -> the package root
        own = os.path.dirname(own)
    found = {own, os.path.realpath(own)}
    for directory in getattr(vemo_ostrel, "__path__", ()):
        found.update((os.path.abspath(directory), os.path.realpath(directory)))
    return found


def installation_folders() -> set[str]:
    """The global and the user's site-packages folders, every installation path of `sysconfig`, and
    the package's own directories: its code is never the user's, even where it is not under
    site-packages."""
    folders: set[str] = set(site.getsitepackages())
    folders.add(site.getusersitepackages())
    for name in sysconfig.get_path_names():
        folders.add(sysconfig.get_path(name))
    folders.update(package_directories())
    return folders


def python_files_below(directories: frozenset[str]) -> tuple[str, ...]:
    """The ".py" files below `directories`, as absolute paths, each once."""
    while True:
        with _lock:
            result = _listed.get(directories)
            if result is not None:
                return result
            listing = _listing.get(directories)
            if listing is None:
                _listing[directories] = threading.Event()
                break
        listing.wait()  # then the list is there, or that listing failed and this call lists
    try:
        walked = _native.python_files_below([os.fsencode(top) for top in _outermost(directories)])
        result = tuple(dict.fromkeys(os.fsdecode(path) for path in walked))
        with _lock:
            _listed[directories] = result
        return result
    finally:
        with _lock:
            _listing.pop(directories).set()


def list_in_background(directories: frozenset[str]) -> None:
    """Start listing `directories` on a thread, unless they are listed or being listed."""
    with _lock:
        if directories in _listed or directories in _listing:
            return

    def list_quietly() -> None:
        try:
            python_files_below(directories)
        except Exception:  # the scanner's own call lists again and reports the failure
            pass

    threading.Thread(target=list_quietly, name="vemo-installed-files", daemon=True).start()


def _outermost(directories: frozenset[str]) -> list[str]:
    """The directories that no other one holds: the site-packages folder lies inside the
    installation's data and library folders, and one walk of it is enough. A folder reached through
    a symbolic link keeps its own walk, since a walk does not follow links."""
    tops = sorted({os.path.abspath(directory) for directory in directories})
    kept: list[str] = []
    for top in tops:
        holder = next((k for k in kept if top.startswith(k.rstrip("/") + "/")), None)
        if holder is not None and os.path.realpath(top) == os.path.join(
            os.path.realpath(holder), os.path.relpath(top, holder)
        ):
            continue
        kept.append(top)
    return kept
