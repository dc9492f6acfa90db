"""Categories the comparison dataset lacks (missing) or that the base dataset never shows (unknown)."""

import json
import logging

import numpy as np
import pandas as pd
import pytest
from vemo_ostrel_scan_test_support import CREDIT_BIAS, CREDIT_CATEGORICAL, scan_calls, small_dataset, stored_snapshot

from vemo_ostrel.core.config import vemo_config
from vemo_ostrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.snapshots.snapshot_scans import MissingUnknownFeatureCategoryScan
from vemo_ostrel.core.snapshots.snapshot_scans.missing_unknown_feature_scan import (
    find_missing_and_unknown_categoies,
)
from vemo_ostrel.core.snapshots.types import SnapshotScanType
from vemo_ostrel.core.utils import load_sample


def pair(base_frame, comparison_frame, cat_col=("c",), comparison_cat_col=None):
    base = small_dataset(base_frame, cat_col=list(cat_col))
    comparison = small_dataset(comparison_frame, cat_col=list(cat_col if comparison_cat_col is None else
                                                               comparison_cat_col))  # fmt: skip
    return stored_snapshot(base, comparison=comparison)


def found(result):
    return [(issue.name, issue.feature, issue.value) for issue in result.issues]


def totals(result):
    return [(a.name, a.issues_found, a.total_issues_tested, a.features, a.segments) for a in result.aggregate_issues]


def test_missing_and_unknown_categories_of_one_feature():
    snapshot = pair(pd.DataFrame({"c": ["a", "b", "c", "a"], "target": [0.5, 1.0, 1.5, 2.0]}),
                    pd.DataFrame({"c": ["e", "b", "c", "d", "e"], "target": [1.0, 2.0, 1.0, 2.0, 3.0]}))  # fmt: skip
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=snapshot)
    assert found(result) == [
        ("Missing Category", "c", "a"), ("Unknown Category", "c", "d"), ("Unknown Category", "c", "e"),
    ]  # fmt: skip
    assert totals(result) == [("Missing Category", 1, 3, {"c"}, {"all"}), ("Unknown Category", 2, 4, {"c"}, {"all"})]
    assert {(a.threshold, type(a.threshold[0])) for a in result.aggregate_issues} == {((0, 0), int)}
    for issue in result.issues:
        assert (issue.segment, issue.threshold, issue.metric, issue.measure, issue.record) == (
            "all", (0.0, 1.0), None, None, None
        )
    (segment,) = result.segments
    assert (segment.name, segment.business_rule, segment.tags, segment.mask, segment.is_global) == (
        "all", "all", {"missing value", "unknown value"}, [], True
    )
    # the base dataset's rows of all its parts (training and validation here), not the mask's
    assert (segment.number_of_samples, segment.volume, segment.total_number_of_samples) == (8, 8, 0)
    assert result.metrics == {}


@pytest.mark.parametrize(
    "base, comparison, kwargs, issues, tested",
    [
        # identical categories: no issue, the feature still counts on both sides
        ({"c": ["a", "b"]}, {"c": ["b", "a"]}, {}, [], (2, 2)),
        # categorical on one side only: not compared
        ({"c": ["a", "b"]}, {"c": ["x", "y"]}, {"comparison_cat_col": []}, [], (0, 0)),
        # a class label absent from the comparison dataset
        ({"c": ["a", "a"], "target": [0, 1]}, {"c": ["a", "a"], "target": [0, 0]}, {"cat_col": ["c", "target"]},
         [("Missing Category", "target", 1)], (3, 2)),
        # gaps are no category on either side
        ({"c": ["a", None]}, {"c": [None, "a"]}, {}, [], (1, 1)),
        ({"c": ["a", np.nan]}, {"c": ["a", "b"]}, {}, [("Unknown Category", "c", "b")], (1, 2)),
        # numbers compare by value
        ({"c": [1, 2]}, {"c": [2.0, 3.0]}, {}, [("Missing Category", "c", 1), ("Unknown Category", "c", 3.0)], (2, 2)),
    ],
    ids=["identical", "categorical on one side", "class label", "gaps", "gap beside a category", "numbers"],
)
def test_category_cases(base, comparison, kwargs, issues, tested):
    base = pd.DataFrame(base).assign(target=base.get("target", [0.5, 1.5]))
    comparison = pd.DataFrame(comparison).assign(target=comparison.get("target", [0.5, 1.5]))
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=pair(base, comparison, **kwargs))
    assert found(result) == issues
    assert tuple(a.total_issues_tested for a in result.aggregate_issues) == tested


