import json
import logging

import pytest
from pydantic import ValidationError

import vemo_ostrel.engine.test_pool as test_pool
import vemo_ostrel.engine.test_pool.config_test_pool as pool_module
from vemo_ostrel.core.snapshots.snapshots import Snapshot
from vemo_ostrel.engine.entities.test_config import Category
from vemo_ostrel.engine.test_pool import ConfigTestPool


def entry(name, category="general", **changes):
    values = {
        "name": name, "category": category, "parameters": {"dataset": None}, "number_of_datasets_required": 1,
        "number_of_models_required": 0, "description": name, "feature_type": ["numerical"], "version": "2.0.0",
        "active": True,
    }  # fmt: skip
    values.update(changes)
    return values


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """An empty configuration folder in place of the shipped one."""
    config = tmp_path / "config"
    config.mkdir()
    monkeypatch.setattr(pool_module, "_CONFIG_FOLDER", config)
    return config


def write(path, tests, **extra):
    path.write_text(json.dumps({"tests": tests, **extra}))


def test_the_package_exports_only_the_pool():
    assert test_pool.__all__ == ["ConfigTestPool"]


def test_shipped_files_load_and_list_by_category():
    pool = ConfigTestPool()
    lookup = pool.lookup_dict
    assert list(lookup) == list(Category)
    names = {category: {test.name for test in tests} for category, tests in lookup.items()}
    assert names[Category.UNIVARIATE] == {"z_score"} and names[Category.DATA_PATTERNS] == {"pandas_logic_test"}
    assert {"scan_outliers", "scan_missing_data", "scan_sparsity", "scan_duplicate_rows"} <= names[Category.GENERAL]
    assert {"scan_accuracy_metrics", "scan_bias_metrics", "scan_drift_metrics", "scan_target_drift_metrics",
            "scan_concept_drift_metrics", "scan_target_leakage", "scan_demographic_leakage"} <= names[Category.MODEL]
    assert names[Category.CATEGORICAL_DATA] == {"unknown_missing_categories_scan", "scan_categorical_data_metrics"}
    assert names[Category.MIXED_DATATYPES] == {"scan_mixed_datatypes"}
    assert names[Category.GREAT_EXPECTATIONS] == {"scan_expectations"}
    assert pool.lookup_dict is lookup
    every = [test for tests in lookup.values() for test in tests]
    assert len(pool.list_all_configs) == len(every)  # no two shipped tests are the same test


def test_shipped_library_tests_name_snapshot_scans_with_their_parameters():
    import inspect

    object_keys = {"dataset", "comparison_dataset", "comparison_dataset_label", "dataset_label", "model"}
    for test in ConfigTestPool().list_all_configs:
        if test.category in (Category.UNIVARIATE, Category.DATA_PATTERNS, Category.GREAT_EXPECTATIONS):
            continue
        scan = getattr(Snapshot, test.name)
        settings = set(test.parameters) - object_keys
        assert settings <= set(inspect.signature(scan).parameters), test.alias


def test_shipped_mixed_datatype_tests_cover_each_column_check_once():
    mixed = ConfigTestPool().lookup_dict[Category.MIXED_DATATYPES]
    filters = [name for test in mixed for name in test.parameters["metric_filter"]]
    assert sorted(filters) == sorted({
        "proportion_of_invalid_dates", "count_date_formats", "check_valid_uuid", "check_mixed_numbers_characters",
        "check_unique_integers", "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding",
        "check_unique_emails",
    })  # fmt: skip
    dated = {test.alias for test in mixed if "datetime" in test.feature_type}
    assert dated == {"proportion_of_invalid_dates", "count_date_formats"}


def test_missing_or_empty_folder_gives_an_empty_pool(folder, monkeypatch):
    (folder / "notes.txt").write_text("{}")
    assert ConfigTestPool().lookup_dict == {category: [] for category in Category}
    monkeypatch.setattr(pool_module, "_CONFIG_FOLDER", folder / "absent")
    pool = ConfigTestPool()
    assert pool.list_all_configs == [] and list(pool.lookup_dict) == list(Category)


def test_only_json_files_of_the_folder_itself_are_read(folder):
    write(folder / "a.json", [entry("scan_outliers"), entry("z_score", "univariate")], other_key=[1])
    write(folder / ".hidden.json", [entry("scan_sparsity")])
    write(folder / "b.JSON", [entry("ignored_upper")])
    write(folder / "c.json.bak", [entry("ignored_suffix")])
    (folder / "sub").mkdir()
    write(folder / "sub" / "d.json", [entry("ignored_nested")])
    write(folder / "e.json", [])
    lookup = ConfigTestPool().lookup_dict
    assert sorted(test.name for test in lookup[Category.GENERAL]) == ["scan_outliers", "scan_sparsity"]
    assert [test.name for test in lookup[Category.UNIVARIATE]] == ["z_score"]
    assert lookup[Category.MODEL] == []


def test_duplicates_stay_in_the_lookup_but_not_in_the_full_list(folder):
    write(folder / "a.json", [entry("scan_outliers"), entry("scan_outliers", description="again")])
    write(folder / "b.json", [entry("scan_outliers")])
    pool = ConfigTestPool()
    assert len(pool.lookup_dict[Category.GENERAL]) == 3
    assert [test.name for test in pool.list_all_configs] == ["scan_outliers"]
    assert pool.list_all_configs[0] in pool.lookup_dict[Category.GENERAL]


def test_files_are_read_once(folder):
    write(folder / "a.json", [entry("scan_outliers")])
    pool = ConfigTestPool()
    first = pool.lookup_dict
    write(folder / "a.json", [entry("scan_sparsity")])
    assert pool.lookup_dict is first and [t.name for t in first[Category.GENERAL]] == ["scan_outliers"]
    assert [t.name for t in ConfigTestPool().lookup_dict[Category.GENERAL]] == ["scan_sparsity"]


@pytest.mark.parametrize(
    "content, error",
    [('{"not_tests": []}', KeyError), ("{not json", json.JSONDecodeError),
     (json.dumps({"tests": [entry("scan_outliers"), entry("bad", version="2.0")]}), ValidationError)],
    ids=["no tests key", "not JSON", "one invalid element"],
)  # fmt: skip
def test_a_malformed_file_fails_the_whole_pool_and_is_logged_by_name(folder, caplog, content, error):
    write(folder / "good.json", [entry("scan_sparsity")])
    (folder / "broken.json").write_text(content)
    pool = ConfigTestPool()
    with caplog.at_level(logging.ERROR, logger=pool_module.__name__):
        with pytest.raises(error):
            pool.lookup_dict
    assert any(str(folder / "broken.json") in message for message in caplog.messages)
    with pytest.raises(error):
        pool.list_all_configs
    assert pool._lookup_dict == {}
