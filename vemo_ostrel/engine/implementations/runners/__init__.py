from vemo_ostrel.engine.implementations.runners.vemo_test_runner import VemoV1ContextAwareRunner

__all__ = ["VemoV1ContextAwareRunner"]
