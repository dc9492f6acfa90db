import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.rca.data_diff.data_differential import DataDifferential as DD

from .conftest import correlated

NAN = np.nan


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3, 10], (4.0, 50 / 3, 1.763633, 6.228)),
    ([1, 3], (2.0, 2.0, 0.0, 1.0)),
    ([1, 2, 3], (2.0, 1.0, 0.0, 1.5)),
    ([1, 2, 3, 4], (2.5, 5 / 3, 0.0, 1.8)),
    ([7, None, None], (7, NAN, NAN, NAN)),
    ([None, None], (NAN, NAN, NAN, NAN)),
    ([5, 5, 5], (5.0, 0.0, NAN, NAN)),
])
def test_moments_worked_numbers(values, expected):
    table = DD.calc_moments(pd.DataFrame({"x": pd.Series(values, dtype=float)}))
    assert table.index.name == "feature" and list(table.columns) == ["mean", "var", "skew", "kurt"]
    np.testing.assert_allclose(table.loc["x"].to_numpy(dtype=float), expected, rtol=1e-3, atol=1e-12)


def test_moments_select_numeric_columns_and_exclude_only_a_numeric_label():
    df = pd.DataFrame({"a": [1.0, 2.0, None], "b": [True, False, True], "s": ["x", "y", "z"],
                       "t": [1, 2, 4]})
    for exclude in (None, "", "s", "missing"):
        assert list(DD.calc_moments(df, exclude).index) == ["a", "t"]
    assert list(DD.calc_moments(df, "t").index) == ["a"]
    assert DD.calc_moments(df[["a"]].iloc[:0]).shape == (0, 0)
    assert DD.calc_moments(df[["s"]]).shape == (0, 4)


@pytest.mark.parametrize("child_cols, parent_cols, features", [
    (["b", "a"], ["b", "a"], ["b", "a"]),
    (["b", "a"], ["b", "a", "c"], ["a", "b", "c"]),
    ([], ["b", "a"], ["b", "a"]),
    ([], [], []),
])
def test_diff_moments_follows_the_label_union(child_cols, parent_cols, features):
    rng = np.random.default_rng(0)
    child = pd.DataFrame({c: rng.normal(size=6) for c in child_cols})
    parent = pd.DataFrame({c: rng.normal(size=6) for c in parent_cols})
    diff = DD.diff_moments(child, parent)
    assert diff.index.names == ["feature", "moment"] and list(diff.columns) == ["diff"]
    assert list(diff.index.get_level_values(0)[::4]) == features
    assert len(diff) == 4 * len(features)
    for feature in features:
        block = diff.loc[feature, "diff"]
        if feature in child_cols and feature in parent_cols:
            expected = (DD.calc_moments(child).loc[feature] - DD.calc_moments(parent).loc[feature]).to_numpy()
            np.testing.assert_allclose(block.to_numpy(), expected)
        else:
            assert block.isna().all()


def test_correlation_structure_of_reordered_and_dropped_columns():
    rng = np.random.default_rng(1)
    parent = pd.DataFrame(rng.normal(size=(30, 3)), columns=["b", "a", "c"])
    child = parent[["b", "a"]].copy()
    child["a"] = child["a"] + child["b"]
    diff = DD.diff_corr_matrix(child, parent)
    assert list(diff.index) == ["a", "b", "c"] == list(diff.columns)
    assert diff["c"].isna().all() and diff.loc["c"].isna().all()
    expected = child.corr().loc["a", "b"] - parent.corr().loc["a", "b"]
    assert diff.loc["a", "b"] == pytest.approx(expected)
    assert np.isnan(DD.diff_corr_avg_distance(child, parent))
    assert DD.diff_corr_det(child, parent) == pytest.approx(
        abs(np.linalg.det(child.corr().to_numpy()) - np.linalg.det(parent.corr().to_numpy())))
    same = DD.diff_corr_matrix(parent, parent)
    assert list(same.index) == ["b", "a", "c"] and (same.to_numpy() == 0).all()
    assert DD.diff_corr_avg_distance(parent, parent) == 0.0


@pytest.mark.parametrize("child, parent, det, avg", [
    (pd.DataFrame(), pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 1.0]}), NAN, 0.0),
    (pd.DataFrame({"a": [1.0, 2.0, 4.0]}), pd.DataFrame({"a": [1.0, 3.0, 2.0]}), 0.0, 0.0),
    (pd.DataFrame({"a": [1.0], "b": [2.0]}), pd.DataFrame({"a": [1.0], "b": [2.0]}), NAN, NAN),
    (pd.DataFrame({"a": [1.0, 2, 3], "k": [1.0, 1, 1]}), pd.DataFrame({"a": [1.0, 2, 4], "k": [2.0, 3, 1]}), NAN, NAN),
])
def test_correlation_degenerate_inputs(child, parent, det, avg):
    np.testing.assert_equal(DD.diff_corr_det(child, parent), det)
    np.testing.assert_equal(DD.diff_corr_avg_distance(child, parent), avg)


