"""VEMO Core data model representations"""

from __future__ import annotations

import uuid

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
