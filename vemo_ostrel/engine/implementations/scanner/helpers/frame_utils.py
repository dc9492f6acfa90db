"""What frame capture needs to know about the frames of the traced program."""
from __future__ import annotations

import asyncio
import dis
import inspect
import linecache
import os
import threading
from pathlib import Path
from types import CodeType, CoroutineType, FrameType
from typing import Any, Iterator
from typing import TYPE_CHECKING

import xxhash

from vemo_ostrel import _native
from vemo_ostrel.engine.implementations.scanner.helpers import tracer_switch
from vemo_ostrel.engine.utils.cache_utils import LRUCache

if TYPE_CHECKING:
    from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry

MAX_TASK_DEPTH = 10


class CoroutineHelpers:
    @staticmethod
    def _coro_frame(coro: Any) -> FrameType | None:
        frame = getattr(coro, "cr_frame", None)
        return frame if frame is not None else getattr(coro, "ag_frame", None)

    @staticmethod
    def _coro_await(coro: Any) -> Any:
        awaited = getattr(coro, "cr_await", None)
        return awaited if awaited is not None else getattr(coro, "ag_await", None)

    @staticmethod
    def iter_coro_chain(coro: Any) -> Iterator[tuple[Any, FrameType | None]]:
        """The await chain from `coro` inward: (awaitable, its frame or none)."""
        visited: set[int] = set()
        while coro is not None:
            if id(coro) in visited:
                return
            visited.add(id(coro))
            yield coro, CoroutineHelpers._coro_frame(coro)
            coro = CoroutineHelpers._coro_await(coro)


def _all_tasks() -> set[asyncio.Task] | None:
    try:
        return asyncio.all_tasks()
    except RuntimeError:  # no event loop runs in this thread
        return None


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


class FrameHelpers:
    @staticmethod
    def find_task_for_frame(target_frame: FrameType) -> asyncio.Task | None:
        """The task whose top coroutine frame is `target_frame` or lies below it."""
        for task in _all_tasks() or ():
            coro = task.get_coro()
            if not isinstance(coro, CoroutineType):
                continue
            frame = coro.cr_frame
            while frame is not None:
                if frame is target_frame:
                    return task
                frame = frame.f_back
        return None

    @staticmethod
    def is_internal_frame(frame: FrameType) -> bool:
        return frame.f_globals.get("__name__", "") in FrameConstants.ASYNCIO_INTERNAL_MODULES

    @staticmethod
    def is_async_user_frame(frame: FrameType) -> bool:
        return bool(frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS) and not FrameHelpers.is_internal_frame(frame)

    @staticmethod
    def first_async_user_frame_above(frame: FrameType) -> FrameType | None:
        f = frame.f_back
        while f is not None:
            if FrameHelpers.is_async_user_frame(f):
                return f
            f = f.f_back
        return None

    @staticmethod
    def running_loop_frame() -> FrameType | None:
        """The event-loop frame that steps the task running now: the frame a waiting top
        coroutine of a task returns to when the loop resumes it."""
        try:
            task = asyncio.current_task()
        except RuntimeError:  # no event loop runs in this thread
            return None
        if task is None:
            return None
        top = CoroutineHelpers._coro_frame(task.get_coro())
        return None if top is None else top.f_back

    @staticmethod
    def last_user_frame_in_task(task: asyncio.Task) -> FrameType | None:
        last = None
        for _coro, frame in CoroutineHelpers.iter_coro_chain(task.get_coro()):
            if frame is not None and not FrameHelpers.is_internal_frame(frame):
                last = frame
        return last


class TaskHelpers:
    _TASK_GROUP_TYPE: type | None = getattr(asyncio, "TaskGroup", None)

    @staticmethod
    def _gather_parent_of(child: asyncio.Task) -> asyncio.Task | None:
        for candidate in _all_tasks() or ():
            if candidate is child:
                continue
            fut_waiter = getattr(candidate, "_fut_waiter", None)
            if fut_waiter is None:
                continue
            children = getattr(fut_waiter, "_children", None)
            if children is not None and any(c is child for c in children):
                return candidate
        return None

    @staticmethod
    def _taskgroup_parent_of(child: asyncio.Task) -> asyncio.Task | None:
        group_type = TaskHelpers._TASK_GROUP_TYPE
        if group_type is None:
            return None
        for candidate in _all_tasks() or ():
            if candidate is child:
                continue
            for _coro, frame in CoroutineHelpers.iter_coro_chain(candidate.get_coro()):
                if frame is None:
                    continue
                for local in frame.f_locals.values():
                    if isinstance(local, group_type):
                        tasks_attr = getattr(local, "_tasks", None)
                        if tasks_attr is not None and child in tasks_attr:
                            return candidate
        return None

    @staticmethod
    def find_parent_task(child: asyncio.Task) -> asyncio.Task | None:
        """The task that started or awaits `child`."""
        parent = TaskHelpers._gather_parent_of(child)
        if parent is not None:
            return parent
        parent = TaskHelpers._taskgroup_parent_of(child)
        if parent is not None:
            return parent
        tasks = _all_tasks()
        if tasks is None:
            return None
        child_coro = child.get_coro()
        for candidate in tasks:
            if candidate is child:
                continue
            if any(coro is child_coro for coro, _ in CoroutineHelpers.iter_coro_chain(candidate.get_coro())):
                return candidate
            # `await task`: the candidate waits on the child itself
            if getattr(candidate, "_fut_waiter", None) is child:
                return candidate
            waiter = getattr(candidate, "_waiter", None)
            if waiter is None:
                continue
            if any(achild is child for achild in getattr(waiter, "_children", [])):
                return candidate
            for callback, _ctx in getattr(child, "_callbacks", None) or ():
                if getattr(callback, "__self__", None) is waiter:
                    return candidate
        return None


# code object -> offset of its first RESUME (3.11 reports it as f_lasti on a fresh call)
_first_resume: dict[CodeType, int] = {}


class FrameUtils:
    _filename_cache: LRUCache[str, str] = LRUCache(maxlen=32)
    # the cache is an OrderedDict underneath: one lookup or insert must not interleave with another
    _filename_cache_lock = threading.RLock()  # the trace hook may call canonic from code that already holds it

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
        if tracer_switch.NATIVE:
            return _native.frame_key(frame, count)
        return ((id(frame), count, frame.f_lasti),)

    @staticmethod
    def create_hash_from_frame(frame: FrameType, seed: int) -> str:
        if tracer_switch.NATIVE:
            return _native.frame_hash(frame, seed)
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
        task = FrameHelpers.find_task_for_frame(frame)
        if task is None:
            return frame.f_back
        caller = FrameHelpers.first_async_user_frame_above(frame)
        if caller is not None:
            return caller
        # the top of a task: its caller is the innermost user frame of the nearest ancestor task
        visited_tasks = {id(task)}
        child_task = task
        for _ in range(MAX_TASK_DEPTH):
            parent_task = TaskHelpers.find_parent_task(child_task)
            if parent_task is None:
                if frame.f_back is not None:
                    return frame.f_back
                # A waiting top coroutine has no f_back; the loop frame that will resume it stands
                # in, so it walks to the same root as while it runs and its tasks nest under it.
                loop_frame = FrameHelpers.running_loop_frame()
                return loop_frame if loop_frame is not None else default_base_frame
            if id(parent_task) in visited_tasks:
                return None
            visited_tasks.add(id(parent_task))
            caller = FrameHelpers.last_user_frame_in_task(parent_task)
            if caller is not None:
                return None if caller is frame else caller
            child_task = parent_task
        return None
