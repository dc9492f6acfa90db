"""The snapshot's scan methods end to end: the credit samples, a user's JSON configuration, the store."""

import json

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp
from vemo_ostrel_scan_test_support import CREDIT_BIAS, scan_calls, small_dataset

from vemo_ostrel.core.config import vemo_config
from vemo_ostrel.core.db.models import Scan as ScanRecord
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.models import DefaultLogisticRegression
from vemo_ostrel.core.snapshots.snapshot_scans import DistributionChangeMetricScan

BIAS_METRICS = ["equal_opportunity", "demographic_parity", "equal_odds_tpr", "equal_odds_tnr"]
IN_REGISTRY_ORDER = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
USER_CONFIG = {
    "scan_accuracy_metrics": {"thresholds": {"accuracy": [0.9, 1.0]}, "extras": {"colour": "ignored"}},
    "scan_bias_metrics": {"thresholds": {"demographic_parity": [0.0, 0.05]}, "metric_filter": BIAS_METRICS},
    "scan_distribution_change": {"thresholds": {"kolmogorov_smirnov": [0.01, 1.0], "anderson_darling": [0.01, 1.0]}},
    "scan_categorical_data_metrics": {"thresholds": {"missing_categories": [0, 0]}},
    "scan_mixed_datatypes": {"metric_filter": ["check_mixed_capitalisation", "check_valid_uuid"]},
}


@pytest.fixture
def user_config(tmp_path):
    path = tmp_path / "vemo_ostrel.json"
    path.write_text(json.dumps(USER_CONFIG))
    return path


@pytest.fixture
def credit_snapshot(project, credit, credit_drifted):
    return project.snapshots.create(
        name="credit", dataset=credit, comparison_dataset=credit_drifted, model=DefaultLogisticRegression(),
        bias_params=CREDIT_BIAS,
    )  # fmt: skip


def issues_of(table):
    return list(zip(table["name"], table["feature"], table["metric_value"])) if len(table) else []


def test_the_five_scans_on_the_credit_samples(session, credit_snapshot, credit, credit_drifted, user_config):
    with vemo_config(user_config):
        accuracy = credit_snapshot.scan_accuracy_metrics()
        bias = credit_snapshot.scan_bias_metrics()
        distribution = credit_snapshot.scan_distribution_change()
        categorical = credit_snapshot.scan_categorical_data_metrics()
        mixed = credit_snapshot.scan_mixed_datatypes()

    validation, predictions, target, _ = credit.get_metric_calculation_params()
    assert issues_of(accuracy[1]) == [("accuracy_below_threshold", None, pytest.approx((predictions == target).mean()))]
    assert list(accuracy[2]["name"]) == [f"{m}_below_threshold" for m in ("accuracy", "true_pos_rate", "true_neg_rate")]

    protected = credit.get_protected_metric_calculation_params()
    rates = predictions.groupby(protected).mean()
    gap = pytest.approx(abs(rates["male"] - rates["female"]))
    assert issues_of(bias[1]) == [("demographic_parity_above_threshold", None, gap)]
    assert list(bias[2]["name"]) == [f"{m}_above_threshold" for m in IN_REGISTRY_ORDER]

    # age and income drifted; loan_amount a little (p about 0.016), the others not at all.
    assert [(name, feature) for name, feature, _ in issues_of(distribution[1])] == [
        ("anderson_darling_below_threshold", "age"), ("kolmogorov_smirnov_below_threshold", "age"),
        ("anderson_darling_below_threshold", "income"), ("kolmogorov_smirnov_below_threshold", "income"),
    ]  # fmt: skip
    assert distribution[1]["metric_value"][1] == ks_2samp(credit.feature("age"), credit_drifted.feature("age")).pvalue
    assert distribution[2]["total_issues_tested"].tolist() == [5, 5]

    # Both samples hold the same categories.
    assert categorical[1].empty and categorical[2]["total_issues_tested"].tolist() == [4]
    assert mixed[1].empty and mixed[2]["total_issues_tested"].tolist() == [9, 9]
    for segments, _, _ in (accuracy, bias, distribution, categorical, mixed):
        assert segments["name"].tolist() == ["all"]

    scans = credit_snapshot.get_all_scans()
    assert [(s.type, s.status) for s in scans] == [
        ("ACCURACY METRICS", ScanStatus.COMPLETED), ("ACCURACY METRICS", ScanStatus.COMPLETED),
        ("DISTRIBUTION_CHANGE", ScanStatus.COMPLETED), ("DATA ISSUES", ScanStatus.COMPLETED),
        ("MIXED_DATATYPES", ScanStatus.COMPLETED),
    ]  # fmt: skip
    assert [[i.issue for i in s.issues] for s in scans] == [
        [name for name, _, _ in issues_of(table[1])] for table in (accuracy, bias, distribution, categorical, mixed)
    ]
    assert [a.issues_tested_count for a in scans[2].aggregates] == [5.0, 5.0]
    stored_metrics = session.get(ScanRecord, scans[0].id).metrics
    assert [m.name for m in stored_metrics] == ["accuracy", "true_pos_rate", "true_neg_rate"]

    # The configuration kept with each scan is its method's effective arguments.
    kept = [session.get(ScanRecord, s.id).config.config for s in scans]
    assert [list(c) for c in kept] == [[name] for name in USER_CONFIG]
    accuracy_config = kept[0]["scan_accuracy_metrics"]
    assert accuracy_config["thresholds"] == {"accuracy": [0.9, 1.0]}
    assert accuracy_config["ignore_upper_threshold"] is True
    assert "snapshot" not in accuracy_config
    assert kept[4]["scan_mixed_datatypes"]["issue_storage_limit"] == 10000


