import pytest

from .fakes import FakeModelState, FakeState, FakeStore
from .test_entity_test import record


def model_with(**datasets):
    return FakeModelState(900, **datasets)


@pytest.mark.parametrize(
    "category, models, rank",
    [("model", 0, 1), ("model", 2, 1), ("general", 1, 2), ("data_patterns", 0, 4), ("univariate", 1, 4),
     ("great_expectations", 0, 4), ("categorical_data", 0, 4)],
)  # fmt: skip
def test_rank_without_consulting_the_scan(category, models, rank):
    store = FakeStore(model_with(training_dataset=FakeState(1)))
    test = record(category=category, number_of_models_required=models, parameters={"dataset": 1})
    assert test.get_test_rank(store) == rank
    assert store.calls == 0 and test._has_train_validation_dataset is None


@pytest.mark.parametrize(
    "model",
    [model_with(training_dataset=FakeState(1)), model_with(training_labels=FakeState(1)),
     model_with(validation_dataset=[FakeState(5), FakeState(1)]), model_with(validation_labels=[FakeState(1)])],
    ids=["training", "training labels", "validation", "validation labels"],
)  # fmt: skip
def test_a_general_test_on_a_models_data_ranks_third(model):
    test = record(number_of_models_required=-1, parameters={"dataset": 1})
    assert test.get_test_rank(FakeStore(model_with(), model)) == 3
    assert test._has_train_validation_dataset is True and test._rank == 3


def test_a_general_test_on_other_data_ranks_last():
    store = FakeStore(model_with(training_dataset=FakeState(2), training_labels=FakeState(3)))
    test = record(parameters={"dataset": 1, "threshold": 0.5})
    assert test.get_test_rank(store) == 4 and test._has_train_validation_dataset is False
    assert store.calls == 2  # asked anew for every parameter value


@pytest.mark.parametrize("datasets, parameters", [(0, {"dataset": 1}), (1, {})])
def test_no_datasets_or_no_parameters_detect_nothing_without_asking(datasets, parameters):
    store = FakeStore(model_with(training_dataset=FakeState(1)))
    test = record(number_of_datasets_required=datasets, parameters=parameters)
    assert test.has_train_validation_dataset(store) is False and store.calls == 0


def test_a_null_parameter_matches_a_missing_training_dataset():
    assert record(parameters={"dataset": None}).has_train_validation_dataset(FakeStore(model_with())) is True


def test_answers_are_kept_from_the_first_scan():
    test = record(parameters={"dataset": 1})
    assert test.get_test_rank(FakeStore()) == 4
    later = FakeStore(model_with(training_dataset=FakeState(1)))
    assert test.get_test_rank(later) == 4 and test.has_train_validation_dataset(later) is False
    assert later.calls == 0


def test_a_failed_lookup_stores_nothing():
    class BrokenStore:
        def get_models(self):
            raise RuntimeError("store closed")

    test = record(parameters={"dataset": 1})
    with pytest.raises(RuntimeError):
        test.get_test_rank(BrokenStore())
    assert test._rank is None and test._has_train_validation_dataset is None
    assert test.get_test_rank(FakeStore(model_with(training_dataset=FakeState(1)))) == 3
