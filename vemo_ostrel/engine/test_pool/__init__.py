from vemo_ostrel.engine.test_pool.config_test_pool import ConfigTestPool

__all__ = ["ConfigTestPool"]
