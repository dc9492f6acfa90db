"""Every test runs with per-user folders inside a temporary directory, never the real ones.

Property tests (hypothesis) run the "ci" profile: a moderate, reproducible number of examples.
VEMO_OSTREL_FUZZ_EXAMPLES=N runs N random examples per property instead (a longer fuzzing run).
"""
import atexit
import logging
import os
import shutil
import tempfile

_home = tempfile.mkdtemp(prefix="vemo_ostrel_tests_")
atexit.register(shutil.rmtree, _home, ignore_errors=True)
os.environ["XDG_DATA_HOME"] = os.path.join(_home, "data")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_home, "config")
os.environ.pop("VEMO_OSTREL_DSN", None)

import pytest  # noqa: E402
from hypothesis import HealthCheck, settings  # noqa: E402

# The Spark gateway of a worker's earlier Spark test logs every command at DEBUG from its own
# threads: a test that records every DEBUG line of a run would find them among its own.
logging.getLogger("py4j").setLevel(logging.WARNING)

settings.register_profile(
    "ci", max_examples=40, deadline=None, derandomize=True, database=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "fuzz", parent=settings.get_profile("ci"), derandomize=False,
    max_examples=int(os.environ.get("VEMO_OSTREL_FUZZ_EXAMPLES") or 40),
)
settings.load_profile("fuzz" if os.environ.get("VEMO_OSTREL_FUZZ_EXAMPLES") else "ci")


def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist (--dist loadgroup), a file's tests stay on one worker, so a module-scoped
    fixture is built once; and every file that starts Spark shares one worker, so one JVM runs."""
    files = {}
    for item in items:
        files.setdefault(item.path, []).append(item)
    for path, file_items in files.items():
        spark = "spark" in path.parts or any("spark" in item.fixturenames for item in file_items)
        group = "spark" if spark else str(path)
        for item in file_items:
            item.add_marker(pytest.mark.xdist_group(group))


@pytest.fixture
def np_log_of_another_cpu(monkeypatch):
    """np.log as another CPU's SIMD loop may round it: one ulp higher wherever the result is finite and not 0.

    NumPy picks its loops by CPU when it loads, so this machine alone cannot show a result that rests on
    them; code that must give the same numbers and decisions everywhere gives them under this one too."""
    import numpy as np

    real = np.log

    def log(x, *args, **kwargs):
        out = np.asarray(real(x, *args, **kwargs))
        return np.where(np.isfinite(out) & (out != 0), np.nextafter(out, np.inf), out)[()]

    monkeypatch.setattr(np, "log", log)
    assert np.log(0.3) != real(0.3)
