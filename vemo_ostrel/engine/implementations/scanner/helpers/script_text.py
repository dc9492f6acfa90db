"""The text a scan runs: a script or notebook cell with its notebook magics made comments."""
from __future__ import annotations

import io
import tokenize


def _statement_starts(lines: list[str], index: int) -> bool:
    """Whether line `index` starts a new statement: not inside a string, brackets or a continued line."""
    head = "".join(lines[:index])
    try:
        for _ in tokenize.generate_tokens(io.StringIO(head).readline):
            pass
    except tokenize.TokenError:
        # "EOF in multi-line string/statement": the line continues what came before
        return False
    except (SyntaxError, ValueError):
        return True
    return True


def neutralise_magics(code_str: str) -> str:
    """Turn notebook line magics ("%...") and shell escapes ("!...") into comments.

    A line at column 0 becomes "#" plus the line; an indented one keeps its block valid with a
    `pass` in front of the comment. Lines inside string literals or continuing a statement
    (a "%" operator on a wrapped line) stay as they are. Line numbers never change.
    """
    lines = code_str.splitlines(keepends=True)
    for index, line in enumerate(lines):
        stripped = line.lstrip(" \t")
        if not stripped.startswith(("%", "!")) or not _statement_starts(lines, index):
            continue
        indent = line[: len(line) - len(stripped)]
        lines[index] = f"#{line}" if not indent else f"{indent}pass  #{stripped}"
    return "".join(lines)


def scan_source(code_str: str) -> str:
    """The source a scan parses and runs for `code_str`."""
    return neutralise_magics(code_str) + " \npass"
