"""The shipped customer samples, whose faults are known: every data scan finds what was planted
there and nothing else, and keeps its result in the store."""

import pytest

from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.models import PrecalculatedModel
from vemo_ostrel.core.pipelines.fingerprint import compare_datasets
from vemo_ostrel.core.utils import load_sample

CATEGORICAL = ["region", "plan", "late_payment", "churned"]


def customers(sample):
    frame = load_sample(sample)
    dataset = SimpleDatasetBuilder.dataset(frame, label="churned", prediction="prediction", cat_col=CATEGORICAL,
                                           name=sample, register_creation=False)  # fmt: skip
    return frame, dataset


@pytest.fixture(scope="module")
def samples():
    return customers("customers"), customers("customers_later")


@pytest.fixture
def snapshots(session, project, samples):
    (frame, base), (later_frame, later) = samples
    model = PrecalculatedModel(frame.drop(columns=["churned"]), "prediction")
    earlier = project.snapshots.create(name="customers", dataset=base, comparison_dataset=later, model=model)
    later_model = PrecalculatedModel(later_frame.drop(columns=["churned"]), "prediction")
    return earlier, project.snapshots.create(name="customers later", dataset=later, model=later_model)


def found(issues, *columns):
    return sorted(zip(*(issues[column] for column in columns))) if len(issues) else []


def test_each_quality_scan_finds_the_planted_fault_and_nothing_else(snapshots, samples):
    snapshot, _ = snapshots
    (frame, _), _ = samples
    table = frame.drop(columns="prediction")

    segments, issues, aggregates = snapshot.scan_duplicate_rows()
    assert sorted(issues["value"]) == [2, 2, 3] and set(issues["name"]) == {"duplicate_row_issue"}
    assert list(segments["name"]) == ["all"]
    assert aggregates[["issues_found", "total_issues_tested"]].values.tolist() == [[3, len(frame)]]

    _, issues, _ = snapshot.scan_missing_data(threshold=0.7)
    gaps = (table.isna() | (table == 0)).mean()
    assert found(issues, "name", "feature", "measure_value") == [
        ("missing_data_above_threshold", "overdraft", pytest.approx(gaps["overdraft"])),
        ("missing_data_above_threshold", "referral_code", pytest.approx(gaps["referral_code"])),
    ]

    _, issues, _ = snapshot.scan_sparsity(threshold=0.3)
    density = (table.isna() | (table == 0)).to_numpy().mean()
    assert found(issues, "name", "measure_value") == [("sparsity_density_above_threshold", pytest.approx(density))]

    _, issues, aggregates = snapshot.scan_outliers()
    assert found(issues, "name", "feature", "measure_value") == [("zscore_above_threshold", "customer_age", 3)]
    assert aggregates["total_issues_tested"].tolist() == [5]  # the five numeric features

    _, issues, _ = snapshot.scan_target_leakage()
    assert found(issues, "name", "feature") == [("target_leakage_issue", "late_payment")]
    assert issues["measure_value"].abs().iloc[0] > 0.9

    _, issues, aggregates = snapshot.unknown_missing_categories_scan()
    assert found(issues, "name", "feature", "value") == [("Unknown Category", "region", "Central")]
    assert aggregates["issues_found"].tolist() == [0, 1]

    stored = snapshot.get_all_scans()
    assert [scan.type for scan in stored] == [
        "DUPLICATE_ROWS", "MISSING DATA", "SPARSITY", "OUTLIER", "LEAKAGE SOURCES", "MISSING DATA"
    ]  # fmt: skip
    assert {scan.status for scan in stored} == {ScanStatus.COMPLETED}
    assert [len(scan.issues) for scan in stored] == [3, 2, 1, 1, 1, 1]


def test_expectations_data_changes_and_fingerprints_on_the_samples(snapshots, samples):
    pytest.importorskip("great_expectations")
    earlier, later = snapshots
    (frame, _), (later_frame, _) = samples

    suite = [
        {"expect_column_values_to_be_between": {"column": "customer_age", "min_value": 18, "max_value": 100}},
        {"expect_column_values_to_be_in_set": {"column": "plan", "value_set": ["basic", "plus", "premium"]}},
    ]
    _, issues, aggregates = earlier.scan_expectations(json_suite=suite)
    assert found(issues, "name", "feature") == [("expect_column_values_to_be_between", "customer_age")] * 3
    assert aggregates[["features", "issues_found"]].values.tolist() == [[{"customer_age"}, 3], [{"plan"}, 0]]

    # the later extract against the earlier one's profile: the new region shows; columns that kept
    # their range and had no gaps do not
    _, issues, _ = later.scan_data_changes(earlier)
    changed = set(issues["feature"])
    assert "region" in changed
    assert changed.isdisjoint({"customer_age", "tenure_months", "monthly_spend", "plan", "late_payment", "churned"})

    comparison = compare_datasets(frame, later_frame)
    html = comparison._repr_html_()
    assert "<table" in html and "sample" in html

    segments, _, aggregates = later.scan_fingerprints(earlier)
    assert list(segments["name"]) == ["all"] and len(aggregates) > 0

    kinds = [(scan.type, scan.status) for scan in earlier.get_all_scans() + later.get_all_scans()]
    assert kinds == [("DATA ISSUES", ScanStatus.COMPLETED)] * 3

