"""The data-quality scans together: planted faults found through the snapshot methods and stored,
the snapshot's defaults against the classes', and the hook for other data back-ends."""

import json
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from vemo_ostrel.core.config import vemo_config
from vemo_ostrel.core.datasets import DataBackend, SimpleDatasetBuilder
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.snapshots.snapshot_scans import MissingDataScan, OutlierScan, SparsityScan


@pytest.fixture
def planted():
    """Duplicates (rows 1, 2 and 7), a gappy column, a zero-heavy column, one outlier."""
    n = 40
    rng = np.random.default_rng(8)
    frame = pd.DataFrame({
        "colour": rng.choice(["red", "blue", "green"], n),
        "height": rng.normal(170.0, 5.0, n).round(3),
        "gappy": np.where(np.arange(n) % 5 == 0, 1.0, np.nan),
        "clicks": np.where(np.arange(n) % 8 == 0, 3, 0),
        "target": rng.integers(0, 2, n),
    })  # fmt: skip
    frame.loc[[0, 5], "gappy"] = [2.0, 2.0]
    frame.loc[[2, 7]] = frame.loc[1].to_numpy()
    frame.loc[1:2, "gappy"] = frame.loc[7, "gappy"] = 4.0
    frame.loc[20, "height"] = 300.0
    return SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["colour", "target"], register_creation=False)


def test_each_scan_finds_what_was_planted(session, project, planted):
    snapshot = project.snapshots.create(name="planted", dataset=planted, model=None)
    _, duplicates, _ = snapshot.scan_duplicate_rows()
    _, missing, _ = snapshot.scan_missing_data(threshold=0.6)
    _, outliers, _ = snapshot.scan_outliers()
    _, sparsity, sparsity_tally = snapshot.scan_sparsity(threshold=0.3)
    assert duplicates["value"].tolist() == [3] and duplicates["record"][0].endswith("duplicate_count=3)")
    # gappy misses 29 of 40, clicks is zero in 35 of 40
    assert list(zip(missing["feature"], missing["measure_value"])) == [("gappy", 0.725), ("clicks", 0.875)]
    assert list(zip(outliers["feature"], outliers["measure_value"])) == [("height", 1)]
    # 29 gaps, 35 zero clicks and the zero targets among 200 cells
    zero_targets = int((planted.target == 0).sum())
    assert sparsity["measure_value"].tolist() == [pytest.approx((29 + 35 + zero_targets) / 200)]
    assert sparsity_tally["issues_found"].tolist() == [1]
    assert [(s.type, s.status) for s in snapshot.get_all_scans()] == [
        ("DUPLICATE_ROWS", ScanStatus.COMPLETED), ("MISSING DATA", ScanStatus.COMPLETED),
        ("OUTLIER", ScanStatus.COMPLETED), ("SPARSITY", ScanStatus.COMPLETED),
    ]  # fmt: skip
    assert [[i.issue for i in s.issues] for s in snapshot.get_all_scans()] == [
        ["duplicate_row_issue"], ["missing_data_above_threshold"] * 2, ["zscore_above_threshold"],
        ["sparsity_density_above_threshold"],
    ]  # fmt: skip


def passed_on(monkeypatch, scan_class):
    seen = []
    original = scan_class.scan.__func__

    def spy(cls, snapshot, **kwargs):
        seen.append(kwargs)
        return original(cls, snapshot=snapshot, **kwargs)

    monkeypatch.setattr(scan_class, "scan", classmethod(spy))
    return seen


def test_the_snapshot_decides_the_defaults(session, project, planted, monkeypatch, tmp_path):
    snapshot = project.snapshots.create(name="planted", dataset=planted, model=None)
    seen = passed_on(monkeypatch, MissingDataScan)
    snapshot.scan_missing_data()
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_missing_data": {"threshold": 0.5}, "outlier_scan": {"threshold": 1.0}}))
    with vemo_config(path):
        snapshot.scan_missing_data()
        snapshot.scan_missing_data(threshold=0.7)
        # the class's own section fills only what a direct call leaves out
        _, outliers, _ = snapshot.scan_outliers()
        direct = OutlierScan.execute(snapshot=snapshot)
    assert seen == [{"threshold": 0.9, "features": None}, {"threshold": 0.5, "features": None},
                    {"threshold": 0.7, "features": None}]  # fmt: skip
    assert outliers["threshold"].tolist() == [(0, 3.0)]
    assert direct.aggregate_issues[0].threshold == (0, 1.0)
    with pytest.raises(TypeError):
        snapshot.scan_sparsity(foo=1)


class OtherBackend(SimpleNamespace):
    data_backend = DataBackend.SPARK


SCANS = {
    "missing_data": (lambda s: MissingDataScan.calculate_missing_data_statistics(s, ["x"]),
                     "Missing data calculation must return a dictionary.", "No missing calculation handler for"),
    "sparsity": (SparsityScan.calculate_sparsity_density, "Sparsity density calculation must be a float.",
                 "No sparsity calculation handler for"),
    "get_outliers_by_zscore": (lambda s: OutlierScan.execute(snapshot=s, threshold=2.0).issues,
                               "Outlier calculation must return a dictionary.", "No feature outlier handler for"),
}  # fmt: skip


@pytest.mark.parametrize("name", SCANS)
def test_other_backends_supply_the_statistic_through_a_handler(monkeypatch, name):
    run, wrong, missing = SCANS[name]
    snapshot = SimpleNamespace(name="s", dataset=OtherBackend(continuous_features=["x"], target_name="y",
                                                              is_target_continuous=lambda: False))  # fmt: skip
    with pytest.raises(TypeError, match=f"^{missing} DataBackend.SPARK.$"):
        run(snapshot)
    calls = []

    def handler(dataset, *args, **kwargs):
        calls.append((args, kwargs))
        return handler.result

    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, name, {OtherBackend: handler})
    handler.result = 1
    with pytest.raises(ValueError, match=f"^{wrong} Handler handler returned a <class 'int'>.$"):
        run(snapshot)
    handler.result = {"x": 3} if name != "sparsity" else 0.25
    got = run(snapshot)
    if name == "get_outliers_by_zscore":
        assert [(i.feature, i.measure_value) for i in got] == [("x", 3)]
        assert calls[-1] == ((2.0,), {"features": ["x"]})
    else:
        assert got == handler.result and calls[-1] == ((), {})
