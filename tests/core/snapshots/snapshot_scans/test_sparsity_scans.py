"""The sparsity scan: the share of null-or-zero cells over the feature and target columns."""

import logging

import numpy as np
import pandas as pd
import pytest
from vemo_ostrel_scan_test_support import stored_snapshot

from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.snapshots.snapshot_scans import SparsityScan


def snapshot_of(frame, cat_col=("target",)):
    return stored_snapshot(SimpleDatasetBuilder.dataset(frame, label="target", cat_col=list(cat_col),
                                                        register_creation=False))  # fmt: skip


@pytest.mark.parametrize("frame, density", [
    # 10 cells, 2 zeros and 3 NaN
    (pd.DataFrame({"x": [0.0, np.nan, 1.0, np.nan, 2.0], "target": [1, 0, np.nan, 1, 1]}), 0.5),
    # zeros in the target alone
    (pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "target": [0, 0, 0, 1]}), 3 / 8),
    (pd.DataFrame({"x": [0.0, 0.0], "target": [0, 0]}), 1.0),
    # text cells: "0" is no zero and never "not a number"; None, NaT and False count
    (pd.DataFrame({"t": ["0", "a", None, "b"], "d": pd.to_datetime(["2020-01-01", None, "2020-01-02", None]),
                   "b": [False, True, True, True], "target": [1, 1, 1, 1]}), 4 / 16),
])  # fmt: skip
def test_density(frame, density):
    cat_col = [c for c in frame.columns if frame[c].dtype == object] + ["target"]
    assert SparsityScan.calculate_sparsity_density(snapshot_of(frame, cat_col)) == pytest.approx(density)


@pytest.mark.parametrize("threshold, raised", [(0.5, False), (0.49, True), (1.0, False), (-1, True)])
def test_issue_above_the_threshold(threshold, raised, caplog):
    frame = pd.DataFrame({"x": [0.0, np.nan, 1.0, np.nan, 2.0], "target": [1, 0, np.nan, 1, 1]})
    with caplog.at_level(logging.INFO, logger="scan_sparsity"):
        result = SparsityScan.execute(snapshot=snapshot_of(frame), threshold=threshold, colour="ignored")
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (1, int(raised))
    assert aggregate.features == set() and aggregate.segments == ({"all"} if raised else set())
    if raised:
        (issue,) = result.issues
        assert (issue.name, issue.feature, issue.segment, issue.measure, issue.measure_value, issue.threshold) == (
            "sparsity_density_above_threshold", None, "all", None, 0.5, (0, threshold))  # fmt: skip
    else:
        assert result.issues == []
    assert [s.tags for s in result.segments] == [{"sparsity"}]
    assert caplog.messages == [
        "Calculating sparsity density for base dataset of snapshot s.", "Sparsity density = 0.5",
        f'Found {int(raised)} issues of type "sparsity density above threshold" where threshold = {threshold}.',
    ]  # fmt: skip


def test_scan_description_and_parameters():
    assert (SparsityScan.get_scan_name(), SparsityScan.get_scan_type().value) == ("scan_sparsity", "SPARSITY")
    assert SparsityScan.get_description().startswith("Scan for sparsity issues. ")
    assert SparsityScan.get_scan_parameters() == {"threshold": 0.9}
