"""The engine's most used utilities under one import.

Each name is imported when first looked up: the lineage builder brings in the scanner's state kinds
and with them pandas and the agent libraries, which the engine store and the service's start do not
need.
"""
from vemo_ostrel.engine._lazy_exports import lazy_exports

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


__getattr__, __dir__ = lazy_exports(__name__, _HOMES, __all__)
