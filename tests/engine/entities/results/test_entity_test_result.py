import json
import uuid
from datetime import datetime, timezone
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.engine.entities.results as results
from vemo_ostrel.engine.entities.results import EntityTestResult
from vemo_ostrel.engine.entities.test_config import EntityTest

RUN = uuid.UUID("12345678-1234-4321-8765-1234567890ab")
STARTED = datetime(2024, 3, 5, 7, 8, 9)


def ratio(a, b):
    return 0.0


def mean_difference(a, b):
    return 0.0


def tables():
    segments = pd.DataFrame({"name": ["all"], "business_rule": [""], "mask": [[True, False]], "number_of_samples": [2]})
    issues = pd.DataFrame({
        "name": ["outlier", "outlier"], "feature": ["age", None], "segment": ["all", "all"],
        "measure": [None, mean_difference], "measure_value": [np.nan, 4.5], "metric": [ratio, ratio],
        "value": [7.25, 1.0], "threshold": [(0.0, 3.0), (0.0, 3.0)],
    })  # fmt: skip
    summary = pd.DataFrame({
        "name": ["outlier"], "metric": [ratio], "measure": [mean_difference], "features": [{"age"}],
        "segments": [{"all"}], "total_issues_tested": [3], "issues_found": [2], "threshold": [(0.0, 3.0)],
    })  # fmt: skip
    return segments, issues, summary


def config():
    return EntityTest.model_validate({
        "name": "scan_outliers", "category": "general", "parameters": {"dataset": 42, "threshold": 3.0},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "description": "outliers",
        "feature_type": ["numerical"], "version": "2.0.0", "active": True,
    })  # fmt: skip


def full(**changes):
    values = dict(run_id=RUN, test_name="scan_outliers", test_params={"dataset": 42}, test_started=STARTED,
                  test_finished=datetime(2024, 3, 5, 17, 0, 0), test_ran=True, result=tables(), test=config())
    values.update(changes)
    return EntityTestResult(**values)


def test_the_package_exports_the_result():
    assert results.EntityTestResult is EntityTestResult


def test_a_bare_record():
    bare = EntityTestResult(RUN, "z_score", {}, None)
    assert bare.to_dict() == {
        "run_id": "12345678-1234-4321-8765-1234567890ab", "test_name": "z_score", "test_params": {},
        "test_started": "", "test_finished": "", "test_ran": False, "result": None, "pipeline": None,
        "project": None, "rca_config": None,
    }  # fmt: skip
    assert json.loads(bare.to_json()) == bare.to_dict()
    assert (bare.number_of_issues(), bare.get_results_features(), bare.get_test_results_summary()) == (0, set(), {})


def test_dict_form_drops_the_mask_on_a_copy_and_names_the_functions():
    record = full()
    as_dict = record.to_dict()
    assert as_dict["test_started"] == "05032024070809" and as_dict["test_finished"] == "05032024170000"
    assert as_dict["test_params"] is record.test_params and "test" not in as_dict
    assert as_dict["result"]["segments"] == [{"name": "all", "business_rule": "", "number_of_samples": 2}]
    assert "mask" in record.result[0].columns
    assert [row["metric"] for row in as_dict["result"]["issues"]] == ["ratio", "ratio"]
    assert [row["measure"] for row in as_dict["result"]["issues"]] == [None, "mean_difference"]
    assert as_dict["result"]["issue_summary"][0]["metric"] == "ratio"
    # the record's own summary is formatted in place; its issues table keeps the functions
    assert record.result[2]["measure"].tolist() == ["mean_difference"]
    assert record.result[1]["metric"].tolist() == [ratio, ratio]


def test_json_form():
    record = full(result=(tables()[0], tables()[1], tables()[2].drop(columns=["features", "segments"])))
    text = record.to_json()
    assert ", " in text and "\n" not in text
    loaded = json.loads(text)
    assert list(loaded) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "test_ran",
                            "result", "pipeline", "project", "rca_config"]  # fmt: skip
    issues = loaded["result"]["issues"]
    assert [row["metric"] for row in issues] == ["ratio", "ratio"] and issues[0]["measure_value"] is None
    assert issues[0]["threshold"] == [0.0, 3.0]
    assert "mask" not in loaded["result"]["segments"][0]
    assert loaded["result"]["issue_summary"][0]["measure"] == "mean_difference"


def test_a_segments_table_without_a_mask_column():
    segments = pd.DataFrame({"name": ["all"], "business_rule": [""]})
    record = full(result=(segments, tables()[1], tables()[2].drop(columns=["features", "segments"])))
    assert record.to_dict()["result"]["segments"] == [{"name": "all", "business_rule": ""}]
    assert json.loads(record.to_json())["result"]["segments"] == [{"name": "all", "business_rule": ""}]


