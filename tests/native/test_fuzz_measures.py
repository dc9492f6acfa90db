"""Property tests of the measure kernels (histogram counts, category codes, psi, batched
correlations) through their Python entries, against NumPy, pandas, SciPy or the single call."""
import math
import warnings
from collections import Counter

import numpy as np
import pandas as pd
import pytest
import scipy.stats as stats
from hypothesis import assume, example, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from scipy.stats import contingency

from vemo_ostrel.core import calculation_handlers as ch
from vemo_ostrel.core.measures.drift_measures import natural_log, psi, psi_batch
from vemo_ostrel.core.measures import measures as cm

SPECIAL = [0.0, -0.0, np.nan, np.inf, -np.inf, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e300,
           1.7976931348623157e308, -1.7976931348623157e308, 1.0, 0.1]
# wild doubles, or a few values that tie often
FLOATS = st.one_of(st.floats(), st.sampled_from(SPECIAL), st.integers(-3, 3).map(float))
NUMERIC_DTYPES = [np.float64, np.float32, np.float16, np.int64, np.int32, np.int8, np.uint64, np.uint8, np.bool_]


def float_arrays(min_size=0, max_size=40):
    return hnp.arrays(np.float64, st.integers(min_size, max_size), elements=FLOATS)


@st.composite
def numeric_arrays(draw, min_size=0, max_size=40, dtype=None):
    """Arrays of any numeric dtype the entries accept, with that dtype's extremes, NaN and infinities."""
    dtype = np.dtype(draw(st.sampled_from(NUMERIC_DTYPES)) if dtype is None else dtype)
    size = draw(st.integers(min_size, max_size))
    if dtype.kind == "f" and draw(st.booleans()):
        elements = FLOATS.map(lambda v: dtype.type(v))
        return np.array(draw(st.lists(elements, min_size=size, max_size=size)), dtype=dtype)
    if dtype.kind in "iu" and draw(st.booleans()):
        return draw(hnp.arrays(dtype, size, elements=st.integers(0, 3)))  # ties
    return draw(hnp.arrays(dtype, size))


def one_mask(n):
    """A segment as a boolean mask or as row positions (repeats allowed); empty and one-row ones too."""
    mask = st.lists(st.booleans(), min_size=n, max_size=n).map(lambda m: np.array(m, dtype=bool))
    if not n:
        return mask
    positions = st.lists(st.integers(0, n - 1), max_size=2 * n).map(lambda p: np.array(p, dtype=np.int64))
    return st.one_of(mask, positions)


def masks_of(n, min_segments=0, max_segments=4):
    return st.lists(one_mask(n), min_size=min_segments, max_size=max_segments)


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


def same_numbers(got, want, rel=1e-12, abs_tol=0.0):
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    assert got.shape == want.shape
    for g, w in zip(got.ravel(), want.ravel()):
        if math.isnan(w) or math.isnan(g):
            assert math.isnan(w) and math.isnan(g), (got, want)
        else:
            assert g == w or math.isclose(g, w, rel_tol=rel, abs_tol=abs_tol), (got, want)


# ---- histogram counts and category codes --------------------------------------------------------


@given(numeric_arrays(), st.one_of(hnp.arrays(np.float64, st.integers(0, 6), elements=FLOATS),
                                   st.lists(st.integers(-3, 3), max_size=6).map(sorted)))
def test_histogram_shares_match_numpy(outcome, values, edges):
    assume(len(values))
    want = outcome(lambda: np.histogram(values, edges)[0] / len(values))
    got = outcome(ch.histogram_shares, values, edges)
    assert got[0] == want[0], (got, want)
    if want[0] == "value":
        np.testing.assert_array_equal(got[1], want[1])
    else:
        assert got[1] is want[1]


