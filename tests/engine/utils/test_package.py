import sys
import types
from pathlib import Path

import pytest

import vemo_ostrel.engine
import vemo_ostrel.engine.utils as utils
from vemo_ostrel.engine.utils import cache_utils, code_utils, lineage_utils, semver_pydantic
from vemo_ostrel.engine.utils.get_sample_data_path import _get_sample_data_path

# the exported names, in their order; the lineage builder is exported once its module has it
SPECIFIED = ["VemoSemanticVersion", "create_lineage_graph_from_nodes", "LRUCache", "apply_code_fix", "verify_code"]


def test_package_exports_what_its_modules_define():
    defined = {
        "VemoSemanticVersion": semver_pydantic.VemoSemanticVersion,
        "LRUCache": cache_utils.LRUCache,
        "apply_code_fix": code_utils.apply_code_fix,
        "verify_code": code_utils.verify_code,
        **{name: getattr(lineage_utils, name) for name in lineage_utils.__all__},
    }
    assert utils.__all__ == [name for name in SPECIFIED if name in defined]
    for name, value in defined.items():
        assert getattr(utils, name) is value
    for private in ("CodeFixRegion", "apply_multiline_code_fix", "_get_sample_data_path"):
        assert not hasattr(utils, private)


@pytest.fixture
def engine_file(monkeypatch):
    """Points the loaded engine package at a chosen file location."""
    stand_in = types.ModuleType("vemo_ostrel.engine")

    def place(location):
        stand_in.__file__ = location
        monkeypatch.setitem(sys.modules, "vemo_ostrel.engine", stand_in)

    return place


@pytest.mark.parametrize(
    "location, folder, expected",
    [
        ("/site/vemo_ostrel/engine/__init__.py", None, "/site/vemo_ostrel/engine/sample_data"),
        ("/site/vemo_ostrel/engine/__init__.py", "engine/db/migrations",
         "/site/vemo_ostrel/engine/engine/db/migrations"),
        ("/site/_native.so", "sample_data", "/site/vemo_ostrel/sample_data"),
    ],
)
def test_sample_data_path(engine_file, location, folder, expected):
    engine_file(location)
    result = _get_sample_data_path() if folder is None else _get_sample_data_path(folder)
    assert result == Path(expected)


def test_sample_data_path_without_location(engine_file):
    engine_file(None)
    with pytest.raises(ValueError, match='^Unable to find source for module "vemo_ostrel".$'):
        _get_sample_data_path()


def test_sample_data_path_of_the_installed_engine():
    assert _get_sample_data_path() == Path(vemo_ostrel.engine.__file__).parent / "sample_data"
