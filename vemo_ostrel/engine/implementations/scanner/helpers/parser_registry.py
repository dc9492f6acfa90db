"""One source parser per file for the duration of a scan."""
from __future__ import annotations

import threading
from types import FrameType

from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser
from vemo_ostrel.engine.implementations.scanner.helpers.frame_utils import FrameUtils


class ParserRegistry:
    def __init__(self) -> None:
        self._parser_lock = threading.Lock()
        self._parser_dict: dict[str, AstParser] = {}

    def get(self, frame: FrameType) -> AstParser | None:
        with self._parser_lock:
            return self._parser_dict.get(FrameUtils.get_filename_from_frame(frame))

    def set(self, frame: FrameType, val: AstParser) -> None:
        with self._parser_lock:
            self._parser_dict[FrameUtils.get_filename_from_frame(frame)] = val

    def __getitem__(self, key: str) -> AstParser:
        with self._parser_lock:
            return self._parser_dict[key]

    def __setitem__(self, key: str, val: AstParser) -> None:
        with self._parser_lock:
            self._parser_dict[key] = val

    def get_or_create(self, frame: FrameType) -> AstParser:
        filename = FrameUtils.get_filename_from_frame(frame)
        # lookup, read, parse and store are one critical section: one parse per file
        with self._parser_lock:
            parser = self._parser_dict.get(filename)
            if parser is None:
                parser = AstParser(FrameUtils.get_code_source(filename))
                self._parser_dict[filename] = parser
            return parser

    def clear(self) -> None:
        with self._parser_lock:
            self._parser_dict.clear()
