"""Data-issue records of a comparison dataset or frame measured against a base one."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.pipelines.data_issues_pipeline.core import get_abstractdataset_issues, get_data_issues


def dataset(frame, cat, cont):
    return SimpleDatasetBuilder.dataset(
        frame, label="label", cat_col=cat, cont_col=cont, name="d", register_creation=False
    )


@pytest.fixture(scope="module")
def worked_example():
    base = pd.DataFrame(
        {
            "age": [18.0, 90.0, 40.0, 50.0],
            "city": ["Oslo", "Rome", "Rome", "Oslo"],
            "zip": ["1", "2", "3", "4"],
            "label": [0, 1, 0, 1],
        }
    )
    comparison = pd.DataFrame(
        {
            "city": ["Paris", "Rome", "Rome", "Paris"],
            "age": [16.0, 85.0, 40.0, 50.0],
            "income": [1.0, 2.0, 3.0, 4.0],
            "label": [0, 1, 0, 1],
        }
    )
    return (
        dataset(base, ["city", "zip"], ["age"]),
        dataset(comparison, ["city"], ["age", "income"]),
    )


def rows(records):
    return [(r.name, r.feature, r.value, r.segment) for r in records]


def test_worked_example_in_order(worked_example):
    base, comparison = worked_example
    assert rows(get_abstractdataset_issues(base, comparison)) == [
        ("Missing feature", None, "zip", "all"),
        ("Unrecognized feature", None, "income", "all"),
        ("Min value below base", "age", 16.0, "all"),
        ("Missing Value", "city", "Oslo", "all"),
        ("Unrecognized Value", "city", "Paris", "all"),
        ("Identical values", "label", "", "all"),
    ]


@pytest.mark.parametrize(
    "options, expected_names",
    [
        ({"search_for_missing_features": False, "search_for_unknown_features": False},
         ["Min value below base", "Missing Value", "Unrecognized Value", "Identical values"]),
        ({"range_feature_filter": [], "identical_feature_filter": []},
         ["Missing feature", "Unrecognized feature", "Missing Value", "Unrecognized Value"]),
        ({"missing_category_feature_filter": ["zip"], "unknown_category_feature_filter": []},
         ["Missing feature", "Unrecognized feature", "Min value below base", "Identical values"]),
    ],
)
def test_each_option_narrows_only_its_own_check(worked_example, options, expected_names):
    base, comparison = worked_example
    assert [r.name for r in get_abstractdataset_issues(base, comparison, **options)] == expected_names


def test_text_categories_with_missing_values_are_compared():
    frame = pd.DataFrame({"t": ["a", None, "b", "a"], "x": [1.0, 2.0, 3.0, 4.0], "label": [0, 1, 0, 1]})
    other = frame.assign(t=["a", "c", "c", "a"])
    found = rows(get_abstractdataset_issues(dataset(frame, ["t"], ["x"]), dataset(other, ["t"], ["x"])))
    # a missing category sorts last instead of failing the sort against text
    assert [(name, feature) for name, feature, _, _ in found[:3]] == [("Missing Value", "t")] * 2 + [
        ("Unrecognized Value", "t")
    ]
    assert found[0][2] == "b" and pd.isnull(found[1][2]) and found[2][2] == "c"


def test_frames_guess_roles_from_the_base_and_compare_by_position():
    base = pd.DataFrame({"n": np.arange(2000.0), "k": ["u", "v"] * 1000})
    comparison = pd.DataFrame({"n": np.arange(-1.0, 1999.0), "k": ["u", "w"] * 1000}).set_axis(
        np.arange(2000) + 7
    )
    assert rows(get_data_issues(base, comparison)) == [
        ("Min value below base", "n", -1.0, "all"),
        ("Missing Value", "k", "v", "all"),
        ("Unrecognized Value", "k", "w", "all"),
    ]
    same_values = comparison.assign(n=base["n"].to_numpy())
    assert rows(get_data_issues(base, same_values, identical_feature_filter=["n"]))[0] == ("Identical values", "n", "", "all")
