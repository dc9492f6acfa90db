"""Ranking a snapshot's features by permutation importance."""

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets import DataBackend, SimpleDatasetBuilder
from vemo_ostrel.core.models import DefaultLogisticRegression
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshots import Snapshot


def weighted_dataset(n_features, seed=0):
    """The target follows the features with weights falling from the first to the last."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(1000, n_features)), columns=[f"f{i:02d}" for i in range(n_features)])
    weights = np.array([0.5**i for i in range(n_features)])
    frame["target"] = (frame.to_numpy() @ weights > 0).astype(int)
    return SimpleDatasetBuilder.dataset(frame, label="target", register_creation=False)


def unstored(dataset, model):
    return Snapshot(id="s", name="s", dataset=dataset, model=model, project=None, comparison_dataset=None)


@pytest.mark.parametrize("n_features, kept", [(25, 20), (8, 8)])
def test_the_most_important_features_first_and_at_most_twenty(n_features, kept):
    snapshot = unstored(weighted_dataset(n_features), DefaultLogisticRegression())
    snapshot.calculate_significant_features()
    assert len(snapshot.significant_features) == kept
    assert snapshot.significant_features[:3] == ["f00", "f01", "f02"]
    first = list(snapshot.significant_features)
    # A second ranking replaces the first instead of adding to it.
    snapshot.calculate_significant_features()
    assert snapshot.significant_features == first


def test_a_fitted_model_is_not_refitted_and_nothing_to_rank_changes_nothing():
    dataset = weighted_dataset(4)
    model = DefaultLogisticRegression()
    model.fit(dataset.features_training, dataset.target_training)

    def no_refit(*_):
        raise AssertionError("a fitted model must not be fitted again")

    model.fit = no_refit
    snapshot = unstored(dataset, model)
    snapshot.calculate_significant_features()
    assert snapshot.significant_features[0] == "f00"

    without_model = unstored(dataset, None)
    without_model.calculate_significant_features()
    assert without_model.significant_features == []

    class SparkLike:
        data_backend = DataBackend.SPARK

    on_spark = unstored(SparkLike(), model)
    on_spark.calculate_significant_features()
    assert on_spark.significant_features == []


def test_a_new_snapshot_stores_its_ranking(session):
    project = Project("ranked")
    snapshot = project.snapshots.create(
        name="r", dataset=weighted_dataset(3), model=DefaultLogisticRegression(), enable_significance_calculation=True
    )
    assert snapshot.significant_features == ["f00", "f01", "f02"]
    assert project.snapshots.get_by_id(snapshot.id).significant_features == ["f00", "f01", "f02"]
    assert project.snapshots.create(name="plain", dataset=weighted_dataset(3), model=None).significant_features == []
