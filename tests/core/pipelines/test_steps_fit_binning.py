"""Binning continuous features at training quantiles, and nearest neighbours of training rows."""
import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.neighbors import NearestNeighbors

from steps_host import HostDataPipeline, credit_dataset, run_steps
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.pipelines.steps import BinningStep, NearestNeighborsStep, make_binned_dataset


def dataset_of(train, valid, test=None, categorical=(), continuous=None):
    """A bias dataset over the given split frames; every column not named categorical is continuous."""
    names = list(train.columns)
    continuous = [n for n in names if n not in categorical] if continuous is None else continuous

    def part(frame, kind):
        if frame is None:
            return None
        n = len(frame)
        return {"x": frame, "y": pd.Series(np.arange(n) % 2, name="target"),
                "p": pd.Series(np.where(np.arange(n) % 3, "male", "female"), name="gender")}[kind]

    return BiasPandasDataset(
        x_train=train, y_train=part(train, "y"), protected_train=part(train, "p"),
        x_valid=valid, y_valid=part(valid, "y"), protected_valid=part(valid, "p"),
        x_test=test, y_test=part(test, "y"), protected_test=part(test, "p"),
        col={"features_col": names, "cat_col": list(categorical), "cont_col": continuous},
    )


def binned(dataset, points=None):
    host = HostDataPipeline(dataset=dataset)
    run_steps(host, BinningStep(points))
    return host.store.binned_dataset, host.store.feature_thresholds


def test_worked_example_one_to_a_hundred():
    train = pd.DataFrame({"v": np.arange(1, 101)})
    valid = pd.DataFrame({"v": [0, 1, 10.5, 250]})
    result, edges = binned(dataset_of(train, valid, test=valid))
    np.testing.assert_allclose(edges["v"], [1, 10.9, 20.8, 30.7, 40.6, 50.5, 60.4, 70.3, 80.2, 90.1])
    expected = np.concatenate([[0], np.repeat(np.arange(1, 11), [9] + [10] * 8 + [10])])
    np.testing.assert_array_equal(result.features_training["v"], expected)
    for split in (result.features_validation, result.features_testing):
        assert split["v"].tolist() == [0.0, 0.0, 1.0, 10.0]
        assert split["v"].dtype == np.float64


