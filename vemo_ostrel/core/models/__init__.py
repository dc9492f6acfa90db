"""Model wrappers of the library."""

from .model import BaseModel, DefaultLogisticRegression, DefaultRandomForestClassifier, Model, PrecalculatedModel

__all__ = ["BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model", "PrecalculatedModel"]