def test_non_tables_serialise_as_empty_mappings_and_count_nothing():
    record = full(result=(None, "no table", None))
    assert record.to_dict()["result"] == {"segments": {}, "issues": {}, "issue_summary": {}}
    assert json.loads(record.to_json())["result"] == {"segments": {}, "issues": {}, "issue_summary": {}}
    assert record.number_of_issues() == 0 and record.get_results_features() == set()
    assert record.get_test_results_summary()["results_summary"] == "No compatible results found"


def test_format_issue_summary_converts_only_whole_columns_and_repeats_safely():
    summary = pd.DataFrame({"name": ["a", "b"], "metric": [ratio, "ratio"], "measure": [mean_difference, ratio]})
    record = full(result=(None, None, summary))
    record.format_issue_summary()
    record.format_issue_summary()
    assert summary["metric"].tolist() == [ratio, "ratio"]
    assert summary["measure"].tolist() == ["mean_difference", "ratio"]


def test_features_of_the_issues():
    assert full().get_results_features() == {"age"}
    assert full(result=(None, pd.DataFrame({"name": ["x"]}), None)).get_results_features() == set()
    assert full(result=None).get_results_features() == set()


def test_summary_for_the_code_fix_agents():
    summary = full().get_test_results_summary({"age"}, True)
    assert summary == {
        "test_name": "scan_outliers", "description": "outliers", "dataset_object_id": "42",
        "comparison_dataset_object_id": None, "model_object_id": None,
        "results_summary": {"issue": "outlier", "features": [["age"]], "measure": [mean_difference],
                            "value": 7.25, "thresholds": (0.0, 3.0)},
        "terminal_features_set": {"age"}, "features_grouped": True,
    }  # fmt: skip
    without_issues = full(result=(None, None, tables()[2])).get_test_results_summary()
    assert list(without_issues["results_summary"]) == ["issue", "features", "measure"]
    assert full(result=None).get_test_results_summary()["results_summary"] == "No compatible results found"


def test_summary_of_empty_tables():
    segments, issues, summary = tables()
    no_issues = full(result=(segments, issues.iloc[0:0], summary))
    assert no_issues.number_of_issues() == 0 and no_issues.to_dict()["result"]["issues"] == []
    assert list(no_issues.get_test_results_summary()["results_summary"]) == ["issue", "features", "measure"]
    nothing = full(result=(segments, issues.iloc[0:0], summary.iloc[0:0]))
    assert nothing.get_test_results_summary()["results_summary"] == "No compatible results found"


def test_equality_and_hash():
    assert full() == full() and full() != full(test_name="other")
    assert hash(full()) == hash(full(test_name="other")) == hash(RUN.int)
    assert full() != full(result=(None, None, None))


def test_round_trip_with_a_real_outlier_scan(session):
    from vemo_ostrel.core.datasets import SimpleDatasetBuilder
    from vemo_ostrel.core.projects import Project

    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"height": rng.normal(170.0, 5.0, 40).round(2), "weight": rng.normal(70.0, 4.0, 40)})
    frame.loc[7, "height"] = 400.0
    dataset = SimpleDatasetBuilder.dataset(frame, register_creation=False)
    snapshot = Project("entity results").snapshots.create(name="outliers", dataset=dataset, model=None)
    started = datetime.now(timezone.utc)
    record = EntityTestResult(uuid.uuid4(), "scan_outliers", {"dataset": 5, "threshold": 3.0}, started,
                              test_finished=datetime.now(timezone.utc), test_ran=True,
                              result=snapshot.scan_outliers(threshold=3.0), test=config())  # fmt: skip
    assert record.get_results_features() == {"height"} and record.number_of_issues() == 1
    as_dict = record.to_dict()
    loaded = json.loads(record.to_json())
    assert loaded == json.loads(json.dumps(loaded))
    assert loaded["run_id"] == str(record.run_id) and loaded["test_started"] == started.strftime("%d%m%Y%H%M%S")
    assert [row["feature"] for row in loaded["result"]["issues"]] == ["height"]
    assert all(isinstance(row["metric"], (str, type(None))) for row in loaded["result"]["issues"])
    assert all(isinstance(row["metric"], (str, type(None))) for row in loaded["result"]["issue_summary"])
    assert len(loaded["result"]["issue_summary"]) == len(as_dict["result"]["issue_summary"])
    assert all("mask" not in row for row in loaded["result"]["segments"])
    assert record.get_test_results_summary()["results_summary"]["issue"] == record.result[2]["name"].iloc[0]
