"""The snapshot's validator, expectations scan and data-change scan, end to end with the store."""

import json
from ctypes import ArgumentError

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.config import vemo_config
from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.db.events import Events
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.projects import Project

bridge = pytest.importorskip("vemo_ostrel.core.expectations")
pytestmark = pytest.mark.skipif(bridge.gx is bridge.NO_GE_MODULE, reason="Great Expectations missing")


def small_dataset(frame):
    return SimpleDatasetBuilder.datasets(
        training_features=frame, validation_features=frame, label="target", register_creation=False
    )


def earlier_frame(n=60):
    rng = np.random.default_rng(3)
    return pd.DataFrame({
        "age": rng.integers(20, 60, n), "city": rng.choice(["a", "b", "c"], n), "income": rng.normal(100, 5, n),
        "target": rng.integers(0, 2, n),
    })  # fmt: skip


def later_frame():
    # Ten ages past the earlier range and two new cities; income and target as before.
    frame = earlier_frame()
    frame.loc[:9, "age"] = 99
    frame.loc[:5, "city"] = ["x", "y"] * 3
    return frame


@pytest.fixture
def project(session):
    return Project("expectations")


@pytest.fixture
def earlier(project):
    return project.snapshots.create(name="earlier", dataset=small_dataset(earlier_frame()), model=None)


@pytest.fixture
def later(project):
    return project.snapshots.create(name="later", dataset=small_dataset(later_frame()), model=None)


def stored(snapshot):
    return [(s.type, s.status) for s in snapshot.get_all_scans()]


def test_a_json_suite_gives_one_issue_per_unexpected_element_and_is_stored(later, raised):
    suite = [{"expect_column_values_to_be_between": {"column": "age", "min_value": 20, "max_value": 60}},
             {"expect_column_values_to_not_be_null": "city"}, {"expect_table_row_count_to_equal": {"value": 3}}]
    segments, issues, aggregates = later.scan_expectations(json_suite=suite)
    assert segments[["name", "business_rule", "is_global", "number_of_samples"]].values.tolist() == [["all", "all", True, 120]]
    assert issues.groupby("name", sort=False).size().to_dict() == {
        "expect_column_values_to_be_between": 20, "expect_table_row_count_to_equal": 1}
    assert aggregates[["name", "total_issues_tested", "issues_found"]].values.tolist() == [
        ["expect_column_values_to_be_between", 120, 20], ["expect_column_values_to_not_be_null", 120, 0],
        ["expect_table_row_count_to_equal", 1, 1]]  # fmt: skip

    (scan,) = later.get_all_scans()
    assert (scan.type, scan.status) == ("DATA ISSUES", ScanStatus.COMPLETED)
    assert len(scan.issues) == 21 and len(scan.aggregates) == 3
    finished = [args for event, args in raised if event is Events.SCAN_FINISHED]
    assert len(finished) == 1 and len(finished[0]) == 3  # no scan function


def test_get_validator_hands_out_the_cached_validator(later):
    validator = later.get_validator()
    assert later.get_validator() is validator is bridge.get_validator(later.dataset)
    validator.expect_column_values_to_not_be_null(column="age")
    # A validator from the user, with its expectation, runs as the scan's suite.
    _, issues, aggregates = later.scan_expectations(validator=validator)
    assert aggregates["name"].tolist() == ["expect_column_values_to_not_be_null"] and len(issues) == 0


def test_data_changes_are_found_in_the_changed_columns_only(earlier, later):
    _, issues, aggregates = later.scan_data_changes(earlier)
    assert sorted(set(zip(issues["name"], issues["feature"]))) == [
        ("expect_column_unique_value_count_to_be_between", "city"), ("expect_column_values_to_be_between", "age")]
    assert issues["feature"].value_counts().to_dict() == {"age": 20, "city": 1}
    assert set(aggregates["feature"] if "feature" in aggregates else aggregates["features"].map(min)) == {
        "age", "city", "income", "target"}
    # The earlier data meets what its own profile says.
    _, own_issues, _ = earlier.scan_data_changes(earlier)
    assert len(own_issues) == 0
    # The reference is the argument's data: the other way round, the earlier ages all lie inside the later range.
    _, reverse_issues, _ = earlier.scan_data_changes(later)
    assert "age" not in set(reverse_issues["feature"])


def test_margins_per_field_and_groups(earlier, later):
    # Two new cities among three: a margin of 1.0 lets the distinct count double.
    _, issues, _ = later.scan_data_changes(earlier, margin_per_field={"city": 1.0})
    assert set(issues["feature"]) == {"age"}
    _, issues, _ = later.scan_data_changes(earlier, margin_per_field={})
    assert set(issues["feature"]) == {"age", "city"}
    # Grouped by city: each group's own profile, selected by its row condition.
    _, grouped, aggregates = later.scan_data_changes(earlier, group_by="city")
    assert "age" in set(grouped["feature"])
    assert [s for s in stored(later)] == [("DATA ISSUES", ScanStatus.COMPLETED)] * 3


def test_refused_arguments_store_no_scan_and_later_failures_mark_it_failed(later, raised):
    with pytest.raises(ArgumentError):
        later.scan_expectations()
    with pytest.raises(ArgumentError):
        later.scan_expectations(json_suite=[])
    with pytest.raises(ValueError, match="not a registered expectation"):
        later.scan_expectations(json_suite=[{"save_expectation_suite": {"filepath": "x.json"}}])
    assert stored(later) == [] and raised == []
    # Results that cannot be read fail inside the run: the stored scan does not stay started.
    with pytest.raises(AttributeError):
        later.scan_expectations(results=object())
    assert stored(later) == [("DATA ISSUES", ScanStatus.FAILED)]
    assert not any(event is Events.SCAN_FINISHED for event, _ in raised)


def test_a_snapshot_without_data_is_refused_before_the_scan_starts(project, later):
    bare = project.snapshots.get_by_id(later.id)
    with pytest.raises(TypeError, match="We can only operate on VEMO Pandas datasets"):
        bare.get_validator()
    with pytest.raises(TypeError):
        bare.scan_expectations(json_suite=[{"expect_column_values_to_not_be_null": "age"}])
    assert stored(later) == []


def test_the_configuration_section_supplies_the_suite(later, tmp_path):
    path = tmp_path / "vemo_ostrel.json"
    path.write_text(json.dumps({"scan_expectations": {"json_suite": [{"expect_column_values_to_be_in_set": {
        "column": "city", "value_set": ["a", "b", "c"]}}]}}))  # fmt: skip
    with vemo_config(path):
        _, issues, _ = later.scan_expectations()
    assert issues["feature"].tolist() == ["city"] * 12
