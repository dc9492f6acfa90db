"""Root-cause configurations by test name, and the data differential along a model's lineage."""
from vemo_ostrel.engine.rca.rca_config_pool import RCAConfigTestPool

__all__ = ["RCAConfigTestPool"]
