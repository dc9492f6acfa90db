import importlib.util
import sys
import threading
from pathlib import Path

import pytest


def _load_trace_harness():
    """The harness is a plain module beside the tests; the import mode does not put this
    folder on the path, so load it by file once and share it under its own name."""
    name = "trace_harness"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, Path(__file__).with_name("trace_harness.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


trace_harness = _load_trace_harness()


@pytest.fixture
def run_threads():
    """Run `work` on `count` threads at once and wait for all of them."""

    def run(work, count=4):
        threads = [threading.Thread(target=work) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return run
