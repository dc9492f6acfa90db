"""The corpus traced once, with the capture functions fed on the C++ and the Python path side by
side: both stores must hold the same states under the same keys, linked alike, and answer alike."""
from pathlib import Path
import threading

import pytest

import trace_harness
from vemo_ostrel.engine.implementations.scanner.helpers import tracer_switch

CORPUS = Path(__file__).parent.parent / "corpus"

SNIPPETS = {}
SNIPPETS["closures in a loop"] = """
import pandas as pd
base = pd.DataFrame({"a": [1, 2, 3]})
scalers = []
for factor in range(3):
    def scale(frame, factor=factor):
        def inner(part):
            scaled = part * factor
            return scaled
        return inner(frame)
    scalers.append(scale)
total = base
for scale in scalers:
    total = scale(total)
"""

SNIPPETS["generators re-created in a loop"] = """
import pandas as pd
def chunks(frame, size):
    for start in range(0, len(frame), size):
        part = frame.iloc[start:start + size]
        yield part
frame = pd.DataFrame({"a": range(6)})
parts = []
for size in (2, 3):
    for part in chunks(frame, size):
        parts.append(part)
"""

SNIPPETS["asyncio task group"] = """
import asyncio
import pandas as pd
async def load(k):
    await asyncio.sleep(0)
    frame = pd.DataFrame({"k": [k]})
    return frame
async def main():
    first = await asyncio.gather(load(1), load(2))
    async with asyncio.TaskGroup() as group:
        task = group.create_task(load(3))
    merged = pd.concat(first + [task.result()])
    return merged
result = asyncio.run(main())
"""

SNIPPETS["threads"] = """
import threading
import pandas as pd

results = []

def work(k):
    part = pd.DataFrame({"k": [k] * 3})
    doubled = part * 2
    results.append(doubled)

threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
merged = pd.concat(results)
"""

SNIPPETS["failing"] = """
import pandas as pd
frame = pd.DataFrame({"a": [1, 2]})
def broken(df):
    total = df["a"].sum()
    return total / 0
broken(frame)
"""


tracer_path = tracer_switch.forced


def trace_both(path_or_source):
    """One run of the snippet; every trace event goes to a session per path in turn (one thread at
    a time), so both see the very same frames and values."""
    source, filename = trace_harness._source_of(path_or_source)
    sessions = {}
    for native in (True, False):
        with tracer_path(native):
            sessions[native] = trace_harness.TraceSession(source, filename)
    # One parser for both: the order in which capture walks a line's objects follows the parser's
    # own sets, so two parsers could store the same states in another order whatever the path.
    shared = sessions[True].parsers
    sessions[False].parsers = sessions[False].builder.parsers = shared
    lock = threading.Lock()

    def tracer(frame, event, arg):
        with lock:
            for native, session in sessions.items():
                with tracer_path(native):
                    trace_harness.TraceSession.tracer(session, frame, event, arg)
        return tracer

    driver = sessions[True]
    driver.tracer = tracer  # the driver's run installs the shared hook
    driver.run()
    sessions[False].store.scan_errors = driver.store.scan_errors
    return sessions


def key(state):
    return (state.object_id, state.func_stack)


def store_view(store):
    """Everything of a store that both paths must agree on, by state keys."""
    states = store.values
    view = {
        "states": [
            (type(s).__name__, key(s), sorted(s.names), s.state_name, s.line_no,
             sorted(map(key, s.parent)), sorted(map(key, s.children)))
            for s in states
        ],
        "scan_errors": store.scan_errors,
        "scanner_errors": store.scanner_errors,
    }
    stacks = sorted({s.func_stack for s in states})
    requests = stacks + [stack[:-1] for stack in stacks] + [stack + ("main",) for stack in stacks]
    found = []
    for object_id in sorted({s.object_id for s in states}):
        found.append([key(s) for s in store.get_states_by_object_id(object_id)])
        found.append(key(store.get_state_by_object_id(object_id)))
        for request in requests:
            best = store.get_best_state_by_id_and_func_stack(object_id, request)
            found.append(None if best is None else key(best))
    names = {element.split(",")[0] for stack in stacks for element in stack}
    found.append([(n, key(s) if (s := store.get_last_state_from_func_name(n)) else None) for n in sorted(names)])
    view["lookups"] = found
    return view


@pytest.mark.parametrize(
    "snippet",
    sorted(p.name for p in CORPUS.glob("*.py")) + list(SNIPPETS),
)
def test_corpus_gives_the_same_store_on_both_paths(snippet, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    source = SNIPPETS.get(snippet, CORPUS / snippet)
    sessions = trace_both(source)
    views = [store_view(sessions[native].store) for native in (True, False)]
    assert views[0]["states"], "the snippet left no state"
    assert any(set(k[1]) - {"main"} for _, k, *_ in views[0]["states"]), "no state inside a function or loop"
    assert views[0] == views[1]
    for native in (True, False):
        with tracer_path(native):
            sessions[native].finish()
    assert store_view(sessions[True].store) == store_view(sessions[False].store)
