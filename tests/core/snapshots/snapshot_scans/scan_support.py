"""Datasets and snapshots for the scan tests (loaded by this folder's conftest)."""

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vemo_ostrel.core.snapshots import Snapshot
from vemo_ostrel.core.utils import load_sample

CREDIT_CATEGORICAL = ["gender", "employment", "housing", "credit_history", "purpose", "target"]
CREDIT_BIAS = BiasParams("gender", "male", "female", 1, 0)


def credit_bias_dataset(sample):
    return BiasDatasetBuilder.dataset(
        load_sample(sample), label="target", prediction="prediction", cat_col=CREDIT_CATEGORICAL,
        bias_params=CREDIT_BIAS, name=sample, register_creation=False,
    )  # fmt: skip


def small_dataset(frame, **kwargs):
    """Every row both for training and for validation, so validation values are known exactly."""
    kwargs.setdefault("label", "target")
    return SimpleDatasetBuilder.datasets(
        training_features=frame, validation_features=frame, register_creation=False, **kwargs
    )


def small_bias_dataset(frame, bias_params, **kwargs):
    kwargs.setdefault("label", "target")
    return BiasDatasetBuilder.datasets(
        training_features=frame, validation_features=frame, bias_params=bias_params, register_creation=False,
        **kwargs,
    )  # fmt: skip


def stored_snapshot(dataset, model=None, comparison=None, bias_params=None):
    """A snapshot that already has an id: nothing is announced, execute runs on it directly."""
    return Snapshot(id="s", name="s", dataset=dataset, model=model, project=None, comparison_dataset=comparison,
                    bias_params=bias_params)  # fmt: skip


def scan_calls(monkeypatch, kind):
    """The keyword arguments that `kind.scan` receives, one mapping per call; the scan still runs."""
    seen = []
    original = kind.scan.__func__

    def spy(cls, snapshot, **kwargs):
        seen.append(kwargs)
        return original(cls, snapshot=snapshot, **kwargs)

    monkeypatch.setattr(kind, "scan", classmethod(spy))
    return seen
