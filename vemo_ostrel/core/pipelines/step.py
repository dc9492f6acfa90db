"""The contract of a unit of work that a pipeline runs."""

from __future__ import annotations

from abc import ABCMeta, abstractmethod
from logging import Logger
from typing import Any


class Step(metaclass=ABCMeta):
    @abstractmethod
    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        """Do the step's work on the running pipeline, which hands over its logger and itself."""

    def __repr__(self) -> str:
        return f"<Step: {type(self).__name__}>"
