"""Which path the scan store's index, the frame hashes and the user-code cache take.

The C++ path is the default; VEMO_OSTREL_TRACER=python selects the pure-Python reference path,
which stays for the differential tests and for debugging. Readers look the flag up at use time
(the store and the registry when they are made), so tests may flip it.
"""
import os

NATIVE: bool = os.environ.get("VEMO_OSTREL_TRACER", "native").strip().lower() != "python"
