from vemo_ostrel.engine.interfaces.scanner.code_scanner import AbstractCodeScanner, AbstractCodeTracer
from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult, ScanExceptionDict

__all__ = ["AbstractCodeScanner", "AbstractCodeScannerResult", "AbstractCodeTracer", "ScanExceptionDict"]
