"""The script scanner and the static analysis of the source it runs.

The names are imported when first looked up, so that a light helper of the package (the listing of
the installation's files) can be imported without the scanner and its libraries.
"""
import importlib

__all__ = ["AstParser", "CodeScannerResult", "DebuggerCodeScanner"]

_HOMES = {"AstParser": "ast_parser", "DebuggerCodeScanner": "code_scanner", "CodeScannerResult": "scan_results"}


def __getattr__(name: str):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(set(globals()) | set(__all__))
