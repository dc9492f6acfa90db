"""The engine's most used utilities under one import."""
from vemo_ostrel.engine.utils.cache_utils import LRUCache
from vemo_ostrel.engine.utils.code_utils import apply_code_fix, verify_code
from vemo_ostrel.engine.utils import lineage_utils
from vemo_ostrel.engine.utils.lineage_utils import *  # noqa: F401,F403 - exactly what it exports
from vemo_ostrel.engine.utils.semver_pydantic import VemoSemanticVersion

__all__ = [
    "VemoSemanticVersion",
    *lineage_utils.__all__,
    "LRUCache",
    "apply_code_fix",
    "verify_code",
]
