"""What frame capture needs to know about the frames of the traced program."""
from __future__ import annotations

import dis
import inspect
import linecache
import os
import threading
from pathlib import Path
from types import CodeType, FrameType
from typing import TYPE_CHECKING

import xxhash

from vemo_ostrel.engine.utils.cache_utils import LRUCache

if TYPE_CHECKING:
    from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry

MAX_TASK_DEPTH = 10


class FrameConstants:
    FROZEN_PREFIX = "<frozen"
    TMP_PREFIX = "/tmp"
    STRING_MARKER = "<string>"
    MAIN_FUNC = "main"
    LAMBDA_FUNC = "<lambda>"
    ASYNCIO_INTERNAL_MODULES = frozenset(
        {
            "asyncio.base_events",
            "asyncio.base_tasks",
            "asyncio.coroutines",
            "asyncio.events",
            "asyncio.futures",
            "asyncio.locks",
            "asyncio.queues",
            "asyncio.runners",
            "asyncio.streams",
            "asyncio.taskgroups",
            "asyncio.tasks",
            # 3.11 runs task code through these as well
            "asyncio.timeouts",
            "asyncio.threads",
        }
    )
    ASYNC_FLAGS = inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR | inspect.CO_ITERABLE_COROUTINE


# code object -> offset of its first RESUME (3.11 reports it as f_lasti on a fresh call)
_first_resume: dict[CodeType, int] = {}


class FrameUtils:
    _filename_cache: LRUCache[str, str] = LRUCache(maxlen=32)
    # the cache is an OrderedDict underneath: one lookup or insert must not interleave with another
    _filename_cache_lock = threading.Lock()

    @classmethod
    def canonic(cls, filename: str) -> str:
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        with cls._filename_cache_lock:
            cached = cls._filename_cache.get(filename)
        if cached is not None:
            return cached
        result = os.path.normcase(os.path.abspath(filename))
        with cls._filename_cache_lock:
            cls._filename_cache[filename] = result
        return result

    @classmethod
    def get_filename_from_frame(cls, frame: FrameType) -> str:
        filename = frame.f_code.co_filename
        if filename == FrameConstants.STRING_MARKER:
            spec = frame.f_globals.get("__spec__")
            if spec is not None:
                return str(Path(spec.origin).absolute())
        return cls.canonic(filename)

    @classmethod
    def get_code_source(cls, filepath: str) -> str:
        return "".join(linecache.updatecache(filepath))

    @staticmethod
    def build_frame_key(
        frame: FrameType, frame_resuse_dict: FrameRegistry | None = None
    ) -> tuple[tuple[int, int, int]]:
        count = 0 if frame_resuse_dict is None else frame_resuse_dict[frame]
        return ((id(frame), count, frame.f_lasti),)

    @staticmethod
    def create_hash_from_frame(frame: FrameType, seed: int) -> str:
        code = frame.f_code
        frame_data = (code.co_filename, code.co_name, code.co_firstlineno, frame.f_lineno, frame.f_lasti, id(code))
        return xxhash.xxh64(str(frame_data).encode("utf-8"), seed=seed).hexdigest()

    @staticmethod
    def first_resume_offset(code: CodeType) -> int:
        """The f_lasti a frame of `code` shows at the call event of a fresh call.

        3.11 puts set-up instructions (free-variable copies, cell creation, generator creation)
        before the first RESUME, so the offset is not always 0.
        """
        offset = _first_resume.get(code)
        if offset is None:
            offset = next((ins.offset for ins in dis.get_instructions(code) if ins.opname == "RESUME"), 0)
            _first_resume[code] = offset
        return offset

    @staticmethod
    def is_fresh_call(frame: FrameType) -> bool:
        """True at the call event of a new invocation, false when a generator or coroutine resumes."""
        return frame.f_lasti <= FrameUtils.first_resume_offset(frame.f_code)

    @staticmethod
    def get_back_frame(frame: FrameType, default_base_frame: FrameType | None = None) -> FrameType | None:
        if not frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS:
            return frame.f_back
        # The task search for coroutine code is not built yet: its ordinary caller stands in.
        return frame.f_back