def test_mi_uses_numeric_columns_and_encodes_text_labels():
    rng = np.random.default_rng(2)
    n = 60
    x = rng.normal(size=n)
    frame = pd.DataFrame({
        "x": x,
        "gappy": np.where(np.arange(n) % 5 == 0, np.nan, x),
        "word": ["w"] * n,
        "holes": pd.array([None] + list(range(n - 1)), dtype="Int64"),
        "count": pd.array(range(n), dtype="Int64"),
        "sparse": np.where(np.arange(n) < 3, x, np.inf),
        "target": np.where(x > 0, "high", "low"),
    })
    mi = DD.calc_mi(frame)
    # a column with gaps is measured on its own complete rows; one with too few of them is left out
    assert mi.name == "MI" and list(mi.index) == ["x", "gappy", "holes", "count"]
    assert mi["x"] > 0.3 and mi["gappy"] > 0.3
    assert mi["gappy"] == pytest.approx(DD.calc_mi(frame[["gappy", "target"]].dropna())["gappy"], rel=1e-12)
    # a missing label drops its row, not the step
    frame.loc[3, "target"] = None
    assert list(DD.calc_mi(frame).index) == ["x", "gappy", "holes", "count"]


@pytest.mark.parametrize("target", ["numeric", "text"])
def test_dropping_rows_with_gaps_is_no_mi_change(target):
    rng = np.random.default_rng(5)
    n = 400
    x, z = rng.normal(size=n), rng.normal(size=n)
    label = x + z if target == "numeric" else np.where(x + z > 0, "yes", "no")
    parent = pd.DataFrame({"x": x, "z": z, "target": label})
    parent.loc[7, "x"] = np.nan
    child = parent.dropna()
    parent_mi, child_mi = DD.calc_mi(parent), DD.calc_mi(child)
    assert list(parent_mi.index) == list(child_mi.index) == ["x", "z"]
    assert parent_mi["x"] > 0.1
    # one row less shifts an estimate a little, never by the whole measure
    assert (DD.diff_mi(child, parent).abs() < 0.05).all(), DD.diff_mi(child, parent)


@pytest.mark.parametrize("frame", [
    pd.DataFrame(),
    pd.DataFrame({"x": [1.0, 2.0]}),
    pd.DataFrame({"target": [1.0, 2.0]}),
])
def test_mi_degenerate_frames_give_an_empty_named_series(frame):
    mi = DD.calc_mi(frame)
    assert mi.empty and mi.name == "MI"


def test_mi_difference_counts_a_missing_side_as_zero():
    rng = np.random.default_rng(3)
    x = rng.normal(size=80)
    parent = pd.DataFrame({"b": x, "a": rng.normal(size=80), "target": x * 2})
    child = pd.DataFrame({"b": x, "target": x * 2})
    diff = DD.diff_mi(child, parent)
    assert diff.name == "mi_diff" and diff.dtype == np.float64
    assert list(diff.index) == ["a", "b"]
    assert diff["a"] == pytest.approx(-DD.calc_mi(parent)["a"])
    assert diff["b"] == pytest.approx(0.0)
    assert list(DD.diff_mi(child.drop(columns="target"), parent).index) == ["b", "a"]
    assert DD.diff_mi(pd.DataFrame(), pd.DataFrame()).empty


def test_cv_worked_example():
    child = pd.DataFrame({"v": [1.0, 2, 3, 4], "target": [0, 1, 0, 1]})
    parent = pd.DataFrame({"v": [10.0, 11, 12, 13], "target": [1, 1, 0, 0]})
    table = DD.diff_cv(child, parent, exclude_col="target")
    assert list(table.columns) == ["feature", "cv_parent", "cv_child", "cv_diff", "z_stat", "p_value",
                                   "significant_10"]
    row = table.iloc[0]
    assert row["feature"] == "v"
    assert row["cv_child"] == pytest.approx(0.5163978, abs=1e-7)
    assert row["cv_parent"] == pytest.approx(0.1122604, abs=1e-7)
    assert row["cv_diff"] == pytest.approx(0.4041374, abs=1e-7)
    assert row["z_stat"] == pytest.approx(2.6432071, abs=1e-7)
    assert row["p_value"] == pytest.approx(0.0082125, abs=1e-7)
    assert table["significant_10"].tolist() == [1] and isinstance(table["significant_10"].iloc[0], (int, np.integer))


