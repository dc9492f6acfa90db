"""Results of test runs and of root-cause analyses."""
from vemo_ostrel.engine.entities.results.rca_result import RCAResults

__all__ = ["RCAResults"]
