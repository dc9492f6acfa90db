"""Calculation-handler registries and the default two-sample histogram."""
import math
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel import _native
from vemo_ostrel.core import calculation_handlers as ch
from vemo_ostrel.core.calculation_handlers import default_histogram_handler, scale_range


@pytest.fixture(autouse=True)
def restore_registries():
    histogram = dict(ch.HISTOGRAM_CALCULATION_HANDLERS)
    generic = {name: dict(inner) for name, inner in ch.GENERIC_CALCULATION_HANDLERS.items()}
    yield
    ch.HISTOGRAM_CALCULATION_HANDLERS.clear()
    ch.HISTOGRAM_CALCULATION_HANDLERS.update(histogram)
    ch.GENERIC_CALCULATION_HANDLERS.clear()
    ch.GENERIC_CALCULATION_HANDLERS.update(generic)


class Frame:
    pass


class SubFrame(Frame):
    pass


class OtherFrame:
    pass


# ---- registries -------------------------------------------------------------------------------


def test_generic_lookup_finds_exactly_the_registered_name_and_type():
    assert ch.get_calculation_handler("nobody_registers_this", Frame) is None

    def handler():
        return "first"

    ch.proxy_calculation_for_type("twin_test", Frame)(handler)
    assert ch.get_calculation_handler("twin_test", Frame) is handler
    assert ch.get_calculation_handler("twin_test", OtherFrame) is None
    assert ch.get_calculation_handler("twin_test", SubFrame) is None  # no search along base classes

    def replacement():
        return "second"

    ch.proxy_calculation_for_type("twin_test", Frame)(replacement)
    assert ch.get_calculation_handler("twin_test", Frame) is replacement


def test_stacked_registration_returns_the_function_unchanged():
    @ch.proxy_calculation_for_type("stacked_test", Frame)
    @ch.proxy_calculation_for_type("stacked_test", OtherFrame)
    def handler(a, b):
        return a + b

    assert handler(1, 2) == 3
    assert ch.get_calculation_handler("stacked_test", Frame) is handler
    assert ch.get_calculation_handler("stacked_test", OtherFrame) is handler


def test_unhashable_type_key_is_not_turned_into_none():
    ch.proxy_calculation_for_type("unhashable_test", Frame)(print)
    with pytest.raises(TypeError):
        ch.get_calculation_handler("unhashable_test", [])


@pytest.mark.parametrize("name", ["missing_data", "get_outliers_by_zscore", "sparsity"])
def test_calculations_nobody_registers_answer_none(name):
    assert ch.get_calculation_handler(name, pd.DataFrame) is None


def test_histogram_lookup_falls_back_on_the_default():
    for atype in (np.ndarray, list, pd.Series, Frame):
        assert ch.get_histogram_calculator(atype) is default_histogram_handler

    def first(*a, **k):
        return [], []

    def second(*a, **k):
        return [], []

    ch.register_histogram_handler(Frame, first)
    ch.register_histogram_handler(Frame, second)
    assert ch.get_histogram_calculator(Frame) is second
    assert ch.get_histogram_calculator(SubFrame) is default_histogram_handler


# ---- the default histogram --------------------------------------------------------------------


def literal_histogram(expected, new, number_of_bins=None, bucket_type="bins", is_categorical=False,
                      breakpoints=None):
    """The binning step by step with Counter and numpy.histogram; the last equal-width edge reaches the maximum."""
    combined = np.concatenate((expected, new))
    if number_of_bins is None and breakpoints is None:
        number_of_bins = max(10, round(1 + 3.322 * math.log10(len(combined))))
    if is_categorical:
        ce, cn, cc = Counter(expected), Counter(new), Counter(combined)
        return ([ce[v] / len(expected) for v in cc] if len(expected) else [],
                [cn[v] / len(new) for v in cc] if len(new) else [])
    if breakpoints is not None:
        edges = breakpoints
    else:
        grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            edges = grid + -grid.min()
            edges *= (np.max(combined) - np.min(combined)) / edges.max()
            edges += np.min(combined)
            if edges[-1] < np.max(combined):
                edges[-1] = np.max(combined)
        elif bucket_type == "quantiles":
            edges = np.stack([np.percentile(combined, g) for g in grid])
        else:
            edges = grid
    return (np.histogram(expected, edges)[0] / len(expected) if len(expected) else [],
            np.histogram(new, edges)[0] / len(new) if len(new) else [])


