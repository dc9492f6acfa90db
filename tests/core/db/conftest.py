import importlib.util
import sys
from pathlib import Path


def _load_store_support():
    name = "vemo_ostrel_store_test_support"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, Path(__file__).with_name("store_support.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


_support = _load_store_support()
backend = _support.backend
store_url = _support.store_url
store = _support.store
session = _support.session
_per_user_folders = _support._per_user_folders
_no_loaded_config = _support._no_loaded_config
raised = _support.raised
