"""General tests that run on one data set and no model."""

import copy
from typing import List, Optional, Union

from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest
from vemo_ostrel.engine.implementations.test_recommenders._binding import unique
from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender


class GenericDatasetTestRecommender(BaseTestRecommender):
    """A test recommender for datasets"""

    input_state_type = AbstractDataState

    def recommend(self, state: State, target_state: Optional[Union[State, List[State]]] = None) -> List[EntityTest]:
        if state is None:
            return []
        candidates = [
            t
            for t in self.test_pool_config.lookup_dict[Category.GENERAL]
            if t.number_of_datasets_required > 0 and t.number_of_models_required == 0
        ]
        tests = []
        for candidate in candidates:
            if candidate.number_of_datasets_required != 1 or not isinstance(state, AbstractDataState):
                continue
            condition = candidate.condition
            if condition is not None:
                if len(state.features) < condition.minimum_number_of_dataset_features:
                    continue
                # any identifier column meets a non-zero minimum
                if condition.minimum_number_of_dataset_id_features != 0 and not state.id_features:
                    continue
            test = copy.deepcopy(candidate)
            if "dataset" in test.parameters:
                test.parameters["dataset"] = state.object_id
                if condition is not None and condition.minimum_number_of_dataset_id_features > 0:
                    test.parameters["features"] = list(state.id_features)
                test.update_parameters(state=state, parameter_name="dataset")
            tests.append(test)
        return unique(tests)
