import sys

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.entities.scanner import DataStateType, ModelState
from vemo_ostrel.engine.implementations.scanner.model_handlers import (
    handle_model_evaluate,
    handle_model_fit,
    handle_model_predict,
    validation_pairs,
)
from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult


class Model:
    """Each method keeps its own frame, as the hooks receive it at the call event."""

    def fit(self, x=None, y=None, X=None):
        self.frame = sys._getframe()

    def predict(self, X):
        self.frame = sys._getframe()

    def evaluate(self, x=None, y=None):
        self.frame = sys._getframe()


class PairDataset:
    """A (features, labels) dataset that offers map, like a tensor dataset."""

    def __init__(self, features, labels):
        self.items = [features, labels]

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return self.items[i]

    def map(self, selector):
        return selector(*self.items)


def frame(rows=3, cols=("a",)):
    return pd.DataFrame({c: range(rows) for c in cols})


@pytest.fixture
def store():
    return CodeScannerResult()


def known_model(store):
    model = Model()
    state = ModelState(value=model, line_no=1, names={"model"})
    store.add_result(state)
    return model, state


def call(model, method, **kwargs):
    getattr(model, method)(**kwargs)
    return model.frame


def test_fit_records_training_data_and_marks_roles(store):
    model, state = known_model(store)
    features, labels = frame(), frame(cols=("t",))
    handle_model_fit(frame=call(model, "fit", x=features, y=labels), scan_results=store)
    assert state.training_dataset.value is features and state.training_labels.value is labels
    assert state.training_dataset.datastate_type is DataStateType.DATASET
    assert state.training_labels.datastate_type is DataStateType.LABELS
    # a second fit without labels replaces both fields
    other = frame(rows=4)
    handle_model_fit(frame=call(model, "fit", X=other), scan_results=store)
    assert state.training_dataset.value is other and state.training_labels is None


@pytest.mark.parametrize(
    "features, pair",
    [
        (PairDataset(frame(), frame(cols=("t",))), True),
        (frame(rows=5), False),
    ],
)
def test_fit_without_labels_takes_a_pair_only_from_a_two_item_dataset(store, features, pair):
    model, state = known_model(store)
    handle_model_fit(frame=call(model, "fit", x=features), scan_results=store)
    if pair:
        assert state.training_dataset.value is features.items[0]
        assert state.training_labels.value is features.items[1]
    else:
        assert state.training_dataset.value is features and state.training_labels is None


@pytest.mark.parametrize(
    "features, error",
    [
        (np.zeros((2, 2)), AttributeError),  # looks like a pair, has no map
        (frame(rows=2), KeyError),  # two rows, but item 0 of a frame is a column lookup
    ],
)
def test_fit_without_labels_on_two_items_that_are_no_pair_fails(store, features, error):
    model, _ = known_model(store)
    with pytest.raises(error):
        handle_model_fit(frame=call(model, "fit", x=features), scan_results=store)


def test_unknown_model_fit_and_evaluate_change_nothing_predict_adds_its_data(store):
    model = Model()
    handle_model_fit(frame=call(model, "fit", x=frame(), y=frame()), scan_results=store)
    handle_model_evaluate(frame=call(model, "evaluate", x=frame(), y=frame()), scan_results=store)
    assert store.values == []
    features = frame()
    handle_model_predict(frame=call(model, "predict", X=features), scan_results=store)
    (state,) = store.values
    assert state.value is features and state.datastate_type is DataStateType.DATASET


def test_predict_lists_a_dataset_once_and_pairs_it_with_its_labels(store):
    model, state = known_model(store)
    features = frame(rows=4, cols=("a", "b"))
    labels = store.get_or_add_state_from_dataframe(frame(rows=4, cols=("target",)), 2)
    labels.names.add("y_test")
    for _ in range(2):
        handle_model_predict(frame=call(model, "predict", X=features), scan_results=store)
    assert [s.value for s in state.validation_dataset] == [features]
    assert state.validation_labels == [labels]
    assert labels.datastate_type is DataStateType.LABELS
    assert [(f.value is features, l) for f, l in validation_pairs(state)] == [(True, labels)]


def test_predict_without_labels_records_a_pair_with_none(store):
    model, state = known_model(store)
    features = frame(rows=4, cols=("a", "b"))
    handle_model_predict(frame=call(model, "predict", X=features), scan_results=store)
    assert state.validation_labels == []
    assert [(f.value is features, l) for f, l in validation_pairs(state)] == [(True, None)]


@pytest.mark.parametrize("bad", [[[1, 2]], None])
def test_predict_on_unsupported_data_fails_with_the_line(store, bad):
    model, _ = known_model(store)
    with pytest.raises(ValueError, match="Dataset on line number: .* is of unsupported data type"):
        handle_model_predict(frame=call(model, "predict", X=bad), scan_results=store)


def test_evaluate_appends_every_call_and_reads_pairs_from_a_dataset(store):
    model, state = known_model(store)
    x, y = frame(), frame(cols=("t",))
    for _ in range(2):
        handle_model_evaluate(frame=call(model, "evaluate", x=x, y=y), scan_results=store)
    assert [s.value is x for s in state.validation_dataset] == [True, True]
    assert [s.value is y for s in state.validation_labels] == [True, True]
    pair_features, pair_labels = frame(rows=5), frame(rows=5, cols=("t",))
    handle_model_evaluate(
        frame=call(model, "evaluate", x=PairDataset(pair_features, pair_labels)), scan_results=store
    )
    pairs = validation_pairs(state)
    assert [(f.value is pair_features, l.value is pair_labels) for f, l in pairs[-1:]] == [(True, True)]
    assert len(pairs) == 3
