"""Fresh calls of user code seen per frame identity during one scan."""
from __future__ import annotations

import threading
from types import FrameType


class FrameRegistry:
    """Class to track frames that have been seen during execution.

    The interpreter places new frames where finished ones were, so one identity stands for
    many invocations; the count tells them apart.
    """

    def __init__(self) -> None:
        self._frames: dict[int, int] = {}
        self._frames_lock = threading.Lock()

    def add(self, frame: FrameType) -> None:
        key = id(frame)
        with self._frames_lock:
            self._frames[key] = self._frames.get(key, 0) + 1

    def __getitem__(self, key: FrameType) -> int:
        with self._frames_lock:
            return self._frames.get(id(key), 0)

    def clear(self) -> None:
        with self._frames_lock:
            self._frames.clear()