def assert_same_shares(got, want):
    for g, w in zip(got, want):
        assert len(g) == len(w)
        np.testing.assert_array_equal(np.asarray(g, dtype=float), np.asarray(w, dtype=float))


OPTIONS = [{}, {"number_of_bins": 5}, {"bucket_type": "quantiles"}, {"bucket_type": "percent", "number_of_bins": 7},
           {"breakpoints": [-1, 0, 0.5, 2]}, {"breakpoints": [-np.inf, 0, 0, np.inf]}]


def random_pair(rng, kind):
    ne, nn = int(rng.integers(0, 150)), int(rng.integers(0, 150))
    if kind == "normal":
        return rng.normal(size=ne), rng.normal(0.5, 2, size=nn)
    if kind == "ties":
        return rng.integers(0, 5, ne).astype(float), rng.integers(0, 7, nn).astype(float)
    if kind == "int":
        return rng.integers(-3, 3, ne), rng.integers(-3, 5, nn)
    if kind == "scaled":  # ranges where the equal-width arithmetic misses the maximum
        scale, shift = 10 ** rng.uniform(-5, 5), rng.normal() * 10 ** rng.uniform(-3, 8)
        return rng.normal(size=ne) * scale + shift, rng.normal(size=nn) * scale + shift
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["normal", "ties", "int", "scaled"])
def test_default_handler_matches_the_literal_binning(kind):
    rng = np.random.default_rng(11)
    for _ in range(150):
        expected, new = random_pair(rng, kind)
        if len(expected) + len(new) == 0:
            continue
        for options in OPTIONS:
            assert_same_shares(default_histogram_handler(expected, new, **options),
                               literal_histogram(expected, new, **options))


def test_categorical_shares_follow_first_appearance():
    expected, new = default_histogram_handler(["a", "a", "b"], ["b", "c"], is_categorical=True)
    assert expected == [2 / 3, 1 / 3, 0.0]
    assert new == [0.0, 0.5, 0.5]
    assert isinstance(expected, list)

    rng = np.random.default_rng(3)
    for _ in range(100):
        e = rng.choice(list("pqrstu"), int(rng.integers(0, 30))).tolist()
        n = rng.choice(list("rstuvw"), int(rng.integers(1, 30))).tolist()
        assert default_histogram_handler(e, n, is_categorical=True) == literal_histogram(e, n, is_categorical=True)


def test_categorical_numbers_are_counted_by_value():
    # 1 and 1.0 are one category, so are 0.0 and -0.0; all NaNs are one category
    expected, new = default_histogram_handler(np.array([1, 0, 2]), np.array([1.0, -0.0, np.nan, np.nan]),
                                              is_categorical=True)
    assert expected == [1 / 3, 1 / 3, 1 / 3, 0.0]
    assert new == [0.25, 0.25, 0.0, 0.5]
    # mixed kinds concatenate to one type, and both samples are counted in it
    expected, new = default_histogram_handler(["a", "b"], [1, 2, 2], is_categorical=True)
    assert expected == [0.5, 0.5, 0.0, 0.0]
    assert new == [0.0, 0.0, 1 / 3, 2 / 3]


def test_categorical_missing_values_stay_apart_by_kind():
    # None, pd.NA and NaT are values of their own, as a Counter keeps them; every NaN is one category
    expected = ["a", None, np.nan, "a", pd.NA]
    new = [np.nan, None, "b", pd.NaT, float("nan")]
    got = default_histogram_handler(expected, new, is_categorical=True)
    assert got == ([0.4, 0.2, 0.2, 0.2, 0.0, 0.0], [0.0, 0.2, 0.4, 0.0, 0.2, 0.2])
    # object samples whose NaN is the one object np.nan: the literal counting agrees
    rng = np.random.default_rng(5)
    pool = np.array(["p", "q", None, np.nan, pd.NA, pd.NaT], dtype=object)
    for _ in range(50):
        e = pool[rng.integers(0, len(pool), int(rng.integers(0, 20)))]
        n = pool[rng.integers(0, len(pool), int(rng.integers(1, 20)))]
        assert default_histogram_handler(e, n, is_categorical=True) == literal_histogram(e, n, is_categorical=True)


