"""The contract through which engine components report usage events."""

from abc import ABC, abstractmethod


class BaseTelemetry(ABC):
    @abstractmethod
    def event(self, event_type: str, label: str) -> None:
        """Report one usage event."""