@pytest.mark.parametrize("points", [None, [0.5], [0.9, 0.5, 0.1], [0, 0.25, 0.25, 1]])
def test_edges_and_bins_equal_numpy_on_the_credit_sample(points):
    dataset = credit_dataset()
    result, edges = binned(dataset, points)
    quantiles = points or [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert list(edges) == list(dataset.continuous_features)
    for name in dataset.continuous_features:
        expected = np.quantile(dataset.features_training[name].to_numpy(dtype=float), quantiles)
        np.testing.assert_array_equal(edges[name], expected)
        for parent, split in ((dataset.features_training, result.features_training),
                              (dataset.features_validation, result.features_validation),
                              (dataset.features_testing, result.features_testing)):
            np.testing.assert_array_equal(split[name], np.digitize(parent[name], expected, right=True))
    # Everything else is copied: categories as they are, in the parent's column order.
    assert list(result.features_training.columns) == list(dataset.feature_names)
    for name in dataset.categorical_features:
        assert result.features_validation[name].tolist() == dataset.features_validation[name].tolist()


def test_binned_dataset_keeps_the_parents_roles_targets_and_history():
    dataset = credit_dataset()
    result, _ = binned(dataset)
    assert (result.feature_names, result.categorical_features, result.continuous_features) == \
        (dataset.feature_names, dataset.categorical_features, dataset.continuous_features)
    assert result.target_validation.tolist() == dataset.target_validation.tolist()
    assert result.protected_testing.tolist() == dataset.protected_testing.tolist()
    assert result.history[:-1] == dataset.history and len(result.history) == len(dataset.history) + 1
    assert list(result.features_validation.index) == list(range(dataset.number_of_validation_samples))
    assert result.name != dataset.name or result.name is None


@pytest.mark.parametrize("train, valid, expected_edges, expected_train, expected_valid", [
    # A constant column: every edge is the value; bins 1 to 9 stay empty.
    ([5.0] * 4, [4.0, 5.0, 6.0], [5.0] * 10, [0, 0, 0, 0], [0, 0, 10]),
    # Missing values leave the edges to the values that are there and get a bin of their own (11).
    ([np.nan] + list(range(1, 11)), [np.nan, 10.0], np.quantile(np.arange(1, 11.0), np.arange(10) / 10),
     [11, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10], [11, 10]),
])
def test_edge_cases_of_one_column(train, valid, expected_edges, expected_train, expected_valid):
    result, edges = binned(dataset_of(pd.DataFrame({"v": train}), pd.DataFrame({"v": valid})))
    np.testing.assert_allclose(edges["v"], expected_edges)
    assert result.features_training["v"].tolist() == expected_train
    assert result.features_validation["v"].tolist() == expected_valid


def test_nullable_numbers_are_binned_and_copied():
    train = pd.DataFrame({"v": pd.array([1, None, 3, 5], dtype="Int64"), "c": pd.array([1, None, 0, 1], dtype="Int64")})
    result, edges = binned(dataset_of(train, train.iloc[:2], categorical=["c"]), [0.5])
    assert edges["v"].tolist() == [3.0]
    assert result.features_training["v"].tolist() == [0.0, 2.0, 0.0, 1.0]
    assert result.features_training["c"].dtype == np.float64 and np.isnan(result.features_training["c"][1])


def test_an_empty_training_split_takes_its_edges_from_validation():
    result, edges = binned(dataset_of(pd.DataFrame({"v": []}, dtype=float), pd.DataFrame({"v": [1.0, 2.0, 3.0]})),
                           [0.5])
    assert edges["v"].tolist() == [2.0]
    assert result.features_validation["v"].tolist() == [0.0, 0.0, 1.0]
    assert len(result.features_training) == 0


def test_nothing_continuous(caplog):
    frame = pd.DataFrame({"c": [1, 2, 3]})
    result, edges = binned(dataset_of(frame, frame, categorical=["c"]))
    assert edges == {} and result.features_training["c"].dtype == np.float64

    parent = SimpleNamespace(feature_names=["c"], continuous_features=None)
    host = HostDataPipeline(dataset=parent)
    with caplog.at_level(logging.INFO):
        run_steps(host, BinningStep())
    assert [r.getMessage() for r in caplog.records] == ["Nothing to bin, all columns have categorical data"]
    assert "binned_dataset" not in host.store._db and "feature_thresholds" not in host.store._db


def test_a_run_leaves_the_quantile_points_and_the_parent_unchanged():
    points = [0.5]
    dataset = credit_dataset()
    before = dataset.features_training.copy()
    step = BinningStep(points)
    host = HostDataPipeline(dataset=dataset)
    run_steps(host, step)
    first = host.store.binned_dataset
    run_steps(host, step)
    assert step.binning_quantiles is points and points == [0.5]
    assert host.store.binned_dataset is not first
    pd.testing.assert_frame_equal(dataset.features_training, before)


def test_make_binned_dataset_passes_the_parts_through():
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    y, p = pd.Series([0, 1]), pd.Series(["male", "female"])
    parent = SimpleNamespace(history=[("id", "name", {})])
    made = make_binned_dataset(parent, frame, y, p, frame, y, p, frame.iloc[:0], y.iloc[:0], p.iloc[:0],
                               {"features_col": ["a"], "cat_col": [], "cont_col": ["a"]}, "made")
    assert made.name == "made" and made.history[0] == ("id", "name", {}) and len(parent.history) == 1
    assert made.target_training.tolist() == [0, 1]


# -- nearest neighbours -------------------------------------------------------------------------


def neighbour_host(frame):
    return HostDataPipeline(dataset=dataset_of(frame, frame.iloc[:1]))


def test_nearest_neighbours_of_the_training_rows():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.normal(size=40), "b": rng.normal(scale=1000, size=40)})
    host = neighbour_host(frame)
    run_steps(host, NearestNeighborsStep())
    found = host.store.nearest_neighbors
    assert found["indxs"].shape == found["distances"].shape == (40, 10)
    assert found["indxs"][:, 0].tolist() == list(range(40)) and not found["distances"][:, 0].any()
    scaled = (frame - frame.mean()) / frame.std(ddof=0)
    distances, indices = NearestNeighbors(n_neighbors=10).fit(scaled).kneighbors(scaled)
    np.testing.assert_array_equal(found["indxs"], indices)
    np.testing.assert_allclose(found["distances"], distances)

    # Unscaled, the wide column decides alone.
    run_steps(host, NearestNeighborsStep(n_neighbors=3, scale_data=False))
    by_b = NearestNeighbors(n_neighbors=3).fit(frame[["b"]]).kneighbors(frame[["b"]], return_distance=False)
    np.testing.assert_array_equal(host.store.nearest_neighbors["indxs"], by_b)
    assert host.store.thresholds == [("NearestNeighborsStep", "scale_data", True),
                                     ("NearestNeighborsStep", "scale_data", False)]


def test_nearest_neighbours_limits_and_missing_dataset(caplog):
    frame = pd.DataFrame({"a": np.arange(5.0)})
    host = neighbour_host(frame)
    run_steps(host, NearestNeighborsStep(n_neighbors=5))
    assert host.store.nearest_neighbors["indxs"].shape == (5, 5)
    with pytest.raises(ValueError):
        run_steps(host, NearestNeighborsStep(n_neighbors=6))

    host.store.dataset = None
    host.store.thresholds = []
    with caplog.at_level(logging.ERROR):
        run_steps(host, NearestNeighborsStep())
    assert caplog.records[-1].getMessage() == \
        "No dataset available at pipeline.store.dataset                for NearestNeighborsStep"
    assert host.store.thresholds == [("NearestNeighborsStep", "scale_data", True)]
    assert host.store.nearest_neighbors["indxs"].shape == (5, 5)
