"""The script scanner and the static analysis of the source it runs.

The names are imported when first looked up, so that a light helper of the package (the listing of
the installation's files) can be imported without the scanner and its libraries.
"""
from vemo_ostrel.engine._lazy_exports import lazy_exports

__all__ = ["AstParser", "CodeScannerResult", "DebuggerCodeScanner"]

_HOMES = {"AstParser": "ast_parser", "DebuggerCodeScanner": "code_scanner", "CodeScannerResult": "scan_results"}


__getattr__, __dir__ = lazy_exports(__name__, _HOMES, __all__)
