"""The values of scanned scripts' locals, inferred in a process of the service's own.

A service's first scan waits for its scanner's libraries to import, and then for astroid to infer
what the script's locals hold, which builds the trees of the libraries the script uses; both take
seconds. The service asks a worker process for this inference before it imports the scanner, so the
two run at once. The worker lives as long as the service and keeps its trees, as the service's own
astroid would: later scans, of this script edited or of another one, are inferred there too, through
the trees earlier scans built. The parser of a scanned text takes the worker's answer only when it
parses that very text in the same working folder and module search path as the worker was given.

The worker answers each request with one entry per binding of a local, in the order `binding_nodes`
gives them: the `pytype` and scope name of every inferred value, or null where inference failed.
"""
from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import threading
from collections import OrderedDict
from typing import Callable, Optional

_lock = threading.Lock()
_worker: Optional[subprocess.Popen] = None
# requests sent and not yet read, oldest first: their key and number
_asked: OrderedDict[int, tuple] = OrderedDict()
_numbers = iter(range(1, sys.maxsize))
# what the service does while it waits for a request's answer, by request number
_meanwhile: dict[int, Callable[[], object]] = {}


def _key(source: str) -> tuple:
    return (source, os.getcwd(), tuple(sys.path))


def _running() -> subprocess.Popen:
    global _worker
    if _worker is None or _worker.poll() is not None:
        _stop()
        _worker = subprocess.Popen(
            [sys.executable, "-m", __name__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, encoding="utf-8",
        )  # fmt: skip
    return _worker


def _stop() -> None:
    global _worker
    if _worker is not None:
        _worker.kill()
        for stream in (_worker.stdin, _worker.stdout):
            try:
                stream.close()
            except OSError:
                pass
        _worker.wait()
        _worker = None
    _asked.clear()
    _meanwhile.clear()


def prepare() -> None:
    """Start the worker before any request: it imports its libraries and builds astroid's own trees
    while the service starts."""
    with _lock:
        try:
            _running()
        except OSError:  # the first request starts it, or its parser infers for itself
            pass


def start(source: str, meanwhile: Optional[Callable[[], object]] = None) -> None:
    """Ask the worker to infer `source`'s locals as a parser here and now would; `meanwhile` runs
    when a parser takes the answer, before it waits for it."""
    key = _key(source)
    number = next(_numbers)
    request = json.dumps({"id": number, "source": source, "cwd": key[1], "path": list(key[2])})
    with _lock:
        _drop_earlier()
        worker = _running()
        try:
            worker.stdin.write(request + "\n")
            worker.stdin.flush()
        except OSError:
            _stop()
            return
        _asked[number] = key
        if meanwhile is not None:
            _meanwhile[number] = meanwhile


def _drop_earlier() -> None:
    """Read the answers no parser took (its own kept inference served an unchanged text), so that
    neither pipe ever fills: one request at most is outstanding."""
    try:
        while _asked:
            line = _worker.stdout.readline()
            if not line:
                raise OSError("the inference worker stopped")
            number = json.loads(line).get("id")
            _asked.pop(number, None)
            _meanwhile.pop(number, None)
    except (OSError, ValueError, AttributeError):
        _stop()


def take(source: str) -> Optional[list]:
    """The worker's answer for `source` here, waiting for it; None when it was not asked or failed.
    Answers to earlier requests that no parser took are read and dropped."""
    key = _key(source)
    with _lock:
        wanted = [number for number, asked in _asked.items() if asked == key]
        if not wanted:
            return None
        meanwhile = _meanwhile.pop(wanted[-1], None)
    if meanwhile is not None:
        try:
            meanwhile()
        except Exception:  # the service's own preparation: the scan goes on without it
            pass
    with _lock:
        if wanted[-1] not in _asked:  # read and dropped by a request started meanwhile
            return None
        try:
            while _asked:
                line = _worker.stdout.readline()
                if not line:
                    raise OSError("the inference worker stopped")
                answer = json.loads(line)
                number = answer.get("id")
                _asked.pop(number, None)
                _meanwhile.pop(number, None)
                if number == wanted[-1]:
                    types = answer.get("types")
                    return types if isinstance(types, list) else None
        except (OSError, ValueError, AttributeError):
            _stop()
        return None


def infer(source: str) -> list:
    """One entry per binding of `source`'s locals: [[pytype, qname], ...], or None."""
    import astroid

    from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
    from vemo_ostrel.engine.implementations.scanner.helpers.astroid_utils import binding_nodes, inferred_types

    module = astroid.parse(source)
    return [inferred_types(node) for _, _, node in binding_nodes(module, AstParser.NODES_TYPES_TO_IGNORE)]


# the worker's answers for recent texts: an unchanged script scanned again is answered at once, as
# the service's parser takes its own kept inference
_answers: OrderedDict[tuple, list] = OrderedDict()
_ANSWERS_KEPT = 8


def _answer(source: str) -> list:
    key = _key(source)
    types = _answers.get(key)
    if types is None:
        types = _answers[key] = infer(source)
        while len(_answers) > _ANSWERS_KEPT:
            _answers.popitem(last=False)
    return types


def _warm_up() -> None:
    import astroid

    from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser  # noqa: F401

    # astroid builds its trees of the interpreter's built-ins at its first parse
    astroid.parse("")


def main() -> None:
    try:
        _warm_up()
    except Exception:  # each request meets the failure again, and answers it
        pass
    # The trees the worker keeps grow to hundreds of thousands of objects, none of them garbage:
    # collections during an inference would walk them all, again and again. The worker collects
    # once an answer is written, and freezes what survives, so that a later collection walks only
    # what later requests make.
    gc.disable()
    for line in sys.stdin:
        request = json.loads(line)
        answer = {"id": request["id"]}
        try:
            os.chdir(request["cwd"])
            sys.path[:] = request["path"]
            answer["types"] = _answer(request["source"])
        except Exception as error:  # the service's parser infers for itself
            answer["error"] = f"{type(error).__name__}: {error}"
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
        gc.collect()
        gc.freeze()


if __name__ == "__main__":
    main()
