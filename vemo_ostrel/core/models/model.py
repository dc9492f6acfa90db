"""VEMO Core data model representations"""

from __future__ import annotations

import uuid
from typing import Iterable, List, Mapping, Optional

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from typing_extensions import Protocol, runtime_checkable


@runtime_checkable
class ClassifierProtocol(Protocol):
    """A protocol that defines the interface for classifier models."""

    def fit(self, X: object, y: object) -> ClassifierProtocol: ...

    def predict(self, X: object) -> object: ...


@runtime_checkable
class ScorerProtocol(Protocol):
    """A protocol for scoring the predictions of a classifier model."""

    def score(self, x: object, y: object) -> float: ...


def missing_model_columns(model: object, columns: Iterable[str]) -> List[str]:
    """The columns a fitted model was trained on (scikit-learn's ``feature_names_in_``) that ``columns``
    lack; none for a model that does not record its columns."""
    fitted = getattr(model, "model_fitted", model)
    expected = getattr(fitted, "feature_names_in_", None)
    if expected is None:
        return []
    present = set(columns)
    return [str(column) for column in expected if column not in present]


def check_model_columns(model: object, columns: Iterable[str], kept_apart: Optional[Mapping[str, str]] = None) -> None:
    """Refuse a model that expects columns the features lack, naming them and why they are not there.

    ``kept_apart`` maps the columns a dataset holds apart from its features to their role."""
    columns = list(columns)
    missing = missing_model_columns(model, columns)
    if not missing:
        return
    roles = [f"'{column}' is the {kept_apart[column]}" for column in missing if kept_apart and column in kept_apart]
    why = (", ".join(roles) + ", which the dataset keeps apart from its features" if roles else
           "a dataset keeps its target, predictions and protected attribute apart from its features")
    raise ValueError(
        f"The model expects the columns {missing}, which the features it is given lack: {why}, and models are "
        f"fitted on and predict from the features alone. Fit the model on the dataset's features {columns}.")


def check_model_for_dataset(model: object, dataset: object) -> None:
    """Refuse, before any work, a model that expects columns the dataset's features lack."""
    if model is None or dataset is None:
        return
    roles = (("protected_name", "protected attribute"), ("target_name", "target"), ("prediction_name", "predictions"))
    kept_apart = {}
    for attribute, role in roles:
        name = getattr(dataset, attribute, None)
        if name is not None:
            kept_apart[name] = role
    check_model_columns(model, dataset.feature_names, kept_apart)


class BaseModel:
    NAME = "BaseModel"

    def __init__(
        self,
        *,
        model_fitted: ClassifierProtocol | None = None,
        model_architecture: ClassifierProtocol | None = None,
        model_label: str | None = None,
    ) -> None:
        self.model_architecture = model_architecture
        self.model_fitted = model_fitted
        self._model_fit_run = False
        if model_label is None:
            # uuid4: a time-based uuid would leak the host's MAC address into labels.
            model_label = f"{type(self).NAME}_{uuid.uuid4()}"
        self.model_label = model_label

    def fit(self, X: object, y: object) -> ClassifierProtocol:
        """Run the model fit"""
        if self.model_architecture is None:
            return self
        self.model_fitted = self.model_architecture.fit(X, y)
        self._model_fit_run = True
        return self

    def predict(self, X: object) -> object:
        """Predict"""
        if self.model_fitted is None:
            raise ValueError("Model not fitted")
        # only a frame whose columns are names (as scikit-learn reads them): other columns go by position
        if isinstance(X, pd.DataFrame) and all(isinstance(column, str) for column in X.columns):
            check_model_columns(self.model_fitted, X.columns)
        if getattr(X, "shape", (None,))[0] == 0:
            # an empty split: nothing to predict, and a fitted estimator refuses an input of no rows
            classes = getattr(self.model_fitted, "classes_", None)
            return np.empty(0, dtype=np.float64 if classes is None else np.asarray(classes).dtype)
        return self.model_fitted.predict(X)

    def score(self, x: object, y: object) -> float:
        if self.model_fitted is None:
            raise ValueError("Fit model before calculating the score.")
        # A wrapper that is its own trained model (PrecalculatedModel) would
        # recurse forever through its inherited score: score its predictions.
        if self.model_fitted is not self and isinstance(self.model_fitted, ScorerProtocol):
            return self.model_fitted.score(x, y)
        return accuracy_score(y, self.predict(x))

    @property
    def has_model_fit_run(self) -> bool:
        return self._model_fit_run

    @property
    def isfitted(self) -> bool:
        return self.model_fitted is not None


class Model(BaseModel):
    """User supplied dataset model"""

    NAME = "UserModel"

    def __init__(
        self,
        model_architecture: ClassifierProtocol | None = None,
        model_fitted: ClassifierProtocol | None = None,
        model_label: str | None = None,
    ) -> None:
        # Compare with None: a truth test raises on estimators that define
        # __len__ before fitting (an unfitted random forest).
        if model_architecture is None and model_fitted is None:
            raise ValueError("model_architecture or model_fitted must be provided")
        super().__init__(model_fitted=model_fitted, model_architecture=model_architecture, model_label=model_label)


class DefaultRandomForestClassifier(BaseModel):
    """Wrapper for sklearn Random Forest Classifier"""

    NAME = "RandomForest"

    def __init__(self, model_label=None, **kwargs) -> None:
        estimator = RandomForestClassifier(
            n_estimators=100,
            min_samples_leaf=3,
            max_features=0.5,
            max_depth=30,
            n_jobs=-1,
            oob_score=False,
            random_state=4,
        )
        super().__init__(model_architecture=estimator, model_label=model_label)


class DefaultLogisticRegression(BaseModel):
    """Wrapper for sklearn Logistic Regression model"""

    NAME = "LogisticRegression"

    def __init__(self, model_label: str | None = None) -> None:
        estimator = LogisticRegression(random_state=4, max_iter=1000)
        super().__init__(model_architecture=estimator, model_label=model_label)


class PrecalculatedModel(BaseModel):
    NAME = "Precalculated"

    def __init__(self, features: pd.DataFrame, prediction_label: str, model_label: str | None = None) -> None:
        self.features = features.reset_index(drop=True)
        self.prediction_label = prediction_label
        super().__init__(model_architecture=self, model_fitted=self, model_label=model_label)

    def fit(self, X: object, y: object) -> PrecalculatedModel:
        return self

    def predict(self, X: object) -> object:
        if isinstance(X, pd.DataFrame):
            frame = pd.DataFrame(X)
        else:
            frame = pd.DataFrame(X, columns=[c for c in self.features.columns if c != self.prediction_label])
        keys = list(frame.columns)
        # Last stored row wins for repeated keys, so the merge keeps one row per input row.
        lookup = self.features.drop_duplicates(keys, keep="last")
        result = frame.reset_index(drop=True).merge(lookup, on=keys, how="left")
        if result[self.prediction_label].isna().any():
            raise ValueError("Attempt to predict for non-precalculated value(s).")
        return result[self.prediction_label].reset_index(drop=True)
