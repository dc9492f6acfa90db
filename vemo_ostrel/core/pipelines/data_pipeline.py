"""The baseline pipeline of the bias workflow: fit, measure, KPIs and binning on one dataset."""
from __future__ import annotations

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets import BiasDataset
from vemo_ostrel.core.metrics.accuracy import true_pos_rate
from vemo_ostrel.core.models import BaseModel, DefaultRandomForestClassifier
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.steps import BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep
from vemo_ostrel.core.store import Store

DATA_LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you "
    "used to train the model and you pass on just the training/validation/test split without passing on which "
    "was your validation dataset when you fitted the model, some observations that were previously in train can "
    "now be in test - which can skew your results"
)
REMOVED_PROTECTED_WARNING = (
    "Vemo removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset"
)


def default_metrics(metrics):
    """The caller's metric list itself, or a new list of the true-positive rate when it is empty."""
    return metrics if metrics else [true_pos_rate]


def warn_if_fitted(pipeline: Pipeline) -> None:
    model = pipeline.model
    if model is not None and getattr(model, "model_fitted", None):
        pipeline.log.warning(DATA_LEAK_WARNING)


def metric_steps(dataset, bias_params, metrics, refit) -> list:
    """Fit on the training split, then measure on the validation split."""
    return [
        FitModelStep(dataset.features_training, dataset.target_training, refit=refit),
        CalculateMetricsStep(
            x=dataset.features_validation, pred=None, label=dataset.target_validation,
            protected=dataset.protected_validation, bias_params=bias_params, metrics=metrics,
        ),
    ]


class DataPipeline(Pipeline):
    """The Data Pipeline"""

    TYPE = "data"

    def __init__(
        self,
        dataset: BiasDataset | None = None,
        encoder=None,
        bias_params: BiasParams | None = None,
        model: BaseModel | None = None,
        metrics: list | None = None,
        store: Store | None = None,
        steps: list | None = None,
        refit: bool = False,
        **kwargs,
    ):
        if not dataset:
            raise ValueError("A DataPipeline object needs a Dataset object to read data from")
        if not bias_params:
            raise ValueError("A DataPipeline object needs bias parameters passed in the bias_params variable")
        self.model = DefaultRandomForestClassifier() if model is None else model
        self.metrics = default_metrics(metrics)
        store = store if store else Store()
        self.refit = refit
        self.encoder = encoder
        store.bias_params = bias_params
        store.encoder = encoder
        store.dataset = dataset
        store.model = model
        store.set_default("repaired_datasets", [])
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            store.set_default(key, {})
        super().__init__(steps=steps, store=store, **kwargs)
        self.add_tag("data pipeline")
        warn_if_fitted(self)
        if bias_params.protected not in list(dataset.feature_names):
            self.log.warning(REMOVED_PROTECTED_WARNING)

    def init_steps(self) -> None:
        if self.steps:
            return
        dataset = self.store.dataset
        self.steps = metric_steps(dataset, self.store.bias_params, self.metrics, self.refit) + [
            DataPipelineKPIsStep(),
            BinningStep(),
        ]

    def get_model(self) -> BaseModel | None:
        """Get the model from the pipeline"""
        return self.model

    def get_dataset(self):
        return self.store.dataset

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""

    def get_model_fit(self):
        """Return the model's fit"""
        return self.model.model_fitted if self.model else None

    def get_model_architecture(self):
        """Return the model's architecture"""
        return self.model.model_architecture if self.model else None

    def auto_debias(self):
        """Runs the default debias pipeline."""
