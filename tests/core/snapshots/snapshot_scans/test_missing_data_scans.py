"""The missing-data scan: null-or-zero fractions per column and the issues above the threshold."""

import logging

import numpy as np
import pandas as pd
import pytest
from vemo_ostrel_scan_test_support import stored_snapshot

from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.snapshots.snapshot_scans import MissingDataScan


@pytest.fixture
def snapshot():
    frame = pd.DataFrame({
        "f": [0.0, np.nan, 1.0, 2.0, 0.0, 3.0, 4.0, 5.0, 6.0, 7.0],  # 3 of 10
        "text": ["0", None, "a", "b", "c", "d", "e", "f", "g", "h"],  # "0" is no zero: 1 of 10
        "obj": pd.Series([False, None, False, False] + [True] * 6, dtype=object),  # False equals 0: 4 of 10
        "day": pd.to_datetime(["1970-01-01", None, None] + ["2020-01-01"] * 7),  # the epoch is no zero: 2 of 10
        "flag": [False] * 7 + [True] * 3,  # 7 of 10
        "target": [0] * 8 + [1] * 2,  # 8 of 10
    })  # fmt: skip
    dataset = SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["text", "obj", "flag", "target"],
                                           register_creation=False)  # fmt: skip
    return stored_snapshot(dataset)


@pytest.mark.parametrize("features, want", [
    (None, {"f": 0.3, "text": 0.1, "obj": 0.4, "day": 0.2, "flag": 0.7, "target": 0.8}),
    (["target", "flag", "f"], {"flag": 0.7, "f": 0.3, "target": 0.8}),  # the target comes last
    (["target"], {"target": 0.8}),
    ([], {}),
])  # fmt: skip
def test_fractions_of_null_or_zero_cells(snapshot, features, want):
    got = MissingDataScan.calculate_missing_data_statistics(snapshot, features)
    assert list(got) == list(want) and got == pytest.approx(want)


def test_columns_above_the_threshold_are_issues(snapshot, caplog):
    with caplog.at_level(logging.INFO, logger="scan_missing_data"):
        result = MissingDataScan.execute(snapshot=snapshot, threshold=0.7, colour="ignored")
    # 0.7 exactly is not above
    assert [(i.feature, i.measure_value) for i in result.issues] == [("target", pytest.approx(0.8))]
    issue = result.issues[0]
    assert (issue.name, issue.segment, issue.measure, issue.threshold, issue.value) == (
        "missing_data_above_threshold", "all", None, (0, 0.7), None)  # fmt: skip
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features, aggregate.segments) == (
        6, 1, {"target"}, {"all"})  # fmt: skip
    assert [s.tags for s in result.segments] == [{"missing_data"}]
    assert caplog.messages[0] == "Calculating missing data statistics for  the base dataset of snapshot s."
    assert caplog.messages[1].startswith("Missing data fraction map = {'f': 0.3")
    assert caplog.messages[2] == 'Found 1 issues of type "missing data above threshold" where threshold = 0.7.'


def test_class_default_threshold_and_unknown_feature(snapshot):
    # without a threshold the class takes 0.6: flag and target
    assert [i.feature for i in MissingDataScan.execute(snapshot=snapshot).issues] == ["flag", "target"]
    assert MissingDataScan.execute(snapshot=snapshot, threshold=1.0).issues == []
    assert len(MissingDataScan.execute(snapshot=snapshot, threshold=-1).issues) == 6
    with pytest.raises(KeyError):
        MissingDataScan.calculate_missing_data_statistics(snapshot, ["nope"])


def test_scan_description_and_parameters():
    assert (MissingDataScan.get_scan_name(), MissingDataScan.get_scan_type().value) == (
        "scan_missing_data", "MISSING DATA")  # fmt: skip
    assert MissingDataScan.get_description().endswith("above the specified threshold. ")
    MissingDataScan.get_scan_parameters()["threshold"] = 0
    assert MissingDataScan.get_scan_parameters() == {"threshold": 0.6, "features": None}
