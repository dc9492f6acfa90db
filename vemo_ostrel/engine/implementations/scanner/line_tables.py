"""Flat per-line tables of one parser, for a trace function that must decide per line event,
without calling into Python, whether the line has anything to capture.

Every array is indexed by the 1-based line number (index 0 is the module's line 0) and is as
long as the last mapped line plus one; a line past the end has no node, no scope and nothing to
capture. The arrays are filled once, except the two target flags, which are rewritten in place
(so a zero-copy view stays valid) whenever the parser gains capture targets; `targets_version`
counts those rewrites.
"""
from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from astroid import nodes

from vemo_ostrel.engine.implementations.scanner.helpers.astroid_utils import (
    find_all_enclosing_loop_astroid,
    find_enclosing_loop_astroid,
    get_loop_iterated_variables,
    is_list_comprehension,
    is_tuple_return,
)

if TYPE_CHECKING:
    from vemo_ostrel.engine.implementations.scanner.ast_parser import AstParser

# Bits of `LineTables.flags`.
HAS_NODE = 1 << 0  # line_mappings.get(line) is a node
IS_ASSIGN = 1 << 1  # ... an Assign (a return into it is captured under its names)
IS_RETURN = 1 << 2  # ... a Return
IS_FUNCTION_DEF = 1 << 3  # ... the FunctionDef itself (its def line)
IS_TUPLE_RETURN = 1 << 4  # is_tuple_return(node)
IS_LIST_COMPREHENSION = 1 << 5  # is_list_comprehension(node): nothing is captured on the line
IN_LOOP = 1 << 6  # find_enclosing_loop_astroid(node) is a loop
HAS_SCOPE = 1 << 7  # scope_mappings.get(line) is a scope
HAS_LINE_TARGETS = 1 << 8  # the line's scope has a target whose node starts on this line
HAS_SCOPE_TARGETS = 1 << 9  # ... a target whose node starts before this line

TARGET_FLAGS = HAS_LINE_TARGETS | HAS_SCOPE_TARGETS


def loop_element_text(loop: nodes.NodeNG) -> str:
    """The function-stack element of a loop: its header line, ",#" and its line number."""
    return f"{loop.as_string().splitlines()[0]},#{loop.lineno}"


class LineTables:
    def __init__(self, parser: AstParser) -> None:
        self._parser = parser
        mapped = list(parser.line_mappings) + list(parser.scope_mappings)
        size = max(mapped, default=0) + 1
        self.flags = np.zeros(size, dtype=np.uint16)
        # get_func_name(line) is func_names[func_name_ids[line]]; id 0 is "main"
        self.func_names: list[str] = ["main"]
        self.func_name_ids = np.zeros(size, dtype=np.int32)
        # find_enclosing_loop_astroid: loops[loop_ids[line]] (-1: none) and its loop_variables
        self.loops: list[nodes.NodeNG] = []
        self.loop_variables: list[frozenset[tuple[str, int]]] = []
        self.loop_ids = np.full(size, -1, dtype=np.int32)
        # find_all_enclosing_loop_astroid, rendered: loop_texts[loop_element_ids[o]] for o in
        # loop_element_offsets[line]:loop_element_offsets[line + 1], innermost first
        self.loop_texts: list[str] = []
        self.loop_element_offsets = np.zeros(size + 1, dtype=np.int32)
        self.targets_version = 0
        self._target_count = -1
        self._scopes: list[nodes.LocalsDictNodeNG] = []
        self.scope_ids = np.full(size, -1, dtype=np.int32)
        self._build(size)
        self.refresh_targets()

    def __len__(self) -> int:
        return len(self.flags)

    def _build(self, size: int) -> None:
        parser = self._parser
        func_name_index = {"main": 0}
        loop_index: dict[int, int] = {}
        text_index: dict[int, int] = {}
        scope_index: dict[int, int] = {}
        elements: list[int] = []

        def intern_loop(loop: nodes.NodeNG) -> int:
            key = id(loop)
            if key not in loop_index:
                loop_index[key] = len(self.loops)
                self.loops.append(loop)
                self.loop_variables.append(frozenset(get_loop_iterated_variables(loop)))
            return loop_index[key]

        def intern_text(loop: nodes.NodeNG) -> int:
            key = id(loop)
            if key not in text_index:
                text_index[key] = len(self.loop_texts)
                self.loop_texts.append(loop_element_text(loop))
            return text_index[key]

        for line in range(size):
            node = parser.line_mappings.get(line)
            scope = parser.scope_mappings.get(line)
            flag = 0
            if scope is not None:
                flag |= HAS_SCOPE
                self.scope_ids[line] = scope_index.setdefault(id(scope), len(scope_index))
                if self.scope_ids[line] == len(self._scopes):
                    self._scopes.append(scope)
            if node is not None:
                flag |= HAS_NODE
                flag |= IS_ASSIGN if isinstance(node, nodes.Assign) else 0
                flag |= IS_RETURN if isinstance(node, nodes.Return) else 0
                flag |= IS_FUNCTION_DEF if isinstance(node, nodes.FunctionDef) else 0
                flag |= IS_TUPLE_RETURN if is_tuple_return(node) else 0
                flag |= IS_LIST_COMPREHENSION if is_list_comprehension(node) else 0
                loop = find_enclosing_loop_astroid(node)
                if loop is not None:
                    flag |= IN_LOOP
                    self.loop_ids[line] = intern_loop(loop)
                elements.extend(intern_text(loop) for loop in find_all_enclosing_loop_astroid(node))
            self.loop_element_offsets[line + 1] = len(elements)
            self.flags[line] = flag
            name = parser.get_func_name(line)
            self.func_name_ids[line] = func_name_index.setdefault(name, len(func_name_index))
            if self.func_name_ids[line] == len(self.func_names):
                self.func_names.append(name)
        self.loop_element_ids = np.asarray(elements, dtype=np.int32)

    def refresh_targets(self) -> None:
        """Rewrite the target flags when the parser's capture targets have grown."""
        parser = self._parser
        count = sum(len(targets) for targets in parser.locals_to_capture.values())
        if count == self._target_count:
            return
        self._target_count = count
        target_flags = np.zeros(len(self.flags), dtype=np.uint16)
        for scope_id, scope in enumerate(self._scopes):
            target_lines = sorted(parser.scope_line_object_mappings(scope))
            if not target_lines:
                continue
            lines = np.flatnonzero(self.scope_ids == scope_id)
            in_line = np.isin(lines, target_lines)
            target_flags[lines[in_line]] |= HAS_LINE_TARGETS
            target_flags[lines[lines > target_lines[0]]] |= HAS_SCOPE_TARGETS
        self.flags &= np.uint16(~TARGET_FLAGS & 0xFFFF)
        self.flags |= target_flags
        self.targets_version += 1

    # Python views of the tables, for tests and for callers without the native tracer.

    def func_name(self, line: int) -> str:
        return self.func_names[self.func_name_ids[line]] if 0 <= line < len(self) else "main"

    def loop_elements(self, line: int) -> list[str]:
        if not 0 <= line < len(self):
            return []
        start, end = self.loop_element_offsets[line], self.loop_element_offsets[line + 1]
        return [self.loop_texts[i] for i in self.loop_element_ids[start:end]]

    def enclosing_loop_variables(self, line: int) -> frozenset[tuple[str, int]] | None:
        if not 0 <= line < len(self) or self.loop_ids[line] < 0:
            return None
        return self.loop_variables[self.loop_ids[line]]

    def line_flags(self, line: int) -> int:
        return int(self.flags[line]) if 0 <= line < len(self) else 0