@pytest.mark.parametrize("child, parent, expected", [
    ({"v": [0.0, 0, 0]}, {"v": [1.0, 2, 3]}, {"cv_child": 0.0 * NAN, "significant_10": 0}),
    ({"v": [-1.0, -2, -3]}, {"v": [1.0, 2, 3]}, {"cv_child": -0.5, "z_stat": NAN, "significant_10": 0}),
    ({"v": [4.0, 4, 4]}, {"v": [1.0, 2, 3]}, {"cv_child": 0.0, "p_value": NAN, "significant_10": 0}),
    ({"v": [1.0, 2, 3]}, {"v": [1.0, 2, 3]}, {"cv_diff": 0.0, "z_stat": 0.0, "p_value": 1.0, "significant_10": 0}),
])
def test_cv_rows_that_cannot_be_tested(child, parent, expected):
    row = DD.diff_cv(pd.DataFrame(child), pd.DataFrame(parent)).iloc[0]
    for column, value in expected.items():
        np.testing.assert_equal(row[column], value)


@pytest.mark.parametrize("child, parent, exclude", [
    (pd.DataFrame({"v": [1.0, 2]}), pd.DataFrame(), None),
    (pd.DataFrame({"v": [1.0, 2]}), pd.DataFrame({"v": [1.0, 2]}), "v"),
    (pd.DataFrame({"v": [1.0, None]}), pd.DataFrame({"v": [1.0, 2]}), None),
    (pd.DataFrame({"v": [True, False]}), pd.DataFrame({"v": [True, True]}), None),
])
def test_cv_without_candidates_is_an_empty_frame(child, parent, exclude):
    assert DD.diff_cv(child, parent, exclude).shape == (0, 0)


def test_cv_orders_candidates_and_follows_alpha():
    rng = np.random.default_rng(4)
    child = pd.DataFrame({c: rng.uniform(1, 2, size=20) for c in "bac"})
    parent = child * 1.0
    assert DD.diff_cv(child, parent)["feature"].tolist() == ["a", "b", "c"]


def test_fisher_worked_example():
    child = correlated(13, 0.6, seed=5)
    parent = correlated(23, 0.2, seed=6)
    table = DD.diff_target_corr_fisher(child, parent)
    assert table.index.name == "feature"
    assert list(table.columns) == ["child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent"]
    row = table.loc["f"]
    assert row["child_corr"] == pytest.approx(0.6, abs=1e-12)
    assert row["z_diff"] == pytest.approx(0.490415, abs=1e-6)
    assert row["z_stat"] == pytest.approx(1.266245, abs=1e-6)
    assert row["p_value"] == pytest.approx(0.205425, abs=1e-6)
    assert (table["n_child"].iloc[0], table["n_parent"].iloc[0]) == (13, 23)
    flipped = DD.diff_target_corr_fisher(parent, child).loc["f"]
    assert flipped["z_stat"] == pytest.approx(-row["z_stat"]) and flipped["p_value"] == pytest.approx(row["p_value"])


def test_fisher_feature_selection_and_sample_sizes():
    rng = np.random.default_rng(7)
    n = 10
    base = pd.DataFrame({"c": rng.normal(size=n), "a": rng.normal(size=n), "b": rng.normal(size=n),
                         "flag": rng.normal(size=n) > 0, "target": rng.normal(size=n)})
    child = base.copy()
    child.loc[0, "target"] = np.nan
    child.loc[1, "a"] = np.nan
    child["same"] = child["target"]
    child["k"] = 1.0
    parent = base.copy()
    parent["same"] = parent["target"]
    parent["k"] = rng.normal(size=n)
    table = DD.diff_target_corr_fisher(child, parent)
    assert list(table.index) == ["a", "b", "c", "k"]
    constant = table.loc["k"]
    assert constant[["child_corr", "z_diff", "z_stat", "p_value"]].isna().all()
    assert constant[["parent_corr", "n_child", "n_parent"]].notna().all()
    assert table.loc["a", "n_child"] == 8 and table.loc["b", "n_child"] == 9
    assert DD.diff_target_corr_fisher(child, parent.drop(columns="target")).shape == (0, 0)
    tiny = base.iloc[:3]
    assert DD.diff_target_corr_fisher(tiny, base).shape == (0, 0)
    four = DD.diff_target_corr_fisher(base.iloc[:4], base.iloc[4:8])
    np.testing.assert_allclose(four["z_stat"], four["z_diff"] / np.sqrt(2))
