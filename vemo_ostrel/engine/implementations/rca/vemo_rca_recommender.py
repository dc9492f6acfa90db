"""Picks the root-cause configuration to follow a test that found issues."""

from typing import Any, Optional

import pandas as pd

from vemo_ostrel.engine.entities.rca_config.rca_config import RCAConfig
from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult
from vemo_ostrel.engine.interfaces.rca.abstract_rca_recommender import AbstractRCARecommender


class VemoRCARecommender(AbstractRCARecommender):
    def __init__(self, rca_test_pool: Optional[Any] = None) -> None:
        if rca_test_pool is None:
            from vemo_ostrel.engine.rca import RCAConfigTestPool

            rca_test_pool = RCAConfigTestPool()
        self.rca_config_pool = rca_test_pool

    def recommend(self, test_config: EntityTestResult) -> Optional[RCAConfig]:
        if test_config.result is None:
            return None
        issues = test_config.result[1]
        if not isinstance(issues, pd.DataFrame) or len(issues) == 0:
            return None
        if test_config.test_name not in self.rca_config_pool:
            return None
        # A copy per recommendation: one test's parameters must not leak into the pool's record
        # nor into the configuration handed out for an earlier test.
        rca_config = self.rca_config_pool[test_config.test_name].rca_config.model_copy(deep=True)
        rca_config.apply_test_overrides(test_config.test_params)
        return rca_config
