import importlib.util
import sys
from pathlib import Path

import pandas as pd
import pytest

from vemo_ostrel.core.projects import Project


def _load_scan_support():
    name = "vemo_ostrel_scan_test_support"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, Path(__file__).with_name("scan_support.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


support = _load_scan_support()


@pytest.fixture(scope="session")
def credit():
    return support.credit_bias_dataset("credit")


@pytest.fixture(scope="session")
def credit_drifted():
    return support.credit_bias_dataset("credit_drifted")


@pytest.fixture
def project(session):
    return Project("scans")


@pytest.fixture
def tiny():
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "target": [0, 1, 0, 1], "prediction": [0, 1, 1, 1]})
    return support.small_dataset(frame, prediction="prediction")