def test_categorical_empty_expected_still_lists_every_value():
    expected, new = default_histogram_handler([], ["x", "y", "x"], is_categorical=True)
    assert expected == []
    assert new == [2 / 3, 1 / 3]


@pytest.mark.parametrize("n, bins", [(723, 10), (724, 11), (1448, 12), (2896, 13), (5792, 14), (11583, 15)])
def test_bin_count_by_sturges_rule_with_a_floor_of_ten(n, bins):
    values = np.arange(n, dtype=float)
    expected, new = default_histogram_handler(values[: n // 2], values[n // 2:])
    assert len(expected) == len(new) == bins
    assert ch.sturges_bins(1_000_000) == 21


def test_given_bin_count_has_no_floor():
    expected, _ = default_histogram_handler(np.arange(1000.0), np.arange(10.0), number_of_bins=5)
    assert len(expected) == 5


def test_breakpoints_win_over_bucket_type_and_drop_values_outside():
    expected, new = default_histogram_handler(np.array([-5.0, 0.2, 0.7, 9.0]), np.array([0.1, 0.9]),
                                              breakpoints=[0.0, 0.5, 1.0], bucket_type="quantiles",
                                              number_of_bins=3)
    np.testing.assert_array_equal(expected, [0.25, 0.25])
    np.testing.assert_array_equal(new, [0.5, 0.5])


def test_equal_width_bins_span_both_samples():
    expected, new = default_histogram_handler(np.array([0.0, 1.0, 2.0]), np.array([-10.0, 50.0]),
                                              number_of_bins=4)
    np.testing.assert_array_equal(new, [0.5, 0.0, 0.0, 0.5])
    assert expected.sum() == 1.0


def test_equal_width_bins_count_the_maximum():
    # scale_range's arithmetic leaves the last edge a rounding error short of 3640.303 here
    values = np.array([0.012, 3640.3030000000003, 100.0])
    grid = np.arange(0, 11) / 10 * 100
    assert scale_range(grid.copy(), values.min(), values.max())[-1] < values.max()
    expected, new = default_histogram_handler(values, values[1:2])
    assert expected.sum() == 1.0 and expected[-1] == 1 / 3
    np.testing.assert_array_equal(new, [0.0] * 9 + [1.0])


def test_one_repeated_value_falls_in_the_last_bin():
    expected, new = default_histogram_handler(np.full(4, 2.5), np.full(2, 2.5), number_of_bins=3)
    np.testing.assert_array_equal(expected, [0.0, 0.0, 1.0])
    np.testing.assert_array_equal(new, [0.0, 0.0, 1.0])


def test_quantile_edges_keep_repeats():
    expected, new = default_histogram_handler(np.array([1.0] * 8 + [2.0, 3.0]), np.array([1.0, 3.0]),
                                              bucket_type="quantiles", number_of_bins=4)
    # edges 1, 1, 1, 1.25, 3: the bins between equal edges stay empty
    np.testing.assert_array_equal(expected, [0.0, 0.0, 0.8, 0.2])
    np.testing.assert_array_equal(new, [0.0, 0.0, 0.5, 0.5])


def test_other_bucket_types_bin_against_the_percentage_grid():
    expected, _ = default_histogram_handler(np.array([5.0, 30.0, 99.0, 150.0]), np.array([1.0]),
                                            bucket_type="other", number_of_bins=4)
    np.testing.assert_array_equal(expected, [0.25, 0.25, 0.0, 0.25])


def test_empty_samples():
    expected, new = default_histogram_handler(np.array([]), np.array([1.0, 2.0]), number_of_bins=2)
    assert expected == []
    np.testing.assert_array_equal(new, [0.5, 0.5])
    assert default_histogram_handler([], []) == ([], [])
    assert default_histogram_handler([], [], is_categorical=True) == ([], [])


def test_bin_count_below_one_is_refused():
    with pytest.raises(ValueError, match="number_of_bins"):
        default_histogram_handler(np.arange(5.0), np.arange(3.0), number_of_bins=0)


def test_decreasing_breakpoints_are_refused_by_the_histogram():
    with pytest.raises(ValueError):
        default_histogram_handler(np.arange(5.0), np.arange(3.0), breakpoints=[3, 1, 2])


def test_unknown_keywords_have_no_effect():
    a, b = np.arange(30.0), np.arange(10.0, 20.0)
    assert_same_shares(default_histogram_handler(a, b, whatever=1, number_of_bins=4),
                       default_histogram_handler(a, b, number_of_bins=4))


def test_scale_range_changes_its_input_in_place():
    values = np.array([0.0, 50.0, 100.0])
    result = scale_range(values, 2, 4)
    assert result is values
    np.testing.assert_array_equal(values, [2.0, 3.0, 4.0])


# ---- counting kernels -------------------------------------------------------------------------


def test_histogram_counts_kernel_matches_numpy():
    rng = np.random.default_rng(8)
    specials = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0])
    for _ in range(300):
        n = int(rng.integers(0, 60))
        values = np.concatenate([np.round(rng.normal(size=n), 1), rng.choice(specials, int(rng.integers(0, 4)))])
        edges = np.sort(np.round(rng.normal(size=int(rng.integers(2, 8))), 1))
        if rng.random() < 0.3:
            edges[0], edges[-1] = -np.inf, np.inf
        np.testing.assert_array_equal(_native.histogram_counts(values, edges), np.histogram(values, edges)[0])
    with pytest.raises(ValueError):
        _native.histogram_counts(np.arange(3.0), np.array([1.0, np.nan]))
    with pytest.raises(ValueError):
        _native.histogram_counts(np.arange(3.0), np.array([1.0]))