@given(numeric_arrays(max_size=60))
def test_category_codes_match_pandas_factorize(values):
    codes, n = ch.category_codes(values)
    want_codes, uniques = pd.factorize(values, use_na_sentinel=False)
    assert n == len(uniques)
    np.testing.assert_array_equal(codes, want_codes)


OBJECTS = st.one_of(st.text(max_size=3), st.sampled_from([None, np.nan, float("nan"), pd.NA, pd.NaT, 0, 1, 1.0,
                                                             -0.0, True, "", "é", "\udce9"]))


@given(st.lists(OBJECTS, max_size=20), st.lists(OBJECTS, max_size=20))
def test_categorical_shares_count_values_in_order_of_first_appearance(expected, new):
    assume(len(expected) + len(new))
    e, n = np.array(expected + [None], dtype=object)[:-1], np.array(new + [None], dtype=object)[:-1]

    def key(v):  # Counter keys, except that every NaN is one category
        if v is None or v is pd.NA or v is pd.NaT:
            return (repr(v),)
        return ("nan",) if isinstance(v, float) and v != v else v

    order = list(dict.fromkeys(key(v) for v in expected + new))
    count_e, count_n = Counter(map(key, expected)), Counter(map(key, new))
    want_e = [count_e[k] / len(e) for k in order] if len(e) else []
    want_n = [count_n[k] / len(n) for k in order] if len(n) else []
    assert ch.default_histogram_handler(e, n, is_categorical=True) == (want_e, want_n)


# ---- psi over segments against the single call --------------------------------------------------

PSI_OPTIONS = st.one_of(
    st.just({}),
    st.fixed_dictionaries({"number_of_bins": st.one_of(st.integers(1, 12), st.sampled_from([0, -1, 2.5, 3.0]))}),
    st.fixed_dictionaries({"bucket_type": st.sampled_from(["quantiles", "grid"])}),
    st.fixed_dictionaries({"breakpoints": st.lists(st.sampled_from([-np.inf, -1.0, 0.0, 0.5, 2.0, np.inf, np.nan]),
                                                   min_size=1, max_size=5)}),
    st.just({"is_categorical": True}),
)


@st.composite
def psi_case(draw):
    dtype = draw(st.sampled_from(NUMERIC_DTYPES))
    expected = draw(numeric_arrays(dtype=dtype))
    new = draw(numeric_arrays(dtype=draw(st.sampled_from([dtype, np.float64]))))
    masks = draw(masks_of(len(new)))
    expected_masks = draw(st.one_of(st.none(), masks_of(len(expected), len(masks), len(masks))))
    return expected, new, masks, expected_masks, draw(PSI_OPTIONS)


@given(psi_case())
def test_psi_batch_gives_the_single_psi_of_each_segment(outcome, case):
    expected, new, masks, expected_masks, options = case
    want = []
    for s, mask in enumerate(masks):
        base = expected if expected_masks is None else expected[expected_masks[s]]
        single = outcome(lambda: psi(base, new[mask], **options).value)
        if single[0] == "error":
            assert outcome(psi_batch, expected, new, masks, expected_masks, **options) == single
            return
        want.append(np.nan if single[1] is None else single[1])
    got = quiet(psi_batch, expected, new, masks, expected_masks, **options)
    same_numbers(got, np.array(want, dtype=float))


# ---- logarithms: the C library's, which the kernels call, not np.log's CPU-chosen SIMD loop ---------


def c_log(value):
    return math.log(value) if value > 0 else (-math.inf if value == 0 else math.nan)


@given(hnp.arrays(np.float64, st.tuples(st.integers(0, 4), st.integers(1, 10)), elements=FLOATS))
def test_natural_log_is_math_log_bit_for_bit(values):
    got = natural_log(values)
    assert got.shape == values.shape
    want = np.array([c_log(v) for v in values.ravel()]).reshape(values.shape)
    np.testing.assert_array_equal(got, want)  # NaNs in the same places, every other value equal
    assert natural_log(0.3)[()] == math.log(0.3)


