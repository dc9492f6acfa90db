import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.abstract_dataset import DatasetSegment
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from vemo_ostrel.core.datasets.simple_dataset import SimpleDataset


class MixinTestDataset(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
    """The smallest concrete pandas dataset: the mixin plus the four members it leaves open."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL):
        raise NotImplementedError

    def compare_feature(self, other_dataset, afeature: str) -> bool:
        raise NotImplementedError

    def cache_predictions(self, predictions, prediction_name: str, condition: str) -> None:
        raise NotImplementedError

    def get_predictions_cache(self):
        return None


@pytest.fixture
def mixin_dataset_class():
    return MixinTestDataset


@pytest.fixture
def three_split_dataset():
    """Features a (continuous), c (categorical text), k (id), d (date), with
    target and predictions, split 4 / 3 / 3 rows, indexed from 10 upwards."""

    def part(a, c, k, d, start):
        index = range(start, start + len(a))
        return pd.DataFrame({"a": a, "c": c, "k": k, "d": pd.to_datetime(d)}, index=index)

    x_train = part([1.0, 5.0, 3.0, 7.0], ["x", "y", "x", "z"], [1, 2, 3, 4],
                   ["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"], 10)
    x_valid = part([2.0, 8.0, 4.0], ["y", "y", "x"], [5, 6, 7], ["2020-02-01", "2020-02-02", "2020-02-03"], 20)
    x_test = part([6.0, 9.0, 0.5], ["z", "x", "x"], [8, 9, 10], ["2020-03-01", "2020-03-02", "2020-03-03"], 30)

    def series(values, name, start):
        return pd.Series(values, name=name, index=range(start, start + len(values)))

    return MixinTestDataset(
        x_train=x_train,
        y_train=series([0, 1, 0, 1], "label", 10),
        prediction_train=series([0, 1, 1, 1], "pred", 10),
        x_valid=x_valid,
        y_valid=series([1, 1, 0], "label", 20),
        prediction_valid=series([1, 0, 0], "pred", 20),
        x_test=x_test,
        y_test=series([0, 1, 1], "label", 30),
        prediction_test=series([0, 1, 0], "pred", 30),
        feature_names=["a", "c", "k", "d"],
        categorical_features=["c"],
        continuous_features=["a"],
        id_features=["k"],
        date_features=["d"],
        target_name="label",
        prediction_name="pred",
        name="split",
    )


def simple(frame: pd.DataFrame, target=None, **roles):
    """A training-only dataset over ``frame``; every column continuous unless a role says otherwise."""
    names = list(frame.columns)
    taken = set()
    for value in roles.values():
        if isinstance(value, (list, tuple)):
            taken.update(value)
    roles.setdefault("continuous_features", [n for n in names if n not in taken])
    if target is None:
        target = pd.Series(np.zeros(len(frame), dtype=np.int64), name="target")
    return MixinTestDataset(x_train=frame, y_train=target, feature_names=names, **roles)


@pytest.fixture
def make_training_dataset():
    return simple
