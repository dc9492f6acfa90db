"""Every test runs with per-user folders inside a temporary directory, never the real ones."""
import atexit
import os
import shutil
import tempfile

_home = tempfile.mkdtemp(prefix="vemo_ostrel_tests_")
atexit.register(shutil.rmtree, _home, ignore_errors=True)
os.environ["XDG_DATA_HOME"] = os.path.join(_home, "data")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_home, "config")
os.environ.pop("VEMO_OSTREL_DSN", None)
