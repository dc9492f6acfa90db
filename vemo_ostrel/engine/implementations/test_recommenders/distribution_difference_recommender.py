"""Distribution tests comparing a state with the ancestors that together cover its numerical features."""

import copy
from typing import Dict, List, Optional, Set, Union

from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest
from vemo_ostrel.engine.implementations.test_recommenders._binding import bind_pair, data_parents
from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender


class _NumericalFeatures:
    """Each state's numerical features read once per call: every read copies the state's frame."""

    def __init__(self) -> None:
        self._known: Dict[AbstractDataState, Set] = {}

    def __call__(self, state: AbstractDataState) -> Set:
        if state not in self._known:
            self._known[state] = set(state.numerical_features)
        return self._known[state]


class DistributionChangesTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(
        self, state: AbstractDataState, target_state: Optional[Union[State, List[State]]] = None
    ) -> List[EntityTest]:
        numerical = _NumericalFeatures()
        tests: List[EntityTest] = []
        for grandparent in self._get_all_grandparents_with_shared_features(state, numerical):
            shared = numerical(state) & numerical(grandparent)
            tests.extend(self._get_test_configs(state, grandparent, shared))
        return tests

    def _get_all_grandparents_with_shared_features(
        self, state: AbstractDataState, numerical: Optional[_NumericalFeatures] = None
    ) -> List[AbstractDataState]:
        numerical = numerical or _NumericalFeatures()
        covered: Set = set()
        grandparents: List[AbstractDataState] = []
        while True:
            uncovered = numerical(state) - covered
            if not uncovered:
                break
            found = self._get_oldest_parent_with_shared_features(state, uncovered, numerical)
            if found is None:
                break
            grandparents.append(found)
            covered |= numerical(state) & numerical(found)
        return grandparents

    def _get_oldest_parent_with_shared_features(
        self, state: AbstractDataState, features: Set, numerical: Optional[_NumericalFeatures] = None
    ) -> Optional[AbstractDataState]:
        """The last state of the path that starts at `state` and at each step takes the first data
        parent sharing a name with `features`. States already on the path are passed over, so a
        cycle in the lineage links ends the walk instead of looping."""
        numerical = numerical or _NumericalFeatures()
        visited = {state}
        current = state
        while True:
            step = next(
                (p for p in data_parents(current) if p not in visited and numerical(p) & features),
                None,
            )
            if step is None:
                return None if current is state else current
            visited.add(step)
            current = step

    def _get_test_configs(self, state: AbstractDataState, comparison_state: AbstractDataState, features: Set):
        tests = []
        for template in self.test_pool_config.lookup_dict[Category.DISTRIBUTION_DIFFERENCES]:
            test = copy.deepcopy(template)
            if "dataset" in test.parameters:
                bind_pair(test, state, comparison_state)
                test.parameters["features"] = list(features)
            tests.append(test)
        return tests
