"""Makes the step tests' host pipeline importable as `steps_host` (tests import in importlib mode,
which puts no test folder on the path)."""
import importlib.util
import sys
from pathlib import Path

if "steps_host" not in sys.modules:
    _spec = importlib.util.spec_from_file_location("steps_host", Path(__file__).with_name("steps_host.py"))
    _module = importlib.util.module_from_spec(_spec)
    sys.modules["steps_host"] = _module
    _spec.loader.exec_module(_module)
