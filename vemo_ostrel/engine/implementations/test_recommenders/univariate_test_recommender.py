"""Univariate tests on one data set, for a state with at least one numeric column."""

import copy
from typing import List, Optional, Union

from pandas.api.types import is_numeric_dtype

from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest
from vemo_ostrel.engine.implementations.test_recommenders._binding import unique
from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender


def _has_numeric_column(state: AbstractDataState) -> bool:
    frame = state.dataframe
    # every feature is looked up, so a feature missing from the frame fails as it would per template
    numeric = [is_numeric_dtype(frame[name]) for name in state.features]
    return any(numeric)


class UnivariateTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(
        self, state: AbstractDataState, target_state: Optional[Union[AbstractDataState, List[State]]] = None
    ) -> List[EntityTest]:
        if state is None:
            return []
        candidates = [
            t for t in self.test_pool_config.lookup_dict[Category.UNIVARIATE] if t.number_of_datasets_required == 1
        ]
        if not candidates or not _has_numeric_column(state):
            return []
        tests = []
        for candidate in candidates:
            test = copy.deepcopy(candidate)
            test.update_parameters(state=state, parameter_name="dataset")
            tests.append(test)
        return unique(tests)
