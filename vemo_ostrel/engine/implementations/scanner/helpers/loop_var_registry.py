"""Iteration targets of the loops the scanned code ran through."""
from __future__ import annotations

import threading
from collections.abc import Iterable


class LoopVarRegistry:
    """Registry class for loop variables."""

    def __init__(self) -> None:
        self._loop_vars: set[tuple[str, int]] = set()
        self._loop_vars_lock = threading.Lock()

    def clear(self) -> None:
        with self._loop_vars_lock:
            self._loop_vars.clear()

    def update(self, val: Iterable[tuple[str, int]]) -> None:
        with self._loop_vars_lock:
            self._loop_vars.update(val)

    def get_all(self) -> set[tuple[str, int]]:
        with self._loop_vars_lock:
            return set(self._loop_vars)
