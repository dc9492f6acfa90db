"""Where the package's data folders lie beside its code."""
from __future__ import annotations

import sys
from pathlib import Path


def _get_sample_data_path(folder_name: str = "sample_data") -> Path:
    """Folder ``folder_name`` of the engine package, found from the loaded package's file.

    A package-resource lookup misses data folders in the native-extension form, so the path
    is derived from ``__file__`` instead. The folder is not checked to exist.
    """
    location = sys.modules["vemo_ostrel.engine"].__file__
    if location is None:
        raise ValueError('Unable to find source for module "vemo_ostrel".')
    src = Path(location)
    if src.name.endswith(".py"):
        return src.parent / folder_name
    return src.parent / "vemo_ostrel" / folder_name
