"""The values of a script's locals, inferred in a process of its own.

A service's first scan waits for its scanner's libraries to import, and then for astroid to infer
what the script's locals hold, which builds the trees of the libraries the script uses; both take
seconds. The service starts this inference in a child process before it imports the scanner, and the
parser of that script takes the child's types instead of inferring them itself. Only a parser of the
very text the child was given, in the same working folder and module search path, takes them.

The child answers with one entry per binding of a local, in the order `binding_nodes` gives them:
the `pytype` and scope name of every inferred value, or null where inference failed.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
from typing import Optional

_pending: dict[tuple, subprocess.Popen] = {}
_lock = threading.Lock()


def _key(source: str) -> tuple:
    return (source, os.getcwd(), tuple(sys.path))


def start(source: str) -> None:
    """Infer `source`'s locals in a child process, as a parser here and now would."""
    request = json.dumps({"source": source, "cwd": os.getcwd(), "path": sys.path})
    process = subprocess.Popen(
        [sys.executable, "-m", __name__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, text=True, encoding="utf-8",
    )  # fmt: skip
    # the child reads its request first thing; a long one must not hold up the caller
    threading.Thread(target=_send, args=(process, request), daemon=True).start()
    with _lock:
        for earlier in _pending.values():
            earlier.kill()
            earlier.stdout.close()
            earlier.wait()
        _pending.clear()
        _pending[_key(source)] = process


def _send(process: subprocess.Popen, request: str) -> None:
    try:
        process.stdin.write(request)
        process.stdin.close()
    except OSError:
        pass


def take(source: str) -> Optional[list]:
    """The child's answer for `source` here, waiting for it; None when no child was asked or it failed."""
    with _lock:
        if not _pending:
            return None
        process = _pending.pop(_key(source), None)
    if process is None:
        return None
    with process.stdout:
        answer = process.stdout.read()
    if process.wait() != 0:
        return None
    try:
        return json.loads(answer)["types"]
    except (ValueError, KeyError, TypeError):
        return None


def infer(source: str) -> list:
    """One entry per binding of `source`'s locals: [[pytype, qname], ...], or None."""
    import astroid

    from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
    from vemo_ostrel.engine.implementations.scanner.helpers.astroid_utils import binding_nodes, inferred_types

    module = astroid.parse(source)
    return [inferred_types(node) for _, _, node in binding_nodes(module, AstParser.NODES_TYPES_TO_IGNORE)]


def main() -> None:
    request = json.loads(sys.stdin.read())
    os.chdir(request["cwd"])
    sys.path[:] = request["path"]
    json.dump({"types": infer(request["source"])}, sys.stdout)


if __name__ == "__main__":
    main()
