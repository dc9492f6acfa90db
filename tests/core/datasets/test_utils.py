from collections import Counter

import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.core.utils as core_utils
from vemo_ostrel.core.datasets import utils
from vemo_ostrel.core.datasets.utils import (
    MAX_HISTOGRAM_BREAKPOINTS,
    Cache,
    calculate_conditional_probs,
    calculate_conditionals_from_counter,
    calculate_histogram_bin_breakpoints,
    detect_mixed_types,
    ensure_mutual_exclusion,
    sample_bin_breakpoints,
)


class FakeDataset:
    """The slice of the dataset contract the utilities read, over one frame."""

    data_backend = "pandas"

    def __init__(self, features: pd.DataFrame, target, categorical=(), target_categorical=True):
        self._x = features.reset_index(drop=True)
        self._y = pd.Series(target).reset_index(drop=True)
        self._categorical = tuple(categorical)
        self._target_categorical = target_categorical

    @property
    def number_of_samples(self):
        return len(self._x)

    @property
    def target(self):
        return self._y

    @property
    def feature_names(self):
        return tuple(self._x.columns)

    @property
    def categorical_features(self):
        return self._categorical

    def is_target_categorical(self):
        return self._target_categorical

    def feature(self, name, mask=""):
        return self._x[name]

    def get_segment_data(self, name, dataset_segment=None, mask=""):
        return self._x[name]

    def feature_min(self, name, dataset_segment=None, mask=""):
        return self._x[name].min()

    def feature_max(self, name, dataset_segment=None, mask=""):
        return self._x[name].max()

    def feature_combined_std(self, other_dataset, name, dataset_segment=None, mask=""):
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        pooled = pd.concat([self._x[name], other_dataset.get_segment_data(name=name, dataset_segment=None, mask="")])
        return float(pooled.std(ddof=0))


class StatsDataset:
    """A dataset that answers fixed statistics, for exact breakpoint checks."""

    def __init__(self, n, lo, hi, std=0.0):
        self.number_of_samples = n
        self._lo, self._hi, self._std = lo, hi, std

    def feature_min(self, name, dataset_segment=None, mask=""):
        return self._lo

    def feature_max(self, name, dataset_segment=None, mask=""):
        return self._hi

    def feature_combined_std(self, other_dataset, name, dataset_segment=None, mask=""):
        return self._std


# ----------------------------------------------------------------------------- Cache


def test_cache_evicts_least_recently_used_and_reads_refresh():
    cache = Cache(2)
    cache["a"], cache["b"] = 1, 2
    assert cache["a"] == 1
    cache["c"] = 3
    assert list(cache) == ["a", "c"]

    cache = Cache(2, [("a", 1), ("b", 2)])
    assert "a" in cache and "zz" not in cache
    cache["c"] = 3
    assert list(cache) == ["a", "c"]
    assert list(cache) == ["a", "c"]  # iterating changes no order


def test_cache_rewrite_of_present_key_never_evicts():
    cache = Cache(2, [("a", 1), ("b", 2)])
    cache["a"] = 10
    assert list(cache) == ["b", "a"] and cache.d["a"] == 10


def test_cache_construction_keeps_last_maxlen_writes():
    cache = Cache(items=[(i, str(i)) for i in range(40)])
    assert cache.maxlen == 32 and list(cache) == list(range(8, 40))
    assert len(Cache()) == 0 and len(Cache(items=[])) == 0


def test_cache_delete_pop_and_popitem():
    cache = Cache(2, [("a", 1), ("b", 2)])
    with pytest.raises(KeyError):
        del cache["missing"]
    with pytest.raises(KeyError):
        cache["missing"]
    assert "missing" not in cache.d
    assert cache.popitem() == ("a", 1) and list(cache) == ["b"]
    del cache["b"]
    cache["x"], cache["y"] = 1, 2
    assert list(cache) == ["x", "y"]


