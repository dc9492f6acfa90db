"""Splicing LLM code fixes into source text, and linting the result."""
from __future__ import annotations

import io
from collections.abc import Mapping
from dataclasses import dataclass

from pyflakes.api import check
from pyflakes.reporter import Reporter


@dataclass(frozen=True, eq=True)
class CodeFixRegion:
    """A region of source text that a fix replaces.

    Lines are 1-based, columns 0-based in characters, the end column exclusive.
    """

    code: str
    start_line: int
    start_column: int
    end_line: int
    end_column: int

    def __hash__(self) -> int:
        # the code text is left out so that regions hash on where they are, not what they hold
        return hash((self.start_line, self.start_column, self.end_line, self.end_column))


def _coordinates(region: CodeFixRegion) -> tuple[int, int, int, int]:
    return region.start_line, region.start_column, region.end_line, region.end_column


def _check_lines(lines: list[str], start_line: int, end_line: int) -> None:
    if not (1 <= start_line <= len(lines) and 1 <= end_line <= len(lines)):
        raise ValueError(f"Line numbers out of bounds: {start_line}-{end_line}")


def _replace_region(
    lines: list[str],
    code_fix: str,
    start_line: int,
    start_column: int,
    end_line: int,
    end_column: int,
    always_prefix: bool,
) -> str:
    """The text of ``lines`` with one region replaced by ``code_fix``.

    The start line's text before the region goes before every fix line when ``always_prefix``
    is set, or when it is indentation and the fix spans several lines; else before the first.
    """
    start = lines[start_line - 1]
    end = lines[end_line - 1]
    prefix = start[:start_column] if start_column < len(start) else start
    # a column at or past the end of the line's text keeps its line break, so the next line
    # never runs on from the fix
    content_length = len(end.splitlines()[0])
    suffix = end[min(end_column, content_length):]

    new_lines = code_fix.splitlines(keepends=True) or [""]
    if always_prefix or ((not prefix or prefix.isspace()) and len(new_lines) > 1):
        replacement = [prefix + line for line in new_lines]
    else:
        replacement = [prefix + new_lines[0], *new_lines[1:]]
    replacement[-1] += suffix
    return "".join(lines[: start_line - 1] + replacement + lines[end_line:])


def apply_code_fix(
    full_original_code: str,
    code_fix: str,
    start_line: int,
    start_column: int,
    end_line: int,
    end_column: int,
) -> str:
    """``full_original_code`` with one region replaced by ``code_fix``, every fix line after the
    start line's leading text."""
    lines = full_original_code.splitlines(keepends=True)
    _check_lines(lines, start_line, end_line)
    return _replace_region(lines, code_fix, start_line, start_column, end_line, end_column, True)


def apply_multiline_code_fix(
    full_original_code: str,
    code_fixes: Mapping[int, str],
    code_fix_regions: Mapping[int, CodeFixRegion],
) -> str:
    """``full_original_code`` with every fix applied to the region under the same key.

    Regions are measured on the original text; of equal regions only the last key counts, and
    fixes without a region are dropped.
    """
    if len(code_fixes) != len(code_fix_regions):
        raise ValueError("code_fix_list and code_fix_regions must have same length")

    last_key_of: dict[CodeFixRegion, int] = {}
    for key, region in code_fix_regions.items():
        last_key_of[region] = key
    kept_keys = set(last_key_of.values())
    fixes = [(key, fix) for key, fix in code_fixes.items() if key in kept_keys]
    fixes.sort(key=lambda item: _coordinates(code_fix_regions[item[0]]))

    text = full_original_code
    lines = text.splitlines(keepends=True)
    offset = 0
    for key, fix in fixes:
        region = code_fix_regions[key]
        start_line = region.start_line + offset
        end_line = region.end_line + offset
        _check_lines(lines, start_line, end_line)
        text = _replace_region(
            lines, fix, start_line, region.start_column, end_line, region.end_column, False
        )
        # the shift is what the text actually gained or lost, seams included
        new_lines = text.splitlines(keepends=True)
        offset += len(new_lines) - len(lines)
        lines = new_lines
    return text


def verify_code(code_str: str) -> tuple[int, str, str]:
    """Lint ``code_str`` with pyflakes: (message count, error text, warning text)."""
    stdout_buffer = io.StringIO()
    stderr_buffer = io.StringIO()
    reporter = Reporter(stdout_buffer, stderr_buffer)
    message_count = check(code_str, "<code string>", reporter)
    return message_count, stderr_buffer.getvalue(), stdout_buffer.getvalue()
