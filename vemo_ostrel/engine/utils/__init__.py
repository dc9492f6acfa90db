"""The engine's most used utilities under one import.

Each name is imported when first looked up: the lineage builder brings in the scanner's state kinds
and with them pandas and the agent libraries, which the engine store and the service's start do not
need.
"""
import importlib

__all__ = [
    "VemoSemanticVersion",
    "create_lineage_graph_from_nodes",
    "LRUCache",
    "apply_code_fix",
    "verify_code",
]

_HOMES = {
    "VemoSemanticVersion": "semver_pydantic",
    "create_lineage_graph_from_nodes": "lineage_utils",
    "LRUCache": "cache_utils",
    "apply_code_fix": "code_utils",
    "verify_code": "code_utils",
}


def __getattr__(name: str):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(set(globals()) | set(__all__))