def test_cache_values_and_items_walk_without_error():
    cache = Cache(4, [("a", 1), ("b", 2), ("c", 3)])
    assert list(cache.values()) == [1, 2, 3]
    assert dict(cache.items()) == {"a": 1, "b": 2, "c": 3}
    assert len(cache) == 3


def test_cache_capacity_zero_refuses_writes():
    cache = Cache(0)
    with pytest.raises(KeyError):
        cache["a"] = 1
    assert len(cache) == 0


# ----------------------------------------------------------------------------- role lists and mixed types


@pytest.mark.parametrize(
    "new, others, expected",
    [
        (["a"], [["a", "b"], ["c", "a"]], [["b"], ["c"]]),
        (["a"], [["a", "x", "a"]], [["x", "a"]]),
        (["a", "a"], [["a", "x", "a"]], [["x"]]),
        (["q"], [["a", "b"]], [["a", "b"]]),
        ([], [["a"]], [["a"]]),
        (["a"], [], []),
    ],
)
def test_ensure_mutual_exclusion(new, others, expected):
    new_before = list(new)
    assert ensure_mutual_exclusion(new, others) is None
    assert others == expected and new == new_before


def test_detect_mixed_types_frame_and_series():
    frame = pd.DataFrame({"mixed": [1, "a", 2], "floats": [0.1, 0.2, 0.3], "text": ["x", "y", "z"]})
    assert detect_mixed_types(frame) == ["mixed"]
    numbered = pd.DataFrame({0: [1.0, 2.0], 1: [1, "b"], 2: ["u", "v"]})
    assert detect_mixed_types(numbered) == [1]
    assert detect_mixed_types(pd.Series([1, "a"], name=3)) == ["3"]
    assert detect_mixed_types(pd.Series([1, "a"])) == ["None"]
    assert detect_mixed_types(pd.Series([1, 2])) == []
    assert detect_mixed_types(frame[["floats", "text"]]) == []


def test_shared_functions_are_one_implementation():
    assert utils.guess_cont_cat_col is core_utils.guess_cont_cat_col
    assert utils.split_dataset is core_utils.split_dataset


# ----------------------------------------------------------------------------- histogram breakpoints


def _pair(n_total, lo, hi, std=0.0):
    return StatsDataset(n_total // 2, lo, hi, std), StatsDataset(n_total - n_total // 2, lo, hi, std)


def test_scott_breakpoints_follow_width_from_minimum():
    base, comparison = _pair(1000, 0.0, 10.0, std=1.0)
    result = calculate_histogram_bin_breakpoints(base_dataset=base, comparison_dataset=comparison, feature_name="f")
    width = (3.49 * 1.0) / 1000**0.3333333333333333
    k = 10.0 / width
    assert width == 0.3490000000000001 and k == 28.65329512893982
    assert result.dtype == np.float64 and len(result) == 30
    expected = np.arange(0, k + 1) / k * 10.0 + 0.0
    np.testing.assert_array_equal(result, expected)
    assert result[-1] == pytest.approx(29 * width)


def test_scott_zero_spread_gives_two_equal_boundaries():
    base, comparison = _pair(10, 4, 4, std=0.0)
    result = calculate_histogram_bin_breakpoints(base, comparison, "f")
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, [4.0, 4.0])


@pytest.mark.parametrize("n, bins", [(1000, 20), (8, 4), (1, 2), (2, 3), (1001, 21)])
def test_rice_bin_count(n, bins):
    base, comparison = StatsDataset(n, 0.0, 1.0), StatsDataset(0, 0.0, 1.0)
    result = calculate_histogram_bin_breakpoints(base, comparison, "f", method="rice")
    assert len(result) == bins + 1
    assert result[0] == 0.0 and result[-1] == pytest.approx(1.0)


@pytest.mark.parametrize("method, expected_len", [("rice", 21), ("Scott", 2), ("sturges", 2), (None, 2), ("RICE", 2)])
def test_only_rice_selects_rice(method, expected_len):
    base, comparison = _pair(1000, 5.0, 5.0, std=0.0)
    assert len(calculate_histogram_bin_breakpoints(base, comparison, "f", method)) == expected_len