def test_features_limit_the_comparison():
    frame = pd.DataFrame({"c": ["a", "b"], "d": ["u", "v"], "target": [0.0, 1.0]})
    snapshot = pair(frame, frame.assign(c=["a", "z"], d=["u", "w"]), cat_col=["c", "d"])
    category_map, count_map = find_missing_and_unknown_categoies(snapshot, ["d", "not a feature"])
    assert (category_map, count_map) == ({"d": ({"v"}, {"w"})}, {"d": (2, 2)})
    assert find_missing_and_unknown_categoies(snapshot)[0] == {"c": ({"b"}, {"z"}), "d": ({"v"}, {"w"})}
    none_compared = MissingUnknownFeatureCategoryScan.execute(snapshot=snapshot, features=["x"])
    assert none_compared.issues == [] and totals(none_compared) == [
        ("Missing Category", 0, 0, set(), set()), ("Unknown Category", 0, 0, set(), set())
    ]


def test_categories_come_from_every_part_of_each_dataset():
    base = small_dataset(pd.DataFrame({"c": ["a", "b"], "target": [0.0, 1.0]}), cat_col=["c"])
    # "b" shows in the comparison's testing part only
    comparison = SimpleDatasetBuilder.datasets(
        training_features=pd.DataFrame({"c": ["a", "a"], "target": [0.0, 1.0]}),
        validation_features=pd.DataFrame({"c": ["a", "a"], "target": [0.0, 1.0]}),
        testing_features=pd.DataFrame({"c": ["b", "a"], "target": [0.0, 1.0]}),
        label="target", cat_col=["c"], register_creation=False,
    )  # fmt: skip
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=stored_snapshot(base, comparison=comparison))
    assert result.issues == [] and [a.total_issues_tested for a in result.aggregate_issues] == [2, 2]


class _Listed:
    """A dataset that lists its categorical target among its categorical features as well."""

    categorical_features = ("y", "c")
    target_categorical = True
    target_name = "y"
    number_of_samples = 4

    def __init__(self, categories):
        self.categories = categories

    def get_feature_categories(self, name):
        return self.categories[name]


def test_a_name_listed_twice_is_compared_once():
    snapshot = stored_snapshot(_Listed({"y": (0, 1), "c": ("a",)}),
                               comparison=_Listed({"y": (1, 2), "c": ("a",)}))  # fmt: skip
    assert find_missing_and_unknown_categoies(snapshot) == (
        {"y": ({0}, {2}), "c": (set(), set())}, {"y": (2, 2), "c": (1, 1)}
    )
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=snapshot)
    assert found(result) == [("Missing Category", "y", 0), ("Unknown Category", "y", 2)]
    assert [a.total_issues_tested for a in result.aggregate_issues] == [3, 3]


