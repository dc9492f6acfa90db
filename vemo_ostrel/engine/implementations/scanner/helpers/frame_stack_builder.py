"""The function stack of a live frame: where in the user's program a value was met."""
from __future__ import annotations

import threading
from collections import deque
from types import FrameType
from typing import TYPE_CHECKING, Protocol

from vemo_ostrel.engine.implementations.scanner.helpers.astroid_utils import find_all_enclosing_loop_astroid
from vemo_ostrel.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vemo_ostrel.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vemo_ostrel.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vemo_ostrel.engine.implementations.scanner.line_tables import loop_element_text

if TYPE_CHECKING:
    from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser

MAIN = FrameConstants.MAIN_FUNC


class UserCodeTest(Protocol):
    def is_user_code(self, frame: FrameType) -> bool: ...


class FrameStackBuilder:
    """Class to build a modified function stack for a given frame."""

    def __init__(
        self,
        parsers: ParserRegistry,
        user_functions: UserFunctionRegistry,
        frame_registry: FrameRegistry,
        default_base_frame: FrameType | None = None,
        user_code: UserCodeTest | None = None,
    ) -> None:
        self.parsers = parsers
        self.frame_registry = frame_registry
        self._frame_stack_cache: dict[tuple[tuple[int, int, int]], tuple[str, ...]] = {}
        self._frame_stack_cache_lock = threading.Lock()
        self._default_base_frame = default_base_frame
        self.user_functions = user_functions
        # exec-generated code (dataclass __init__, namedtuple methods) shares the script's
        # "<string>" file name: only frames this test accepts are read with the script's parser
        self.user_code = user_code

    def clear_cache(self) -> None:
        """Clear the frame stack cache."""
        with self._frame_stack_cache_lock:
            self._frame_stack_cache.clear()

    def create_func_stack(self, caller_frame: FrameType) -> tuple[str, ...]:
        """Create a modified function stack as a tuple of function names."""
        frame_key = FrameUtils.build_frame_key(frame=caller_frame, frame_resuse_dict=self.frame_registry)
        with self._frame_stack_cache_lock:
            cached = self._frame_stack_cache.get(frame_key)
        if cached is not None:
            return cached
        stack: deque[str] = deque()
        while True:
            back = FrameUtils.get_back_frame(caller_frame, self._default_base_frame)
            if back is None:
                break
            parser = self._parser_of(caller_frame)
            if parser is not None:
                line = caller_frame.f_lineno
                cur_func = parser.get_func_name(line)
                for loop in find_all_enclosing_loop_astroid(parser.line_mappings.get(line)):
                    stack.appendleft(loop_element_text(loop))
                self.user_functions.add(cur_func)
            else:
                cur_func = MAIN
            if stack and cur_func == MAIN and stack[0] == MAIN:
                break
            if cur_func != MAIN:
                # the seed names the invocation: a reused frame address has a higher count
                seed = id(caller_frame) + back.f_lasti + self.frame_registry[caller_frame]
                cur_func = f"{cur_func},{FrameUtils.create_hash_from_frame(back, seed=seed)}"
            stack.appendleft(cur_func)
            caller_frame = back
        result = tuple(stack)
        with self._frame_stack_cache_lock:
            self._frame_stack_cache[frame_key] = result
        return result

    def _parser_of(self, frame: FrameType) -> AstParser | None:
        if self.user_code is not None and not self.user_code.is_user_code(frame):
            return None
        return self.parsers.get(frame)