def distribution_calls(monkeypatch):
    return scan_calls(monkeypatch, DistributionChangeMetricScan)


def test_arguments_come_from_the_caller_then_the_method_section_then_the_defaults(session, project, tmp_path,
                                                                                   monkeypatch):
    frame = pd.DataFrame({"x": np.arange(20.0), "target": [0, 1] * 10})
    snapshot = project.snapshots.create(name="small", dataset=small_dataset(frame), comparison_dataset=small_dataset(
        frame.assign(x=frame["x"] + 100)), model=None)  # fmt: skip
    seen = distribution_calls(monkeypatch)
    snapshot.scan_distribution_change()
    assert seen[-1] == {
        "thresholds": None, "ignore_lower_threshold": False, "ignore_upper_threshold": True, "metric_filter": None,
        "features": None, "positive_outcome_label": 1, "negative_outcome_label": 0, "issue_storage_limit": 10000,
    }  # fmt: skip

    path = tmp_path / "config.json"
    path.write_text(json.dumps({
        "scan_distribution_change_metrics": {"metric_filter": ["anderson_darling"], "ignore_upper_threshold": False},
        "scan_distribution_change": {"thresholds": {"kolmogorov_smirnov": [0.05, 1.0]}, "issue_storage_limit": 5},
    }))  # fmt: skip
    with vemo_config(path):
        _, issues, _ = snapshot.scan_distribution_change()
        _, none_given, _ = snapshot.scan_distribution_change(thresholds=None, issue_storage_limit=7)
    # The scan class's own section decides nothing on this road.
    assert seen[-2]["metric_filter"] is None and seen[-2]["ignore_upper_threshold"] is True
    assert seen[-2]["thresholds"] == {"kolmogorov_smirnov": [0.05, 1.0]} and seen[-2]["issue_storage_limit"] == 5
    assert issues["name"].tolist() == ["kolmogorov_smirnov_below_threshold"]
    assert (seen[-1]["thresholds"], seen[-1]["issue_storage_limit"]) == (None, 7) and none_given.empty


def test_refused_calls_store_no_scan(session, credit_snapshot, tmp_path):
    with pytest.raises(TypeError, match="thresholds"):
        credit_snapshot.scan_bias_metrics()
    with pytest.raises(TypeError, match="colour"):
        credit_snapshot.scan_mixed_datatypes(colour="blue")
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_categorical_data_metrics": {"extras": {"colour": "blue"}}}))
    with vemo_config(path), pytest.raises(TypeError, match="colour"):
        credit_snapshot.scan_categorical_data_metrics()
    assert credit_snapshot.get_all_scans() == []
    # Accepted and ignored by the accuracy scan.
    credit_snapshot.scan_accuracy_metrics(colour="blue", metric_filter=["accuracy"])
    assert len(credit_snapshot.get_all_scans()) == 1


def test_a_scan_that_fails_is_stored_as_failed(session, project, credit):
    # A rebuilt snapshot has no data: the scan is refused after it was announced.
    stored = project.snapshots.create(name="x", dataset=credit, model=None)
    rebuilt = project.snapshots.get_by_id(stored.id)
    with pytest.raises(ValueError, match="as it has no dataset"):
        rebuilt.scan_accuracy_metrics()
    ((scan,),) = [rebuilt.get_all_scans()]
    assert (scan.type, scan.status, scan.issues) == ("ACCURACY METRICS", ScanStatus.FAILED, [])
