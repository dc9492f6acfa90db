"""Contract of an interpreter: turns test results into expectations or interpretation texts."""

from abc import ABC, abstractmethod
from typing import Any, Dict


class BaseInterpreter(ABC):
    @abstractmethod
    def interpret(self, results: Dict[str, Any], **kwargs) -> Any:
        """Make expectations or interpretations from ``results``."""