def test_members_refusals_and_log_lines(caplog):
    kind = MissingUnknownFeatureCategoryScan
    assert (kind.SCAN_NAME, kind.get_scan_name(), kind.log.name) == ("missing_or_unknown_feature_category",) * 3
    assert kind.get_scan_type() is SnapshotScanType.MISSING_DATA and kind.get_scan_type().value == "MISSING DATA"
    assert kind.get_description().startswith("Scan for missing data issues. This scans the base dataset")
    assert kind.get_description().endswith("above the specified threshold. ")
    parameters = kind.get_scan_parameters()
    parameters["features"] = ["c"]
    assert kind.get_scan_parameters() == {"features": None}

    frame = pd.DataFrame({"c": ["a", "b"], "target": [0.0, 1.0]})
    with pytest.raises(ValueError, match="comparison dataset"):
        kind.execute(snapshot=stored_snapshot(small_dataset(frame, cat_col=["c"])))
    with caplog.at_level(logging.INFO, logger=kind.SCAN_NAME):
        result = kind.execute(snapshot=pair(frame, frame.assign(c=["a", "z"])), issue_storage_limit=0, colour=1)
    assert len(result.issues) == 2  # every issue is kept; the extra keywords change nothing
    assert [r.getMessage() for r in caplog.records if r.name == kind.SCAN_NAME] == [
        "Searching for missing/unknown categories s.",
        "Missing/Unknown Category Map = {'c': ({'b'}, {'z'})}",
        "Found 1 issues where features had missing categories.",
        "Found 1 issues where features had unknown categories.",
    ]


# The snapshot's road: configuration, arguments, storage; the credit samples with a planted category of each kind.


@pytest.fixture
def planted_snapshot(project):
    drifted = load_sample("credit_drifted")
    drifted = drifted[drifted["housing"] != "free"].copy()
    drifted.loc[drifted.index[:5], "purpose"] = "crypto"

    def dataset(frame, name):
        return BiasDatasetBuilder.dataset(frame, label="target", prediction="prediction", cat_col=CREDIT_CATEGORICAL,
                                          bias_params=CREDIT_BIAS, name=name, register_creation=False)  # fmt: skip

    return project.snapshots.create(name="planted", dataset=dataset(load_sample("credit"), "credit"),
                                    comparison_dataset=dataset(drifted, "drifted"), model=None)  # fmt: skip


def test_the_planted_categories_are_found_and_the_scan_is_stored(session, planted_snapshot):
    segments, issues, aggregates = planted_snapshot.unknown_missing_categories_scan()
    assert segments["name"].tolist() == ["all"] and segments["number_of_samples"].tolist() == [2000]
    assert list(zip(issues["name"], issues["feature"], issues["value"])) == [
        ("Missing Category", "housing", "free"), ("Unknown Category", "purpose", "crypto"),
    ]  # fmt: skip
    # employment 4, housing 3 / 2, credit history 3, purpose 5 / 6, target 2
    assert list(zip(aggregates["name"], aggregates["issues_found"], aggregates["total_issues_tested"])) == [
        ("Missing Category", 1, 17), ("Unknown Category", 1, 17),
    ]  # fmt: skip
    (scan,) = planted_snapshot.get_all_scans()
    assert (scan.type, scan.status) == ("MISSING DATA", ScanStatus.COMPLETED)
    assert [(i.issue, i.feature, i.value) for i in scan.issues] == [
        ("Missing Category", "housing", "free"), ("Unknown Category", "purpose", "crypto"),
    ]  # fmt: skip


def test_arguments_come_from_the_caller_then_the_method_section(session, planted_snapshot, tmp_path, monkeypatch):
    seen = scan_calls(monkeypatch, MissingUnknownFeatureCategoryScan)
    path = tmp_path / "config.json"
    path.write_text(json.dumps({
        "unknown_missing_categories_scan": {"features": ["purpose"]},
        "missing_or_unknown_feature_category": {"features": ["housing"]},
    }))  # fmt: skip
    with vemo_config(path):
        _, from_method_section, _ = planted_snapshot.unknown_missing_categories_scan()
        _, given, _ = planted_snapshot.unknown_missing_categories_scan(["housing", "employment"])
        # called directly, the scan class reads its own section
        direct = MissingUnknownFeatureCategoryScan.execute(snapshot=planted_snapshot)
        with pytest.raises(TypeError, match="colour"):
            planted_snapshot.unknown_missing_categories_scan(colour="blue")
    assert seen == [{"features": ["purpose"]}, {"features": ["housing", "employment"]}]
    assert from_method_section["feature"].tolist() == ["purpose"] and given["feature"].tolist() == ["housing"]
    assert found(direct) == [("Missing Category", "housing", "free")]
    planted_snapshot.unknown_missing_categories_scan()
    assert seen[-1] == {"features": None}
