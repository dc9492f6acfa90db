"""The suite must exercise the installed wheel: its compiled module and its data files."""
import pathlib

import vemo_ostrel._native as native


def test_native_module_comes_from_the_installed_package():
    path = pathlib.Path(native.__file__)
    assert "site-packages" in path.parts, path
    assert hasattr(native, "hash_frame_rows")
