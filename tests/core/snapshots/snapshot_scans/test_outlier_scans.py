"""The outlier scan: counts of values beyond the z-score threshold per continuous column."""

import logging

import numpy as np
import pandas as pd
import pytest
from vemo_ostrel_scan_test_support import stored_snapshot

from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.snapshots.snapshot_scans import OutlierScan
from vemo_ostrel.core.snapshots.snapshot_scans.outlier_scans import calculate_outliers_per_feature

N = 40


def dataset_of(frame, cat_col=("colour",)):
    return SimpleDatasetBuilder.dataset(frame, label="target", cat_col=list(cat_col), register_creation=False)


@pytest.fixture
def frame():
    rng = np.random.default_rng(3)
    spike = rng.normal(0, 1, N)
    spike[[4, 9]] = [40.0, -40.0]
    return pd.DataFrame({
        "spike": spike,
        "even": np.tile([-1.0, 1.0], N // 2),  # every |z| is exactly 1
        "constant": np.full(N, 7.0),
        "gaps": [np.nan] * (N - 1) + [3.0],  # one present value: spread 0
        "empty": np.full(N, np.nan),
        "count": np.r_[np.zeros(N - 1, dtype=int), 1000],
        "colour": ["red", "blue"] * (N // 2),
        "target": np.r_[np.ones(N - 1), 500.0],
    })  # fmt: skip


def reference(frame, threshold):
    """z-scores over the whole frame, every split included, with the population spread."""
    numbers = frame.drop(columns="colour")
    z = (numbers - numbers.mean()) / numbers.std(ddof=0)
    return {name: int((z[name].abs() > threshold).sum()) for name in numbers.columns}


@pytest.mark.parametrize("threshold", [0.0, 0.999, 1.0, 3.0])
def test_counts_match_vectorised_zscores(frame, threshold):
    got = calculate_outliers_per_feature(dataset_of(frame), threshold)
    assert got == reference(frame, threshold)
    assert list(got)[-1] == "target" and all(type(count) is int for count in got.values())


def test_categorical_target_and_feature_selection(frame):
    dataset = dataset_of(frame, cat_col=("colour", "target"))
    assert "target" not in calculate_outliers_per_feature(dataset, 3.0)
    # names that are no continuous column drop out; each name once, in the dataset's order
    assert calculate_outliers_per_feature(dataset, 3.0, ["count", "colour", "target", "nope", "spike", "count"]) == {
        "spike": 2, "count": 1}  # fmt: skip
    assert calculate_outliers_per_feature(dataset, 3.0, []) == {}


def test_features_with_outliers_are_issues(frame, caplog):
    snapshot = stored_snapshot(dataset_of(frame))
    with caplog.at_level(logging.INFO, logger="outlier_scan"):
        result = OutlierScan.execute(snapshot=snapshot, issue_storage_limit=1)
    assert [(i.feature, i.measure_value) for i in result.issues] == [("spike", 2), ("count", 1), ("target", 1)]
    issue = result.issues[0]
    assert (issue.name, issue.segment, issue.measure, issue.threshold, issue.metric_value) == (
        "zscore_above_threshold", "all", None, (0, 3.0), float("inf"))  # fmt: skip
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features, aggregate.segments) == (
        7, 3, {"spike", "count", "target"}, {"all"})  # fmt: skip
    assert [s.tags for s in result.segments] == [{"zscore_above_threshold"}]
    assert caplog.messages == [
        "Calculating number of outliers (using zscore) for the base dataset of snapshot s.",
        "Number of outliers per feature =  {'spike': 2, 'even': 0, 'constant': 0, 'gaps': 0, 'empty': 0, "
        "'count': 1, 'target': 1}",
        "Found 3 features with outliers using zscore with threshold 3.0.",
    ]  # fmt: skip


def test_nothing_selected(frame, caplog):
    with caplog.at_level(logging.INFO, logger="outlier_scan"):
        result = OutlierScan.execute(snapshot=stored_snapshot(dataset_of(frame)), features=["colour"])
    assert result.issues == [] and len(result.segments) == 1
    assert (result.aggregate_issues[0].total_issues_tested, result.aggregate_issues[0].issues_found) == (0, 0)
    assert caplog.messages[-1] == "Found 0 features with outliers using zscore with threshold 3.0."


def test_scan_description_and_parameters():
    assert (OutlierScan.get_scan_name(), OutlierScan.get_scan_type().value) == ("outlier_scan", "OUTLIER")
    assert "featureswhich have outliers" in OutlierScan.get_description()
    assert OutlierScan.get_scan_parameters() == {"threshold": 3.0, "features": None}
