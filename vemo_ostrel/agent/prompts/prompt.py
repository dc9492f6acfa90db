"""The abstract prompt text type."""
from abc import ABC, abstractmethod


class Prompt(str, ABC):
    """Immutable prompt text; a concrete kind computes its text from the constructor's arguments."""

    def __new__(cls, *args, **kwargs):
        return super().__new__(cls, cls._create_prompt(*args, **kwargs))

    @staticmethod
    @abstractmethod
    def _create_prompt(*args, **kwargs) -> str:
        """The text of a prompt built from these arguments."""
