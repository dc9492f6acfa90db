"""The script scanner and the static analysis of the source it runs."""
from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult

__all__ = ["AstParser", "CodeScannerResult", "DebuggerCodeScanner"]
