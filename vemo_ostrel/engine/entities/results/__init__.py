"""Results of test runs and of root-cause analyses."""
from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult
from vemo_ostrel.engine.entities.results.rca_result import RCAResults

__all__ = ["EntityTestResult", "RCAResults"]
