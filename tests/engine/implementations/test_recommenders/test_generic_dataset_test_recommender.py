import pytest
from sklearn.linear_model import LogisticRegression

from vemo_ostrel.engine.entities.scanner import ModelState
from vemo_ostrel.engine.entities.test_config.entity_test import TestCondition
from vemo_ostrel.engine.implementations.test_recommenders import GenericDatasetTestRecommender


def condition(features=0, ids=0):
    return TestCondition(number_of_datasets_required=1, number_of_models_required=0,
                         minimum_number_of_dataset_features=features,
                         minimum_number_of_dataset_id_features=ids)  # fmt: skip


# four columns; "user_id" is an identifier by name, the float columns are none
FOUR = {"user_id": [1, 1, 2], "a": [0.5, 0.5, 0.5], "b": [0.1, 0.1, 0.2], "c": [0.3, 0.3, 0.3]}
NO_IDS = {"a": [0.5, 0.5, 0.5], "b": [0.1, 0.1, 0.2]}


@pytest.mark.parametrize(
    "changes, frame, proposed, features",
    [
        ({}, NO_IDS, True, None),
        ({"datasets": 2}, NO_IDS, False, None),
        ({"datasets": 0}, NO_IDS, False, None),
        ({"models": 1}, NO_IDS, False, None),
        ({"condition": condition(features=5)}, FOUR, False, None),
        ({"condition": condition(features=4)}, FOUR, True, None),
        # any identifier column meets a non-zero minimum, and the identifiers are bound
        ({"condition": condition(ids=3)}, FOUR, True, ["user_id"]),
        ({"condition": condition(ids=1)}, NO_IDS, False, None),
        ({"condition": condition(ids=0)}, FOUR, True, None),
    ],
)
def test_templates_are_chosen_by_counts_and_condition(
    make_state, template, pool_of, record, changes, frame, proposed, features
):
    pool = pool_of([template("scan_outliers", **changes)])
    state = make_state(frame, name="frame", line=4)
    tests = GenericDatasetTestRecommender(pool).recommend(state=state)
    assert pool.untouched()
    if not proposed:
        assert tests == []
        return
    (test,) = tests
    assert test.parameters["dataset"] == state.object_id
    assert test.parameters.get("features") == features
    assert test.metadata == {"parameters": {"dataset": record(state)}}


def test_binding_keeps_other_metadata_and_leaves_templates_without_dataset_alone(make_state, template, pool_of, record):
    kept = template("scan_sparsity", metadata={"owner": "x", "parameters": {"column": 1}})
    unbound = template("scan_fingerprints", parameters={"threshold": 1}, condition=condition(ids=1), metadata={"k": 1})
    pool = pool_of([kept, unbound, template("scan_sparsity", metadata={"owner": "x", "parameters": {"column": 1}})])
    state = make_state(FOUR)
    first, second = sorted(GenericDatasetTestRecommender(pool).recommend(state=state, target_state=[state]),
                           key=lambda t: t.name)  # fmt: skip
    assert first.parameters == {"threshold": 1} and first.metadata == {"k": 1}
    assert second.metadata == {"owner": "x", "parameters": {"column": 1, "dataset": record(state)}}
    assert pool.untouched()


def test_no_state_or_a_model_gets_nothing(template, pool_of):
    recommender = GenericDatasetTestRecommender(pool_of([template("scan_outliers")]))
    assert recommender.recommend(state=None) == []
    assert recommender.recommend(state=ModelState(value=LogisticRegression(), line_no=1)) == []
