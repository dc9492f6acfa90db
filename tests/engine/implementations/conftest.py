"""The root-cause entities' stand-in states, loaded once under one name for the runner and walk tests."""

import importlib.util
import sys
from pathlib import Path

SUPPORT = "vemo_ostrel_rca_test_support"

if SUPPORT not in sys.modules:
    _spec = importlib.util.spec_from_file_location(
        SUPPORT, Path(__file__).resolve().parents[1] / "entities" / "rca_config" / "rca_support.py"
    )
    _module = importlib.util.module_from_spec(_spec)
    sys.modules[SUPPORT] = _module
    _spec.loader.exec_module(_module)