def test_nan_extreme_on_base_side_is_kept_on_comparison_side_ignored():
    base, comparison = StatsDataset(5, np.nan, np.nan), StatsDataset(5, 0.0, 1.0)
    assert np.isnan(calculate_histogram_bin_breakpoints(base, comparison, "f")).all()
    base, comparison = StatsDataset(5, 0.0, 1.0), StatsDataset(5, np.nan, np.nan)
    np.testing.assert_array_equal(calculate_histogram_bin_breakpoints(base, comparison, "f"), [0.0, 1.0])


def test_scott_breakpoints_are_capped_for_outliers():
    # 0.5 s spread, range of 1e9: uncapped this would ask for billions of bins.
    base, comparison = _pair(1000, 0.0, 1e9, std=0.5)
    result = calculate_histogram_bin_breakpoints(base, comparison, "f")
    assert len(result) == MAX_HISTOGRAM_BREAKPOINTS
    assert result[0] == 0.0 and result[-1] == pytest.approx(1e9)
    assert np.all(np.diff(result) > 0)


def test_breakpoints_from_datasets_cover_both():
    base = FakeDataset(pd.DataFrame({"f": [1.0, 2.0, 3.0, 4.0]}), [0, 1, 0, 1])
    comparison = FakeDataset(pd.DataFrame({"f": [2.0, 9.0]}), [0, 1])
    result = calculate_histogram_bin_breakpoints(base_dataset=base, comparison_dataset=comparison, feature_name="f")
    assert result[0] == 1.0 and result[-1] >= 9.0


# ----------------------------------------------------------------------------- conditional probabilities


def _reference_conditionals(base, comparison, number_of_bins=10):
    """Plain per-sample reference of the conditional tables, with every bin
    key present on both sides."""

    def classes(values, all_values, categorical):
        if categorical:
            counter = Counter(values)
            for value in Counter(all_values):
                counter.setdefault(value, 0)
            return counter, list(values)
        edges = np.quantile(all_values, np.arange(number_of_bins) / number_of_bins)
        bins = list(np.digitize(values, edges))
        counter = Counter(bins)
        for key in range(1, number_of_bins + 1):
            counter.setdefault(key, 0)
        return counter, bins

    def table(t_counter, f_counter, t_values, f_values):
        t_keys, f_keys = sorted(t_counter), sorted(f_counter)
        out = np.zeros((len(t_keys), len(f_keys)))
        for t, f in zip(t_values, f_values):
            out[t_keys.index(t), f_keys.index(f)] += 1
        out /= len(t_values)
        for j, key in enumerate(f_keys):
            share = f_counter[key] / len(f_values)
            for i in range(len(t_keys)):
                out[i, j] = out[i, j] / share if share > 0.0 else 0
        return out

    all_targets = np.concatenate((base.target, comparison.target))
    bt = classes(list(base.target), all_targets, base.is_target_categorical())
    ct = classes(list(comparison.target), all_targets, comparison.is_target_categorical())
    result = {}
    for name in base.feature_names:
        all_features = np.concatenate((base.feature(name), comparison.feature(name)))
        categorical = name in base.categorical_features
        bf = classes(list(base.feature(name)), all_features, categorical)
        cf = classes(list(comparison.feature(name)), all_features, categorical)
        result[name] = (table(bt[0], bf[0], bt[1], bf[1]), table(ct[0], cf[0], ct[1], cf[1]))
    return result


@pytest.mark.parametrize("target_categorical", [True, False])
def test_conditional_probs_match_per_sample_reference(target_categorical):
    rng = np.random.default_rng(7)

    def make(n, shift):
        frame = pd.DataFrame(
            {
                "num": rng.normal(shift, 1.0, n),
                "ints": rng.integers(0, 4, n),
                "cat": rng.choice(["x", "y", "z"], n),
            }
        )
        target = rng.choice(["a", "b", "c"], n) if target_categorical else rng.normal(0, 1, n)
        return FakeDataset(frame, target, categorical=("cat",), target_categorical=target_categorical)

    base, comparison = make(300, 0.0), make(200, 0.8)
    result = calculate_conditional_probs(base, comparison)
    expected = _reference_conditionals(base, comparison)
    assert list(result) == ["num", "ints", "cat"]
    for name, (base_table, comparison_table) in result.items():
        np.testing.assert_array_equal(base_table, expected[name][0])
        np.testing.assert_array_equal(comparison_table, expected[name][1])
        assert base_table.shape == comparison_table.shape


