import re
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

import vemo_ostrel.core.models as models_pkg
from vemo_ostrel.core.models.model import (
    BaseModel,
    ClassifierProtocol,
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    Model,
    PrecalculatedModel,
    ScorerProtocol,
)

UUID_TEXT = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


class ConstantClassifier:
    """Predicts a constant; fit returns a fresh trained copy."""

    def __init__(self, value=1):
        self.value = value
        self.fit_calls = 0

    def fit(self, X, y):
        self.fit_calls += 1
        return ConstantClassifier(self.value)

    def predict(self, X):
        return np.full(len(X), self.value)


class ScoringClassifier(ConstantClassifier):
    def score(self, x, y):
        return 0.25


@pytest.fixture
def table():
    return pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"], "pred": [0, 1, 0]}, index=[10, 20, 30])


# --- labels ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, prefix",
    [
        (lambda: BaseModel(), "BaseModel"),
        (lambda: Model(ConstantClassifier()), "UserModel"),
        (lambda: DefaultRandomForestClassifier(), "RandomForest"),
        (lambda: DefaultLogisticRegression(), "LogisticRegression"),
        (lambda: PrecalculatedModel(pd.DataFrame({"a": [1], "p": [1]}), "p"), "Precalculated"),
    ],
)
def test_default_label_is_class_name_and_random_uuid(make, prefix):
    first, second = make(), make()
    match = re.fullmatch(rf"{prefix}_({UUID_TEXT})", first.model_label)
    assert match
    assert uuid.UUID(match.group(1)).version == 4
    assert first.model_label != second.model_label


def test_given_label_is_kept_even_when_empty():
    assert BaseModel(model_label="").model_label == ""
    assert Model(ConstantClassifier(), model_label="mine").model_label == "mine"


def test_base_model_takes_keywords_only():
    with pytest.raises(TypeError):
        BaseModel(ConstantClassifier())


def test_annotations_are_postponed():
    assert BaseModel.__init__.__annotations__["model_label"] == "str | None"
    assert PrecalculatedModel.fit.__annotations__["return"] == "PrecalculatedModel"


# --- BaseModel and Model --------------------------------------------------------------


def test_empty_base_model():
    model = BaseModel()
    assert not model.isfitted and not model.has_model_fit_run
    assert model.fit([[1]], [1]) is model
    assert model.model_fitted is None and not model.has_model_fit_run
    with pytest.raises(ValueError, match="^Model not fitted$"):
        model.predict([[1]])
    with pytest.raises(ValueError, match=r"^Fit model before calculating the score\.$"):
        model.score([[1]], [1])


def test_model_needs_architecture_or_fitted():
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        Model()
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        Model(None, None)


def test_model_accepts_objects_with_a_false_or_failing_truth_value():
    # An unfitted forest raises from len(); the arguments are compared with None.
    forest = RandomForestClassifier()
    with pytest.raises(AttributeError):
        bool(forest)
    assert Model(forest).model_architecture is forest
    assert Model(model_fitted=forest).isfitted
    assert Model([], []).model_architecture == []


def test_model_from_trained_model_only():
    trained = ConstantClassifier(7)
    model = Model(model_fitted=trained)
    assert model.isfitted and not model.has_model_fit_run
    assert model.fit([[1]], [1]) is model
    assert model.model_fitted is trained and trained.fit_calls == 0
    assert model.predict([[0], [0]]).tolist() == [7, 7]


def test_model_from_architecture_fits_and_refits():
    arch = ConstantClassifier(3)
    model = Model(arch)
    assert not model.isfitted
    assert model.fit([[1]], [1]) is model
    first = model.model_fitted
    assert isinstance(first, ConstantClassifier) and first is not arch
    assert model.isfitted and model.has_model_fit_run
    model.fit([[1]], [1])
    assert model.model_fitted is not first and arch.fit_calls == 2


def test_architecture_whose_fit_returns_none():
    class NoReturn(ConstantClassifier):
        def fit(self, X, y):
            return None

    model = Model(NoReturn())
    model.fit([[1]], [1])
    assert model.has_model_fit_run and not model.isfitted
    with pytest.raises(ValueError, match="^Model not fitted$"):
        model.predict([[1]])


def test_failing_fit_leaves_state():
    class Broken(ConstantClassifier):
        def fit(self, X, y):
            raise RuntimeError("boom")

    trained = ConstantClassifier()
    model = Model(Broken(), trained)
    with pytest.raises(RuntimeError, match="boom"):
        model.fit([[1]], [1])
    assert model.model_fitted is trained and not model.has_model_fit_run


def test_score_prefers_the_models_own_score():
    assert Model(model_fitted=ScoringClassifier()).score([[1]], [0]) == 0.25


def test_score_falls_back_to_accuracy_of_predict():
    model = Model(model_fitted=ConstantClassifier(1))
    assert model.score([[0]] * 4, [1, 1, 1, 1]) == 1.0
    assert model.score([[0]] * 4, [1, 0, 1, 0]) == 0.5


