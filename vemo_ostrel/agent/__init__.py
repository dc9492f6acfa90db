"""LLM agents that propose code fixes, reconcile them, document and assess user code."""