def test_quantile_bins_of_integers_one_to_hundred():
    base = FakeDataset(pd.DataFrame({"f": np.arange(1, 51)}), ["a"] * 50)
    comparison = FakeDataset(pd.DataFrame({"f": np.arange(51, 101)}), ["a"] * 50)
    base_table, comparison_table = calculate_conditional_probs(base, comparison)["f"]
    assert base_table.shape == comparison_table.shape == (1, 10)
    # 1 falls into bin 1, 100 into bin 10; the lower half of values fill bins 1..5 of the base.
    np.testing.assert_array_equal(base_table[0], [1.0] * 5 + [0.0] * 5)
    np.testing.assert_array_equal(comparison_table[0], [0.0] * 5 + [1.0] * 5)


def test_categorical_classes_are_shared_between_both_tables():
    base = FakeDataset(pd.DataFrame({"f": ["u", "u", "u", "u", "w"]}), ["a", "a", "a", "b", "b"], categorical=["f"])
    comparison = FakeDataset(pd.DataFrame({"f": ["u", "z", "z"]}), ["a", "b", "c"], categorical=["f"])
    base_table, comparison_table = calculate_conditional_probs(base, comparison)["f"]
    # rows a, b, c; columns u, w, z
    np.testing.assert_allclose(base_table, [[0.75, 0.0, 0.0], [0.25, 1.0, 0.0], [0.0, 0.0, 0.0]], atol=1e-15)
    np.testing.assert_allclose(comparison_table, [[1.0, 0.0, 0.0], [0.0, 0.0, 0.5], [0.0, 0.0, 0.5]], atol=1e-15)


def test_binned_target_with_empty_bin_keeps_both_tables_same_shape():
    # The comparison target sits at the top only; its lower bins are empty.
    base = FakeDataset(pd.DataFrame({"f": ["p"] * 10}), np.arange(10.0), categorical=["f"], target_categorical=False)
    comparison = FakeDataset(pd.DataFrame({"f": ["p"] * 5}), [100.0] * 5, categorical=["f"], target_categorical=False)
    base_table, comparison_table = calculate_conditional_probs(base, comparison, number_of_bins=4)["f"]
    assert base_table.shape == comparison_table.shape == (4, 1)
    np.testing.assert_array_equal(comparison_table[:, 0], [0.0, 0.0, 0.0, 1.0])
    assert base_table[:, 0].sum() == pytest.approx(1.0)


def test_targets_judged_differently_give_different_row_keys():
    base = FakeDataset(pd.DataFrame({"f": ["p", "q"]}), [0, 1], categorical=["f"], target_categorical=True)
    comparison = FakeDataset(pd.DataFrame({"f": ["p", "q"]}), [0, 1], categorical=["f"], target_categorical=False)
    base_table, comparison_table = calculate_conditional_probs(base, comparison, number_of_bins=3)["f"]
    assert base_table.shape == (2, 2) and comparison_table.shape == (3, 2)


def test_single_bin_and_skewed_edges():
    values = np.r_[np.zeros(85), np.arange(1, 16)]
    base = FakeDataset(pd.DataFrame({"f": values}), ["a"] * 100)
    comparison = FakeDataset(pd.DataFrame({"f": values[:0]}), [])
    base_table, _ = calculate_conditional_probs(base, comparison)["f"]
    # Bins 1 to 8 never occur: values up to 5 land in bin 9, the rest in bin 10.
    np.testing.assert_array_equal(base_table[0], [0.0] * 8 + [1.0, 1.0])

    one_bin, _ = calculate_conditional_probs(base, comparison, number_of_bins=1)["f"]
    np.testing.assert_array_equal(one_bin, [[1.0]])


