"""Column checks of a comparison frame against a base frame."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.pipelines.data_issues_pipeline import utils

BASE = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"], "c": [1.0, 2.0, 3.0]})


@pytest.mark.parametrize(
    "check, comparison, feature, expected",
    [
        (utils.missing_features, BASE[["c", "a"]].assign(d=1), None, ["b"]),
        (utils.unknown_features, BASE.assign(e=1, d=1), None, ["d", "e"]),
        (utils.categorical_feature_missing, BASE.assign(b=["y", "w", "y"]), "b", ["x", "z"]),
        (utils.categorical_feature_unrecognized, BASE.assign(b=["y", "w", "v"]), "b", ["v", "w"]),
        # 1 and 1.0 are one value; the text "1" is another
        (utils.categorical_feature_unrecognized, BASE.assign(a=[1.0, "1", 3]), "a", ["1"]),
        (utils.continuous_feature_below_base_min, BASE.assign(a=[0, 5, 5]), "a", 0),
        (utils.continuous_feature_below_base_min, BASE.assign(a=[1, 5, 5]), "a", None),
        (utils.continuous_feature_above_base_max, BASE.assign(c=[0.0, 9.5, np.nan]), "c", 9.5),
        (utils.continuous_feature_above_base_max, BASE.assign(c=[np.nan] * 3), "c", None),
        (utils.identical_values, BASE.copy(), "a", True),
        (utils.identical_values, BASE.assign(a=[1, 2, 4]), "a", False),
        (utils.identical_values, BASE.iloc[:2], "a", False),
        (utils.identical_values, BASE.drop(columns="a"), "a", False),
        (utils.identical_values, BASE.assign(c=[1.0, np.nan, 3.0]), "c", False),
    ],
)
def test_each_check_answers_from_the_comparison_side(check, comparison, feature, expected):
    args = (BASE, comparison) if feature is None else (BASE, comparison, feature)
    assert check(*args) == expected


def test_identical_values_compares_by_position_when_row_labels_differ():
    # the same values under other row labels once raised pandas' "identically-labeled" error
    relabelled = BASE.set_axis([10, 11, 12])
    assert utils.identical_values(BASE, relabelled, "b") is True
    assert utils.identical_values(BASE, relabelled.assign(b=["x", "y", "q"]), "b") is False


@pytest.mark.parametrize("missing", [None, np.nan])
def test_text_columns_with_missing_values_sort_the_missing_value_last(missing):
    base = pd.DataFrame({"t": ["b", "a", missing]})
    comparison = pd.DataFrame({"t": ["a", "c", "d"]})
    assert utils.categorical_feature_unrecognized(base, comparison, "t") == ["c", "d"]
    found = utils.categorical_feature_missing(base, comparison, "t")
    assert found[0] == "b" and pd.isnull(found[1]) and len(found) == 2
    # a missing value is never identical, not even to itself
    assert utils.identical_values(base, base.copy(), "t") is False
