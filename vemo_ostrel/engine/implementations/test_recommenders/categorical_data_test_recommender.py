"""Categorical-data tests comparing a state with each direct parent that shares a categorical feature."""

import copy
from typing import List, Optional, Union

from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vemo_ostrel.engine.entities.test_config.entity_test import Category
from vemo_ostrel.engine.implementations.test_recommenders._binding import bind_pair, data_parents
from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender


class CategoricalDataTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(self, state: AbstractDataState, target_state: Optional[Union[State, List[State]]] = None):
        templates = self.test_pool_config.lookup_dict[Category.CATEGORICAL_DATA]
        if not templates:
            return []
        parents = data_parents(state)
        if not parents:
            return []
        # The categorical judgement reads the whole frame: once per state, not per template and parent.
        own = set(state.categorical_features)
        qualifying = [p for p in parents if own & set(p.categorical_features)]
        tests = []
        for template in templates:
            for aparent in qualifying:
                test = copy.deepcopy(template)
                if "dataset" in test.parameters:
                    bind_pair(test, state, aparent)
                tests.append(test)
        return tests
