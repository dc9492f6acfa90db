"""Names of the user functions met on function stacks during one scan."""
from __future__ import annotations

import threading


class UserFunctionRegistry:
    """Class to track user defined functions that have been called during execution."""

    def __init__(self) -> None:
        self._user_functions: set[str] = set()
        self._user_functions_lock = threading.Lock()

    def __contains__(self, item: str) -> bool:
        with self._user_functions_lock:
            return item in self._user_functions

    def add(self, function_name: str) -> None:
        with self._user_functions_lock:
            self._user_functions.add(function_name)

    def clear(self) -> None:
        with self._user_functions_lock:
            self._user_functions.clear()

    def get_all(self) -> set[str]:
        with self._user_functions_lock:
            return set(self._user_functions)