@given(st.lists(st.sampled_from("abcdef"), max_size=30), st.lists(st.sampled_from("abcdeg"), max_size=30))
def test_psi_takes_its_logarithms_from_the_c_library(expected, new):
    assume(expected and new)
    shares_e, shares_n = ch.default_histogram_handler(np.array(expected, dtype=object), np.array(new, dtype=object),
                                                      is_categorical=True)
    e = np.where(np.array(shares_e) == 0, 0.0001, shares_e)
    a = np.where(np.array(shares_n) == 0, 0.0001, shares_n)
    # same terms, same pairwise sum: the value does not depend on which SIMD loops NumPy picked
    want = np.sum((e - a) * np.array([math.log(r) for r in e / a]))
    assert psi(expected, new, is_categorical=True).value == want


# ---- batched correlations against the library statistics ----------------------------------------


@st.composite
def coded_case(draw, max_size=30):
    n = draw(st.integers(0, max_size))
    n_categories = draw(st.integers(1, 5))
    spread = draw(st.sampled_from([1, 1000, 2**40]))  # sparse codes must work as dense ones
    codes_x = np.array(draw(st.lists(st.integers(-1, n_categories - 1), min_size=n, max_size=n)), dtype=np.int64)
    codes_y = np.array(draw(st.lists(st.integers(-1, 3), min_size=n, max_size=n)), dtype=np.int64)
    codes_x = np.where(codes_x < 0, -1, codes_x * spread)
    y = np.array(draw(st.lists(FLOATS, min_size=n, max_size=n)), dtype=np.float64)
    return codes_x, codes_y, y, draw(masks_of(n))


def library_cramersv(a, b):
    keep = (a >= 0) & (b >= 0)
    if len(a) < 2:
        return np.nan
    table = pd.crosstab(a[keep], b[keep]).to_numpy()
    if table.ndim != 2 or min(table.shape) < 2:
        return np.nan
    return contingency.association(table, method="cramer")


def ranks_only(values):
    """The same order with finite stand-ins for the infinities: SciPy's NaN check sums a sample, which
    turns a group holding both infinities into NaN, while their ranks are well defined."""
    order = np.unique(values[~np.isnan(values)])
    return np.where(np.isnan(values), np.nan, np.searchsorted(order, values).astype(float))


def library_groups(codes, y):
    """y grouped by the present codes, categories in order of first appearance."""
    present = codes >= 0
    categories = list(dict.fromkeys(codes[present].tolist()))
    y = ranks_only(y[present])
    return [y[codes[present] == c] for c in categories]


def library_rankbiserial(codes, y):
    groups = library_groups(codes, y)
    if len(codes) < 2 or len(groups) < 2:
        return np.nan
    kept = None
    for i, a in enumerate(groups):
        for b in groups[i + 1:]:
            value = 2 * stats.mannwhitneyu(a, b).statistic / (len(a) * len(b)) - 1
            if kept is None or abs(value) > abs(kept):  # the earliest pair wins ties
                kept = value
    return kept


def library_epsilon(codes, y):
    groups = library_groups(codes, y)
    if len(codes) < 2 or len(groups) < 2:
        return np.nan
    try:
        h = stats.kruskal(*groups).statistic
    except ValueError:  # every value equal
        return np.nan
    n = sum(len(g) for g in groups)
    return h * (n + 1) / (n**2 - 1)


@given(coded_case())
def test_cramersv_batch_matches_scipy_association(case):
    codes_x, codes_y, _, masks = case
    got = cm.cramersv_batch(codes_x, codes_y, masks)
    same_numbers(got, [quiet(library_cramersv, codes_x[m], codes_y[m]) for m in masks])


@given(coded_case())
def test_rankbiserial_batch_matches_scipy_mann_whitney(case):
    codes_x, _, y, masks = case
    got = cm.rankbiserial_batch(codes_x, y, masks)
    same_numbers(got, [quiet(library_rankbiserial, codes_x[m], y[m]) for m in masks])