def test_protocols_are_structural():
    assert isinstance(ConstantClassifier(), ClassifierProtocol)
    assert not isinstance(ConstantClassifier(), ScorerProtocol)
    assert isinstance(ScoringClassifier(), ScorerProtocol)


# --- default classifiers ------------------------------------------------------------


def test_default_random_forest():
    model = DefaultRandomForestClassifier(anything=1, other="x")
    forest = model.model_architecture
    assert isinstance(forest, RandomForestClassifier)
    expected = dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30,
                    n_jobs=-1, oob_score=False, random_state=4)
    assert {k: forest.get_params()[k] for k in expected} == expected
    assert forest.get_params() == RandomForestClassifier(**expected).get_params()
    assert model.model_fitted is None and not model.isfitted
    assert isinstance(model, BaseModel) and not isinstance(model, Model)
    assert not hasattr(model, "anything")


def test_default_logistic_regression_fits_predicts_and_scores():
    model = DefaultLogisticRegression("lr")
    lr = model.model_architecture
    assert isinstance(lr, LogisticRegression)
    assert (lr.random_state, lr.max_iter) == (4, 1000)
    assert isinstance(model, BaseModel) and not isinstance(model, Model)
    X = np.array([[0.0], [0.1], [0.9], [1.0]])
    y = np.array([0, 0, 1, 1])
    model.fit(X, y)
    assert model.isfitted and model.has_model_fit_run
    assert model.predict(X).tolist() == [0, 0, 1, 1]
    assert model.score(X, y) == 1.0


# --- PrecalculatedModel -------------------------------------------------------------


def test_precalculated_model_state(table):
    model = PrecalculatedModel(table, "pred")
    assert model.features.index.tolist() == [0, 1, 2]
    assert "index" not in model.features.columns
    assert model.model_architecture is model and model.model_fitted is model
    assert model.isfitted and not model.has_model_fit_run
    assert model.fit(None, None) is model
    assert model.isfitted and not model.has_model_fit_run


def test_precalculated_predicts_in_input_order(table):
    model = PrecalculatedModel(table, "pred")
    X = table[["a", "b"]].iloc[[2, 0, 1, 0]]
    before = X.copy()
    result = model.predict(X)
    assert isinstance(result, pd.Series) and result.name == "pred"
    assert result.tolist() == [0, 0, 1, 0]
    assert result.index.tolist() == [0, 1, 2, 3]
    pd.testing.assert_frame_equal(X, before)


def test_precalculated_last_duplicate_wins_and_subset_keys():
    features = pd.DataFrame({"a": [1, 1, 2], "b": [5, 6, 7], "pred": [10, 20, 30]})
    model = PrecalculatedModel(features, "pred")
    # Matched on column a only: the last row with a == 1 answers.
    assert model.predict(pd.DataFrame({"a": [1, 2]})).tolist() == [20, 30]


def test_precalculated_reads_arrays_as_the_feature_columns():
    features = pd.DataFrame({"a": [1, 2], "pred": ["n", "y"], "b": [3, 4]})
    model = PrecalculatedModel(features, "pred")
    assert model.predict(np.array([[2, 4], [1, 3]])).tolist() == ["y", "n"]


@pytest.mark.parametrize(
    "features, X",
    [
        (pd.DataFrame({"a": [1, 2], "pred": [0, 1]}), pd.DataFrame({"a": [1, 5]})),
        (pd.DataFrame({"a": [1, 2], "pred": [0, None]}), pd.DataFrame({"a": [2]})),
    ],
    ids=["absent-row", "missing-prediction"],
)
def test_precalculated_refuses_unknown_rows(features, X):
    with pytest.raises(ValueError, match=r"^Attempt to predict for non-precalculated value\(s\)\.$"):
        PrecalculatedModel(features, "pred").predict(X)


def test_precalculated_zero_rows(table):
    result = PrecalculatedModel(table, "pred").predict(table[["a", "b"]].iloc[:0])
    assert isinstance(result, pd.Series) and len(result) == 0


def test_precalculated_unknown_column_error_passes_through(table):
    with pytest.raises(KeyError):
        PrecalculatedModel(table, "pred").predict(pd.DataFrame({"zzz": [1]}))


def test_precalculated_score_is_accuracy_of_its_own_predictions(table):
    model = PrecalculatedModel(table, "pred")
    X = table[["a", "b"]]
    assert model.score(X, [0, 1, 0]) == 1.0
    assert model.score(X, [1, 1, 0]) == pytest.approx(2 / 3)
    # Wrapped by a user model, scoring goes through the precalculated one.
    assert Model(model_fitted=model).score(X, [0, 1, 1]) == pytest.approx(2 / 3)


def test_package_exports():
    assert models_pkg.__all__ == [
        "BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model", "PrecalculatedModel"
    ]
    assert models_pkg.PrecalculatedModel is PrecalculatedModel
