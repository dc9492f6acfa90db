"""The engine's records: captured states, test configurations, results and root-cause graphs."""

__all__ = []
