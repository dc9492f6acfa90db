"""Lineage graphs of captured states, as DOT or JSON text.

The graph builder arrives with the runtime tracer; until then this module exports nothing.
"""
from __future__ import annotations

__all__: list[str] = []
