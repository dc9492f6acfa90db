"""Which path the scan store's index, the frame hashes and the user-code cache take.

The C++ path is the default; VEMO_OSTREL_TRACER=python selects the pure-Python reference path,
which stays for the differential tests and for debugging. Readers look the flag up at use time
(the store and the registry when they are made), so tests may flip it.
"""
import os
from contextlib import contextmanager
from typing import Iterator

NATIVE: bool = os.environ.get("VEMO_OSTREL_TRACER", "native").strip().lower() != "python"


@contextmanager
def forced(native: bool) -> Iterator[None]:
    """Take one path for the block: differential tests and benchmarks make a store or a registry,
    or run a capture, on each path in turn."""
    global NATIVE
    saved, NATIVE = NATIVE, native
    try:
        yield
    finally:
        NATIVE = saved
