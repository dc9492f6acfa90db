"""Utility functions for code assessment agents."""
from typing import List, Optional, Tuple

_OPENING = ("\\", "(", "[", "{")
_CLOSING = (")", "]", "}")
_HEADERS = ("def ", "class ", "for")
# A batch grows past its target only until it is this many times the target: a long body
# without a safe cut point must still fit into the model's context.
MAX_BATCH_FACTOR = 4


def batch_code(code: str, batch_size: int, max_batch_size: Optional[int] = None) -> Tuple[List[str], List[int]]:
    """Split code into batches while preserving code structure.

    Args:
        code: String containing the code to split
        batch_size: Target size for each batch
        max_batch_size: Hard upper size of a batch (default four times the target, at least 1)

    Returns:
        Tuple of (batches, line_numbers) where:
        - batches is a list of code chunks
        - line_numbers is a list of line numbers where splits occur
    """
    if max_batch_size is None:
        max_batch_size = MAX_BATCH_FACTOR * max(batch_size, 1)
    max_batch_size = max(max_batch_size, batch_size, 1)
    batches: List[str] = []
    line_numbers = [1]
    current: List[str] = []
    current_indent = 0
    in_multiline = False
    for number, line in enumerate(code.split("\n"), start=1):
        stripped = line.lstrip()
        indent = len(line) - len(stripped)
        if stripped.endswith(_OPENING):
            in_multiline = True
        current.append(line)
        safe_cut = (len(current) >= batch_size and not in_multiline and indent <= current_indent)
        if safe_cut or len(current) >= max_batch_size:
            batches.append("\n".join(current))
            current = []
            line_numbers.append(number + 1)
        if stripped.startswith(_HEADERS):
            current_indent = indent
        elif not line.strip():
            current_indent = 0
        if in_multiline and stripped.endswith(_CLOSING):
            in_multiline = False
    if current:
        batches.append("\n".join(current))
    return batches, line_numbers
