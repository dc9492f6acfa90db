"""Per-file decision whether a frame runs the user's own code."""
from __future__ import annotations

import threading
from collections.abc import Iterable, Mapping
from types import FrameType

from vemo_ostrel import _native
from vemo_ostrel.engine.implementations.scanner.helpers import tracer_switch
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils


def is_below(path: str, directory: str) -> bool:
    """Whether `path` is `directory` or lies inside it, judged by whole path components:
    /tmpdata/x.py is not below /tmp, and /opt/library/y.py is not below /opt/lib."""
    directory = directory.rstrip("/") or "/"
    if path == directory:
        return True
    return path.startswith(directory if directory == "/" else directory + "/")


class UserCodeRegistry:
    """Class to track whether a frame is user code."""

    def __init__(
        self,
        initial_user_code_cache: Mapping[str, bool] | None = None,
        skip_module_paths: Iterable[str] | None = None,
    ) -> None:
        self._user_code_cache: dict[str, bool] = {}
        self._lock = threading.RLock()
        if initial_user_code_cache:
            self._user_code_cache.update(initial_user_code_cache)
        self._skip_module_paths = frozenset(skip_module_paths) if skip_module_paths is not None else None
        # Decisions per code object in front of the map: a hit skips the file-name work. Filled and
        # cleared under the lock together with the map, so it never disagrees with it.
        self._code_cache = _native.UserCodeCache() if tracer_switch.NATIVE else None

    def is_user_code(self, frame: FrameType) -> bool:
        if self._skip_module_paths is None:
            return True
        code_cache = self._code_cache
        if code_cache is not None:
            decision = code_cache.get(frame)
            if decision is not None:
                return decision
        frame_file = FrameUtils.get_filename_from_frame(frame)
        with self._lock:
            decision = self._decide(frame_file)
            if code_cache is not None:
                code_cache.put(frame, decision)
            return decision

    def is_user_code_file(self, frame_file: str) -> bool:
        if self._skip_module_paths is None:
            return True
        with self._lock:
            return self._decide(FrameUtils.canonic(frame_file))

    def clear(self) -> None:
        with self._lock:
            self._user_code_cache.clear()
            if self._code_cache is not None:
                self._code_cache.clear()

    @property
    def code_cache(self) -> object | None:
        """The decisions per code object, kept until the registry is cleared (the C trace function
        reads them: a library function met in an earlier scan is turned down without entering
        Python); None on the Python path."""
        return self._code_cache

    def _decide(self, frame_file: str) -> bool:
        decision = self._user_code_cache.get(frame_file)
        if decision is not None:
            return decision
        decision = not (
            frame_file.startswith(FrameConstants.FROZEN_PREFIX)
            or is_below(frame_file, FrameConstants.TMP_PREFIX)
            or any(is_below(frame_file, path) for path in self._skip_module_paths)
        )
        self._user_code_cache[frame_file] = decision
        return decision
