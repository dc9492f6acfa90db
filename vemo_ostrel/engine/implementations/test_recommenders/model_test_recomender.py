"""Model tests, bound to the model and to the data its fit and predict/evaluate calls received."""

import copy
from typing import List, Optional, Tuple, Union

from vemo_ostrel.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState, State
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest
from vemo_ostrel.engine.implementations.scanner.model_handlers import VALIDATION_PAIRS_ATTR
from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

Pair = Tuple[AbstractDataState, AbstractDataState]


def validation_pairs(model: ModelState) -> List[Pair]:
    """(features, labels) of each predict/evaluate call whose labels were found, in call order.

    The two validation lists grow independently (a call without labels adds features only), so
    positions in them need not belong to one call; the scanner's hooks record each call's pair.
    A model state made without the hooks has only the lists, and then position is all there is.
    """
    recorded = getattr(model, VALIDATION_PAIRS_ATTR, None)
    if recorded is None:
        return list(zip(model.validation_dataset, model.validation_labels))
    return [(features, labels) for features, labels in recorded if labels is not None]


class ModelTestRecommender(BaseTestRecommender):
    input_state_type = ModelState

    def recommend(self, state: State, target_state: Optional[Union[State, List[State]]] = None) -> List[EntityTest]:
        candidates = [
            copy.deepcopy(t)
            for t in self.test_pool_config.lookup_dict[Category.MODEL]
            if t.number_of_models_required > 0
        ]
        if not isinstance(state, ModelState):
            return []
        pairs = validation_pairs(state)
        tests: List[EntityTest] = []
        for candidate in candidates:
            candidate.update_parameters(state=state, parameter_name="model")
            datasets = candidate.number_of_datasets_required
            if datasets == 1:
                for features, labels in pairs:
                    test = copy.deepcopy(candidate)
                    test.update_parameters(state=features, parameter_name="dataset")
                    test.update_parameters(state=labels, parameter_name="dataset_label")
                    tests.append(test)
            elif datasets > 1:
                if state.training_dataset is None:
                    continue
                candidate.update_parameters(state=state.training_dataset, parameter_name="dataset")
                if state.training_labels is None:
                    continue  # no complete training pair: nothing to compare a validation pair with
                candidate.update_parameters(state=state.training_labels, parameter_name="dataset_label")
                for features, labels in pairs:
                    test = copy.deepcopy(candidate)
                    test.update_parameters(state=features, parameter_name="comparison_dataset")
                    test.update_parameters(state=labels, parameter_name="comparison_dataset_label")
                    tests.append(test)
        return tests