def test_missing_values_are_left_out_of_the_tables():
    base = FakeDataset(
        pd.DataFrame({"num": [1.0, np.nan, 3.0, 4.0], "cat": ["x", "y", None, "x"]}),
        ["a", "b", "a", None],
        categorical=["cat"],
    )
    comparison = FakeDataset(pd.DataFrame({"num": [2.0, 5.0], "cat": ["x", "y"]}), ["b", "a"], categorical=["cat"])
    result = calculate_conditional_probs(base, comparison, number_of_bins=2)
    base_cat, comparison_cat = result["cat"]
    # Row 3 has no category and row 4 no target: only (a, x) and (b, y) count.
    np.testing.assert_array_equal(base_cat, [[1.0, 0.0], [0.0, 1.0]])
    np.testing.assert_array_equal(comparison_cat, [[0.0, 1.0], [1.0, 0.0]])
    base_num, _ = result["num"]
    assert not np.isnan(base_num).any()
    np.testing.assert_array_equal(base_num.sum(axis=0), [1.0, 1.0])


def test_mixed_category_types_order_numbers_first_then_texts():
    base = FakeDataset(pd.DataFrame({"f": ["b", 2, "a", 1.5]}), ["x", "y", "x", "y"], categorical=["f"])
    comparison = FakeDataset(pd.DataFrame({"f": [2, "b"]}), ["x", "x"], categorical=["f"])
    base_table, comparison_table = calculate_conditional_probs(base, comparison)["f"]
    # columns 1.5, 2, "a", "b"; rows x, y
    np.testing.assert_array_equal(base_table, [[0.0, 0.0, 1.0, 1.0], [1.0, 1.0, 0.0, 0.0]])
    np.testing.assert_array_equal(comparison_table, [[0.0, 1.0, 0.0, 1.0], [0.0, 0.0, 0.0, 0.0]])


def test_conditionals_from_counter():
    table = calculate_conditionals_from_counter(
        Counter({"b": 1, "a": 3}), Counter({2: 4, 1: 0}), ["a", "a", "b", "a"], [2, 2, 2, 2]
    )
    np.testing.assert_array_equal(table, [[0.0, 0.75], [0.0, 0.25]])
    with pytest.raises(ValueError):
        calculate_conditionals_from_counter(Counter({"a": 1}), Counter({1: 1}), ["a"], [7])


@pytest.mark.parametrize("method", ["scott", "rice"])
@pytest.mark.parametrize("base, comparison, expected", [
    # a spread beyond the largest float leaves one bin over the range, not NaN
    (np.r_[np.zeros(999), 1e300], np.zeros(10), {"scott": [0.0, 1e300]}),
    # booleans are binned as 0 and 1
    (np.array([True, False, True]), np.array([False, False]), {}),
    # no value at all: NaN breakpoints, which the measures never reach
    (np.array([np.nan, np.nan]), np.array([np.nan]), {"scott": [np.nan, np.nan]}),
])
def test_breakpoints_of_unusual_columns(method, base, comparison, expected):
    got = sample_bin_breakpoints(pd.Series(base), pd.Series(comparison), method=method)
    if method in expected:
        np.testing.assert_array_equal(got, expected[method])
    elif len(base) and not np.isnan(np.asarray(base, dtype=float)).all():
        assert np.isfinite(got).all() and got[0] == np.min(np.r_[base, comparison]) and len(got) >= 2


def test_breakpoints_of_dates_are_their_nanoseconds():
    dates = pd.Series(pd.date_range("2024-01-01", periods=30, freq="D"))
    numbers = pd.Series(dates.to_numpy().view(np.int64).astype(float))
    np.testing.assert_array_equal(sample_bin_breakpoints(dates, dates[:5]),
                                  sample_bin_breakpoints(numbers, numbers[:5]))
