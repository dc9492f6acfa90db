"""The C trace function against the Python reference tracer: every example script and every corpus
script scanned on each path must give the same states, names, stacks, lineage and errors."""
from pathlib import Path

import pytest

from vemo_ostrel.engine.entities.scanner import ModelState
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
from vemo_ostrel.engine.implementations.scanner.helpers import tracer_switch

HERE = Path(__file__).resolve().parent
SCRIPTS = sorted((HERE.parents[3] / "examples" / "scripts").glob("*.py")) + sorted((HERE / "corpus").glob("*.py"))


def plain_stack(stack):
    # invocation hashes come from frame and code addresses, which differ from run to run
    return tuple(element.rsplit(",", 1)[0] if len(element.rsplit(",", 1)[-1]) == 16 else element for element in stack)


def state_key(state):
    return (type(state).__name__, state.state_name, state.line_no, plain_stack(state.func_stack))


def keys(states):
    return sorted(map(state_key, states), key=repr)


def scan_view(result):
    """What both paths must agree on, free of object addresses; as multisets, since the threads of
    a script may store their states in another order from one run to the next."""
    states = [
        (state_key(s), sorted(s.names), keys(s.parent), keys(s.children))
        for s in result.values
    ]
    models = [
        (state_key(m), keys([m.training_dataset, m.training_labels] if m.training_dataset else []),
         keys(m.validation_dataset))
        for m in result.values
        if isinstance(m, ModelState)
    ]
    errors = result.scan_errors and {k: v for k, v in result.scan_errors.items() if k != "traceback"}
    scanner_errors = sorted((e["type"], e["message"], e["line_number"]) for e in result.scanner_errors)
    return {
        "states": sorted(states, key=repr),
        "models": sorted(models, key=repr),
        "scan_errors": errors,
        "scanner_errors": scanner_errors,
    }


def scan_on(native, path, tmp_path):
    with tracer_switch.forced(native):
        scanner = DebuggerCodeScanner()
        result = scanner.scan_code(path.read_text(), {"__file__": str(path)})
    return scanner, result


@pytest.fixture
def user_folders(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    return tmp_path


@pytest.mark.parametrize("path", SCRIPTS, ids=lambda p: p.name)
def test_both_paths_give_the_same_scan(path, user_folders):
    native_scanner, native = scan_on(True, path, user_folders)
    _, reference = scan_on(False, path, user_folders)
    view = scan_view(native)
    assert view["states"], "the script left no state"
    assert view == scan_view(reference)
    assert native_scanner.tracer_scanner._native_traces, "the C trace function did not run"
