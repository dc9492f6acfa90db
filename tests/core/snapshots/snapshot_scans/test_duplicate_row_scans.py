"""The duplicate-row scan: groups, their records, the aggregate."""

import logging

import numpy as np
import pandas as pd
import pytest
from vemo_ostrel_scan_test_support import stored_snapshot

from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.snapshots.snapshot_scans import DatasetDuplicateRowScan


def once_each(frame, **kwargs):
    """Every row once, spread over the splits."""
    return SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["my col", "target"], register_creation=False,
                                        **kwargs)  # fmt: skip


@pytest.fixture
def frame():
    # rows 0, 3, 6 alike; rows 1 and 4 alike; row 7 as row 1 but for its target; row 5 as row 2 but a gap
    return pd.DataFrame({
        "my col": ["red", "blue", "red", "red", "blue", "red", "red", "blue"],
        "size": [3, 1, 2, 3, 1, 2, 3, 1],
        "weight": [1.5, 0.5, 2.5, 1.5, 0.5, np.nan, 1.5, 0.5],
        "target": [1, 0, 1, 1, 0, 1, 1, 1],
    })  # fmt: skip


def test_groups_become_issues_in_key_order(frame, caplog):
    dataset = once_each(frame)
    with caplog.at_level(logging.INFO, logger="scan_duplicate_rows"):
        result = DatasetDuplicateRowScan.execute(snapshot=stored_snapshot(dataset), issue_storage_limit=1)
    # the limit is accepted and ignored: both groups come back, "blue" before "red"
    assert [(i.value, i.record) for i in result.issues] == [
        (2, "Pandas(_0='blue', size=1, weight=0.5, target=0, duplicate_count=2)"),
        (3, "Pandas(_0='red', size=3, weight=1.5, target=1, duplicate_count=3)"),
    ]
    issue = result.issues[0]
    assert (issue.name, issue.segment, issue.feature, issue.threshold) == ("duplicate_row_issue", "all", None, (0, 1))
    assert (issue.measure, issue.metric, issue.measure_value) == (None, None, float("inf"))
    (aggregate,) = result.aggregate_issues
    assert (aggregate.issues_found, aggregate.total_issues_tested, aggregate.segments, aggregate.features) == (
        2, 8, {"all"}, set())  # fmt: skip
    (segment,) = result.segments
    assert (segment.name, segment.business_rule, segment.tags, segment.mask, segment.number_of_samples) == (
        "all", "all", {"duplicate_rows"}, [], 0)  # fmt: skip
    assert result.metrics == {}
    assert caplog.messages == ["Getting duplicate rows for the base dataset of snapshot s.",
                               "Found 2 case(s) of duplicate rows."]  # fmt: skip


def test_named_columns_decide_and_the_others_are_counted(frame):
    dataset = once_each(frame)
    records = [i.record for i in DatasetDuplicateRowScan.execute(snapshot=stored_snapshot(dataset),
                                                                 features=["my col", "size"]).issues]
    # the target no longer separates row 7; the gap of row 5 is one value fewer in its group
    assert records == [
        "Pandas(_0='blue', size=1, weight=3, target=3, duplicate_count=3)",
        "Pandas(_0='red', size=2, weight=1, target=2, duplicate_count=2)",
        "Pandas(_0='red', size=3, weight=3, target=3, duplicate_count=3)",
    ]


def test_no_duplicates_and_rows_with_a_gap(frame, caplog):
    # the only repeated rows hold a missing value in a compared column
    gaps = frame.iloc[[2, 5, 5]].reset_index(drop=True)
    with caplog.at_level(logging.INFO, logger="scan_duplicate_rows"):
        result = DatasetDuplicateRowScan.execute(snapshot=stored_snapshot(once_each(gaps)))
    assert result.issues == []
    assert (result.aggregate_issues[0].issues_found, result.aggregate_issues[0].total_issues_tested) == (0, 3)
    assert result.aggregate_issues[0].segments == set()
    assert caplog.messages[-1] == "Found 0 case(s) of duplicate rows."


class RowsOnly:
    """A dataset that offers its duplicate rows only one by one, as another back-end would."""

    def __init__(self, dataset):
        self._dataset = dataset
        self.all_feature_names = dataset.all_feature_names
        self.target_name = dataset.target_name
        self.number_of_samples = dataset.number_of_samples

    def check_duplicate_row_violations(self, duplicate_features_subset=None):
        return self._dataset.check_duplicate_row_violations(duplicate_features_subset=duplicate_features_subset)


@pytest.mark.parametrize("features", [None, ["my col", "size"], ["weight"]])
def test_rows_one_by_one_give_the_same_groups(frame, features):
    dataset = once_each(frame)
    whole = DatasetDuplicateRowScan.execute(snapshot=stored_snapshot(dataset), features=features)
    one_by_one = DatasetDuplicateRowScan.execute(snapshot=stored_snapshot(RowsOnly(dataset)), features=features)
    assert [i.value for i in one_by_one.issues] == [i.value for i in whole.issues]
    assert one_by_one.aggregate_issues == whole.aggregate_issues


def test_unknown_column_fails_with_pandas_key_error(frame):
    with pytest.raises(KeyError):
        DatasetDuplicateRowScan.execute(snapshot=stored_snapshot(once_each(frame)), features=["nope"])


def test_scan_description_and_parameters():
    assert DatasetDuplicateRowScan.get_scan_name() == "scan_duplicate_rows"
    assert DatasetDuplicateRowScan.get_scan_type().value == "DUPLICATE_ROWS"
    assert DatasetDuplicateRowScan.get_description() == (
        "Scan for duplicate rows. This scans the base dataset for duplicate rows.")  # fmt: skip
    first = DatasetDuplicateRowScan.get_scan_parameters()
    first["features"] = ["x"]
    assert DatasetDuplicateRowScan.get_scan_parameters() == {"features": None}
