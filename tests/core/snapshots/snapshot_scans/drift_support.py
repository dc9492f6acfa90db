"""Datasets, snapshots and registry guards shared by the drift scan tests."""
from types import SimpleNamespace

import pandas as pd
import pytest

from vemo_ostrel.core import config
from vemo_ostrel.core.datasets.pandas import SimplePandasDataset
from vemo_ostrel.core.measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES


def dataset(frame: pd.DataFrame, categorical=(), target="target", target_categorical=True, name="data"):
    features = [c for c in frame.columns if c != target]
    return SimplePandasDataset(
        x_train=frame[features], y_train=frame[target], feature_names=features, categorical_features=list(categorical),
        continuous_features=[f for f in features if f not in categorical], target_name=target, name=name,
        target_categorical=target_categorical,
    )


def snapshot(base, comparison, significant_features=()):
    """What the scans read of a snapshot, without storing one."""
    return SimpleNamespace(dataset=base, comparison_dataset=comparison, significant_features=list(significant_features))


@pytest.fixture
def registries():
    """Measures registered by a test are gone after it."""
    saved = list(DRIFT_MEASURES), list(CONCEPT_DRIFT_MEASURES)
    yield
    DRIFT_MEASURES[:], CONCEPT_DRIFT_MEASURES[:] = saved


@pytest.fixture
def no_config():
    saved = list(config._current_config)
    config._current_config.clear()
    yield
    config._current_config[:] = saved
