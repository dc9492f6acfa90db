"""Small host pipelines for step tests: what the data and debias pipelines give their steps.

The data host puts `dataset` and `bias_params` into its store, creates the empty metric maps,
`kpis` and `repaired_datasets`, tags itself and hands out its model wrapper; the debias host
reads through a child of the data host's store and shares its model wrapper.
"""
from __future__ import annotations

import functools

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets.builders import BiasDatasetBuilder
from vemo_ostrel.core.metrics.accuracy import true_pos_rate
from vemo_ostrel.core.models import Model
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.steps import (
    BinningStep,
    CalculateMetricsStep,
    DataPipelineKPIsStep,
    FitModelStep,
)
from vemo_ostrel.core.store import Store
from vemo_ostrel.core.utils import load_sample

CATEGORICAL = ["employment", "housing", "credit_history", "purpose"]
CONTINUOUS = ["age", "income", "loan_amount", "duration_months", "existing_loans"]
BIAS = BiasParams(
    protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1, negative_outcome_label=0
)


@functools.lru_cache(maxsize=None)
def credit_frame() -> pd.DataFrame:
    return load_sample("credit").drop(columns=["prediction"])


def credit_dataset(splits=(0.6, 0.2, 0.2), frame: pd.DataFrame | None = None, **kwargs):
    """The credit sample as a bias dataset with gender as the protected attribute."""
    frame = credit_frame() if frame is None else frame
    return BiasDatasetBuilder.dataset(
        frame, label="target", cat_col=CATEGORICAL + ["gender"], cont_col=CONTINUOUS, bias_params=BIAS,
        train_valid_test_splits=splits, register_creation=False, **kwargs,
    )


def credit_model() -> Model:
    """A wrapper over an unfitted estimator that takes the credit features as they come."""
    encode = ColumnTransformer(
        [("cat", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL), ("num", StandardScaler(), CONTINUOUS)]
    )
    return Model(model_architecture=make_pipeline(encode, LogisticRegression(max_iter=1000)))


class HostDataPipeline(Pipeline):
    TYPE = "data"

    def __init__(self, dataset=None, bias_params=BIAS, model=None, metrics=None, steps=None, refit=True,
                 random_seed=4, **kwargs):
        self.model = model
        super().__init__(steps=steps, **kwargs)
        self.metrics = metrics if metrics else [true_pos_rate]
        self.refit = refit
        self.random_seed = random_seed
        self.store.dataset = dataset
        self.store.bias_params = bias_params
        for name in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            self.store.set_default(name, {})
        self.store.set_default("repaired_datasets", [])
        self.add_tag("data pipeline")

    def get_model(self):
        return self.model

    def init_steps(self) -> None:
        if self.steps:
            return
        dataset = self.store.dataset
        self.steps = [
            FitModelStep(x=dataset.features_training, y=dataset.target_training, refit=self.refit),
            CalculateMetricsStep(
                x=dataset.features_validation, pred=None, label=dataset.target_validation,
                protected=dataset.protected_validation, bias_params=self.store.bias_params, metrics=self.metrics,
            ),
            DataPipelineKPIsStep(),
            BinningStep(),
        ]


class HostDebiasPipeline(Pipeline):
    TYPE = "debias"

    def __init__(self, data_pipeline: HostDataPipeline, steps=None, metrics=None, random_seed=4, **kwargs):
        self.data_pipeline = data_pipeline
        self.model = data_pipeline.model
        kwargs.setdefault("store", Store(parent_store=data_pipeline.store))
        super().__init__(steps=steps, **kwargs)
        self.metrics = metrics if metrics else [true_pos_rate]
        self.random_seed = random_seed
        for name in ("repaired_datasets", "thresholds"):
            self.store.set_default(name, [])
        for name in ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"):
            self.store.set_default(name, {})
        self.add_tag("debias pipeline")

    def get_model(self):
        return self.model

    def get_identify_segment_all_labels(self):
        try:
            return self.store.all_segment_labels
        except AttributeError:
            raise AttributeError("there is no mask available for the segment") from None

    def get_kpis(self):
        return self.store.kpis


def run_steps(pipeline: Pipeline, *steps) -> Pipeline:
    """Run the given steps on the pipeline, one after another, as its run would."""
    for step in steps:
        step.execute(pipeline.log, pipeline)
    return pipeline


def fitted_credit_pipeline(**kwargs) -> HostDataPipeline:
    """A data host whose model is already fitted on the training split."""
    host = HostDataPipeline(dataset=credit_dataset(), model=credit_model(), **kwargs)
    dataset = host.store.dataset
    host.model.fit(dataset.features_training, dataset.target_training)
    return host


def planted_predictions(label, seed=0, share=0.1) -> np.ndarray:
    """Labels with a share of them flipped, for steps that take predictions as given."""
    label = np.asarray(label)
    flip = np.random.default_rng(seed).random(len(label)) < share
    out = label.copy()
    out[flip] = 1 - out[flip]
    return out


class FixedModel:
    """A model wrapper that predicts what it is given and records its fits."""

    def __init__(self, predictions=None, fitted=True):
        self.predictions = predictions
        self.model_fitted = "fitted" if fitted else None
        self.fits = []

    def fit(self, X, y):
        self.fits.append((X, y))
        self.model_fitted = f"fit {len(self.fits)}"
        return self

    def predict(self, X):
        if self.predictions is None:
            return np.zeros(len(X), dtype=int)
        return np.asarray(self.predictions)


def small_dataset(valid_target, valid_protected, valid_features=None, train=None, name=None):
    """A bias dataset whose validation split is given row for row; the training split is `train`
    (a frame holding `x`, `target` and `gender`) or four fixed rows."""
    from vemo_ostrel.core.datasets.pandas import BiasPandasDataset

    if train is None:
        train = pd.DataFrame({"x": [0.0, 1.0, 2.0, 3.0], "target": [0, 1, 0, 1], "gender": ["male", "female"] * 2})
    n = len(valid_target)
    if valid_features is None:
        valid_features = pd.DataFrame({"x": np.arange(n, dtype=float)})
    return BiasPandasDataset(
        x_train=train[["x"]], y_train=train["target"], protected_train=train["gender"],
        x_valid=valid_features, y_valid=pd.Series(valid_target, name="target"),
        protected_valid=pd.Series(valid_protected, name="gender"),
        col={"features_col": ["x"], "cat_col": [], "cont_col": ["x"]}, name=name,
    )