@given(coded_case())
def test_epsilon_square_batch_matches_scipy_kruskal(case):
    codes_x, _, y, masks = case
    got = cm.epsilonSquare_batch(codes_x, y, masks)
    same_numbers(got, [quiet(library_epsilon, codes_x[m], y[m]) for m in masks])


@given(st.integers(0, 30).flatmap(lambda n: st.tuples(
    hnp.arrays(np.float64, n, elements=FLOATS), hnp.arrays(np.float64, n, elements=FLOATS), masks_of(n))))
# a cross product just beyond the largest double, which numpy's dot product keeps finite
@example((np.array([0.0, 1.7976931348623157e308, -1.1235582092889474e308]), np.array([-2.0, 0.0, 1.0]),
          [np.arange(3)]))
def test_pearsons_batch_matches_numpy_corrcoef(case):
    x, y, masks = case
    got = quiet(cm.pearsons_batch, x, y, masks)
    # corrcoef sums its cross products in another order: near 0 both carry ~1e-17 of rounding
    same_numbers(got, [quiet(cm.pearsons, x[m], y[m]).value for m in masks], rel=1e-9, abs_tol=1e-15)
    same_numbers(quiet(cm.pointbiserial_batch, x, y, masks), got)


CATEGORIES = st.one_of(st.sampled_from(["a", "b", "ü", "\udce9", "", "a "]), st.text(max_size=2))


@st.composite
def categorical_pairs(draw, max_size=25):
    """Two samples of one length: categories of one kind each (text or numbers), and numbers."""
    n = draw(st.integers(0, max_size))
    x_kind = draw(st.sampled_from([CATEGORIES, st.integers(-2, 2), st.booleans()]))
    x = draw(st.lists(x_kind, min_size=n, max_size=n))
    y = draw(st.lists(st.one_of(FLOATS, CATEGORIES) if draw(st.booleans()) else FLOATS, min_size=n, max_size=n))
    return x, y


@given(categorical_pairs())
def test_single_cramersv_is_the_association_of_the_cross_tabulation(outcome, case):
    x, y = case
    assume(all(isinstance(v, str) for v in y) or all(isinstance(v, float) for v in y))

    def literal():
        if len(x) < 2:
            return np.nan
        # the cross-tabulation counted in Python: pandas would lump texts with lone surrogates together
        pairs = Counter((a, b) for a, b in zip(x, y) if not (pd.isna(a) or pd.isna(b)))
        rows, columns = sorted({a for a, _ in pairs}), sorted({b for _, b in pairs})
        table = pd.DataFrame([[pairs[a, b] for b in columns] for a in rows])
        return np.nan if table.shape[1] < 2 or table.shape[0] < 2 else cm.association(table)

    got, want = outcome(lambda: cm.cramersv(x, y).value), outcome(literal)
    assert got[0] == want[0], (got, want)
    same_numbers(got[1], want[1]) if got[0] == "value" else None


@given(categorical_pairs())
def test_single_rank_measures_match_scipy(case):
    x, y = case
    assume(all(isinstance(v, float) for v in y))
    first = {v: code for code, v in enumerate(dict.fromkeys(x))}
    codes = np.array([first[v] for v in x], dtype=np.int64)
    y = np.array(y, dtype=np.float64)
    same_numbers(cm.rankbiserial(x, y).value, quiet(library_rankbiserial, codes, y))
    same_numbers(cm.epsilonSquare(x, y).value, quiet(library_epsilon, codes, y))


def test_batches_without_masks_are_empty():
    assert cm.cramersv_batch([], [], []).shape == (0,)
    assert cm.rankbiserial_batch([1], [1.0], []).shape == (0,)
    with pytest.raises(TypeError):
        cm.epsilonSquare_batch([0.5], [1.0], [[0]])