def first_appearance_reference(values):
    codes, uniques = pd.factorize(values, use_na_sentinel=False)
    return codes, len(uniques)


@pytest.mark.parametrize("values", [
    np.array([]),
    np.array([2.5]),
    np.array([1.0, np.nan, -0.0, 0.0, np.nan, 1.0, np.inf, -np.inf, 3.0]),
    np.random.default_rng(1).integers(-50, 50, 5000).astype(float),
    np.random.default_rng(2).integers(-(2**62), 2**62, 3000),
    np.array([True, False, True]),
    np.array([2**64 - 1, 1, 2**64 - 1], dtype=np.uint64),
])
def test_category_codes_in_order_of_first_appearance(values):
    codes, n = ch.category_codes(values)
    want_codes, want_n = first_appearance_reference(values)
    assert n == want_n
    np.testing.assert_array_equal(codes, want_codes)


def _objects(rng, n, pool):
    values = np.empty(n, dtype=object)
    values[:] = [pool[i] for i in rng.integers(0, len(pool), n)]
    return values


@pytest.mark.parametrize("make", [
    lambda rng: _objects(rng, 5000, ["x", "y", "z", "x" + "", "".join(["x"])]),  # equal texts, other objects
    lambda rng: _objects(rng, 5000, ["a", None, float("nan"), pd.NaT, pd.NA, 1, 1.0, True, (1, 2)]),
    lambda rng: np.array([str(i) for i in rng.integers(0, 10**6, 3000)], dtype=object),  # mostly distinct
    lambda rng: np.array([], dtype=object),
    lambda rng: _objects(rng, 6000, ["p", "q", None])[::3],  # not contiguous
], ids=["equal texts", "missing kinds", "distinct", "empty", "strided"])
def test_factorize_objects_is_pandas_factorize(make):
    values = make(np.random.default_rng(11))
    codes, uniques = ch.factorize_objects(values)
    want_codes, want_uniques = pd.factorize(values)
    assert codes.tolist() == want_codes.tolist()
    assert [repr(u) for u in uniques] == [repr(u) for u in want_uniques]
