"""One instance of each recommender over a shared test pool; asks those that accept a state."""

import logging
from typing import List, Optional, Type, Union

from vemo_ostrel.engine.entities.scanner.base_state_objects import State
from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest
from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender
from vemo_ostrel.engine.test_pool.config_test_pool import ConfigTestPool


class RecommenderRepository:
    def __init__(self, recommenders: List[Type[BaseTestRecommender]], test_pool_config: ConfigTestPool):
        logger = logging.getLogger(__name__)
        logger.setLevel(logging.INFO)
        self.recommender_instances: List[BaseTestRecommender] = [
            recommender(test_pool_config, logger) for recommender in recommenders
        ]

    def recommend(
        self, state: State, target_state: Optional[Union[State, List[State]]] = None
    ) -> List[EntityTest]:
        tests: List[EntityTest] = []
        for recommender in self.recommender_instances:
            if isinstance(state, recommender.input_state_type):
                tests.extend(recommender.recommend(state=state, target_state=target_state))
        return tests
