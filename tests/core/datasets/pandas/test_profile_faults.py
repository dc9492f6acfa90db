"""Data profiles and categories on awkward columns: a target or prediction
without a name, text with missing values."""

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.dataprofile import FeatureType
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset


def _by_lists(dataset_class):
    class ByLists(dataset_class):
        # Replacing get_feature_profile sends every group's values to it as a list.
        def get_feature_profile(self, afeature, feature_vals, atype, condition=None):
            return super().get_feature_profile(afeature, feature_vals, atype, condition)

    return ByLists


# ---------------------------------------------------------------- a target or prediction without a name

DATES = pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"])


def _unnamed(kind, mixin_dataset_class, target_categorical, with_prediction):
    frame = pd.DataFrame({"a": [1.0, 2.0, np.nan, 4.0], "d": DATES})
    target = pd.Series([0, 1, 0, 2])  # no name
    prediction = dict(prediction_train=pd.Series([1, 1, 0, 0]), prediction_name="pred") if with_prediction else {}
    if kind == "bias":
        return BiasPandasDataset(
            x_train=frame, y_train=target, protected_train=pd.Series(["m", "f", "f", "m"]),
            col={"features_col": ["a", "d"], "cat_col": [], "cont_col": ["a"]}, date_features=["d"],
            target_categorical=target_categorical, **prediction,
        )
    dataset_class = _by_lists(mixin_dataset_class) if kind == "lists" else mixin_dataset_class
    return dataset_class(
        x_train=frame, y_train=target, feature_names=["a", "d"], continuous_features=["a"], date_features=["d"],
        target_categorical=target_categorical, **prediction,
    )


@pytest.mark.parametrize("kind", ["grouped", "lists", "bias"])
@pytest.mark.parametrize("target_categorical", [True, False])
@pytest.mark.parametrize("with_prediction", [False, True])
def test_profile_and_histogram_of_an_unnamed_target(
    mixin_dataset_class, kind, target_categorical, with_prediction
):
    dataset = _unnamed(kind, mixin_dataset_class, target_categorical, with_prediction)
    profiles = {p.feature: p for p in dataset.generate_data_profile().feature_profiles}
    expected = ["a", "d", "target"] + (["pred"] if with_prediction else []) + (["protected"] if kind == "bias" else [])
    assert list(profiles) == expected
    target = profiles["target"]
    if target_categorical:
        assert (target.type, target.distinct_values) == (FeatureType.Categorical, 3)
        assert np.isnan(target.minimum)
    else:
        assert (target.type, target.minimum, target.maximum) == (FeatureType.Continuous, 0, 2)
    assert profiles["d"].minimum == DATES[0].value
    if with_prediction:
        assert (profiles["pred"].type, profiles["pred"].distinct_values) == (FeatureType.Categorical, 2)

    # The whole frame and the histograms know the columns by the same names.
    assert list(dataset.to_dataframe().columns) == expected
    assert dataset.histogram("target") == [["0", "1", "2"], [2, 1, 1]]
    grouped = dataset.generate_data_profile(group_by="target").feature_profiles
    assert {p.condition for p in grouped if p.feature == "a"} == {'"target" = 0', '"target" = 1', '"target" = 2'}


# ---------------------------------------------------------------- categories with a missing value


@pytest.mark.parametrize(
    "values, categories",
    [
        (["b", None, "a", "b"], ("a", "b", None)),
        (["b", np.nan, "a"], ("a", "b", np.nan)),
        (["b", None, "a", np.nan], ("a", "b", None)),  # one missing category, the first one met
        ([2.0, np.nan, 1.0], (1.0, 2.0, np.nan)),
        (["a", 2.5, 1, None], (1, 2.5, "a", None)),  # no common order: numbers first
        (pd.to_datetime(["2020-01-02", None, "2020-01-01"]), (pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02"), pd.NaT)),
        (pd.array([2, None, 1], dtype="Int64"), (1, 2, pd.NA)),
        ([None, None], (None,)),
    ],
)
def test_categories_keep_one_missing_value_last(make_training_dataset, values, categories):
    dataset = make_training_dataset(pd.DataFrame({"v": values}), categorical_features=["v"], continuous_features=[])
    got = dataset.get_feature_categories("v")
    assert len(got) == len(categories)
    for mine, expected in zip(got, categories):
        assert (mine is expected) or (pd.isna(expected) and pd.isna(mine)) or mine == expected
    assert dataset.all_identical("v") is (len(categories) == 1)
