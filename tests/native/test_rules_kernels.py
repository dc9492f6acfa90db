"""The rule-mining kernels against plain Python definitions and SciPy: dense ranks, in-order Pearson,
Spearman matrices, average ranks, Kruskal-Wallis H, chi-square and Cramer's V tables and pairs."""
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st
from scipy import stats

from vemo_ostrel import _native


def dense_ranks_ref(a):
    order = sorted(range(len(a)), key=lambda i: (math.isnan(a[i]), 0.0 if math.isnan(a[i]) else a[i]))
    ranks = [0.0] * len(a)
    rank = 1.0
    ranks[order[0]] = rank
    for i in range(1, len(a)):
        if a[order[i]] != a[order[i - 1]]:
            rank += 1.0
        ranks[order[i]] = rank
    return ranks


def pearson_ref(x, y):
    n = len(x)
    xm = ym = 0.0
    for i in range(n):
        xm += x[i]
        ym += y[i]
    xm /= n
    ym /= n
    num = sxx = syy = 0.0
    for i in range(n):
        dx, dy = x[i] - xm, y[i] - ym
        num += dx * dy
        sxx += dx * dx
        syy += dy * dy
    den = math.sqrt(sxx * syy)
    return 0.0 if den == 0.0 else num / den


def chi2_ref(t):
    r, k = len(t), len(t[0]) if t else 0
    n = 0.0
    for i in range(r):
        for j in range(k):
            n += t[i][j]
    rows, cols = [0.0] * r, [0.0] * k
    for i in range(r):
        for j in range(k):
            rows[i] += t[i][j]
            cols[j] += t[i][j]
    chi2 = 0.0
    for i in range(r):
        for j in range(k):
            e = (rows[i] * cols[j]) / n if n else math.nan
            if e > 0:
                chi2 += (t[i][j] - e) ** 2 / e
    return chi2


def cramers_ref(t):
    chi2 = chi2_ref(t)
    r, k = len(t), len(t[0]) if t else 0
    n = 0.0
    for row in t:
        for v in row:
            n += v
    if n <= 1:
        return 0.0
    phi2corr = max(chi2 / n - ((k - 1) * (r - 1)) / (n - 1), 0.0)
    rcorr = r - (r - 1) ** 2 / (n - 1)
    kcorr = k - (k - 1) ** 2 / (n - 1)
    den = min(rcorr - 1, kcorr - 1)
    return 0.0 if den <= 0 else math.sqrt(phi2corr / den)


finite = st.floats(-1e6, 1e6, allow_nan=False, width=64)
with_specials = st.one_of(finite, st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0, 1.0]))
vectors = st.lists(with_specials, min_size=1, max_size=40)


@given(vectors)
def test_dense_ranks_match_the_plain_definition(values):
    a = np.array(values, dtype=np.float64)
    assert _native.rules_dense_ranks(a).tolist() == dense_ranks_ref(values)


@given(st.lists(st.tuples(with_specials, with_specials), min_size=1, max_size=40))
def test_pearson_matches_the_in_order_sums_bit_for_bit(pairs):
    x = np.array([p[0] for p in pairs])
    y = np.array([p[1] for p in pairs])
    with np.errstate(all="ignore"):
        got = _native.rules_pearson(x, y)
    want = pearson_ref(x.tolist(), y.tolist()) if all(map(math.isfinite, x.tolist() + y.tolist())) else None
    if want is not None:
        assert got == want or (math.isnan(got) and math.isnan(want))


@given(st.integers(1, 30), st.integers(0, 6), st.integers(0, 2**32 - 1))
def test_spearman_matrix_equals_every_cell_computed_on_its_own(n, k, seed):
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 4, size=(n, k)).astype(np.float64)  # many ties
    data[rng.random((n, k)) < 0.15] = np.nan
    if k:
        data[:, 0] = 2.5  # a constant column
    got = _native.rules_spearman_matrix(np.asfortranarray(data), n_threads=3)
    cols = [data[:, j].tolist() for j in range(k)]
    want = [[pearson_ref(dense_ranks_ref(cols[i]), dense_ranks_ref(cols[j])) for j in range(k)] for i in range(k)]
    assert got.shape == (k, k)
    assert got.tolist() == want


@given(st.lists(st.one_of(st.integers(-3, 3).map(float), finite), min_size=1, max_size=50))
def test_the_average_ranks_under_kruskal_h_equal_scipy_rankdata(values):
    a = np.array(values)
    assert np.array_equal(_native.average_ranks(a), stats.rankdata(a))


def test_a_nan_value_makes_h_nan_as_scipy_ranks_turn_all_nan():
    a = np.array([1.0, np.nan, 2.0, 3.0])
    assert np.isnan(stats.rankdata(a)).all()
    assert math.isnan(_native.rules_kruskal_h(a, np.array([0, 0, 1, 1], dtype=np.int64), 2))


def kruskal_ref(groups):
    data = np.concatenate(groups)
    ranks = stats.rankdata(data)
    total = len(data)
    sum_sq, start = 0.0, 0
    for g in groups:
        rs = np.sum(ranks[start : start + len(g)])
        sum_sq += rs**2 / len(g) if len(g) else math.nan
        start += len(g)
    return (12 / (total * (total + 1))) * sum_sq - (total + 1) * 3


@given(st.lists(st.lists(st.integers(0, 6).map(float), min_size=1, max_size=12), min_size=2, max_size=5))
def test_kruskal_h_matches_the_rank_sum_formula(groups):
    arrays = [np.array(g) for g in groups]
    ids = np.repeat(np.arange(len(arrays)), [len(g) for g in arrays]).astype(np.int64)
    got = _native.rules_kruskal_h(np.concatenate(arrays), ids, len(arrays))
    assert got == pytest.approx(kruskal_ref(arrays), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize(
    "values, ids, n_groups",
    [
        ([1.0, np.nan, 3.0], [0, 1, 1], 2),  # NaN value
        ([1.0, 2.0, 3.0], [0, 0, 2], 3),  # empty group 1
    ],
)
def test_kruskal_h_is_nan_for_a_nan_value_or_an_empty_group(values, ids, n_groups):
    assert math.isnan(_native.rules_kruskal_h(np.array(values), np.array(ids, dtype=np.int64), n_groups))


tables = st.integers(0, 4).flatmap(
    lambda r: st.integers(0, 4).flatmap(
        lambda k: st.lists(st.lists(st.integers(0, 30).map(float), min_size=k, max_size=k), min_size=r, max_size=r)
    )
)


@given(tables)
def test_chi2_and_cramers_v_of_a_table_match_the_plain_definition(rows):
    k = len(rows[0]) if rows else 0
    table = np.array(rows, dtype=np.float64).reshape(len(rows), k)
    assert _native.rules_chi2_table(table) == chi2_ref(rows)
    assert _native.rules_cramers_v_table(table) == cramers_ref(rows)


@given(st.integers(0, 60), st.integers(2, 5), st.integers(0, 2**32 - 1))
def test_cramers_v_pairs_equal_the_crosstab_path(n, c, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {f"c{j}": rng.choice(np.array(["a", "b", "c", None], dtype=object), size=n) for j in range(c)}
    )
    codes = np.empty((n, c), dtype=np.int64, order="F")
    levels = np.empty(c, dtype=np.int64)
    for j, col in enumerate(frame.columns):
        cat = frame[col].astype("category").cat
        codes[:, j] = cat.codes
        levels[j] = len(cat.categories)
    got = _native.rules_cramers_v_pairs(codes, levels, n_threads=2)
    for a in range(c):
        assert math.isnan(got[a, a])
        for b in range(c):
            if a == b:
                continue
            table = pd.crosstab(frame.iloc[:, a], frame.iloc[:, b]).to_numpy()
            if table.size == 0:
                assert math.isnan(got[a, b])
            else:
                assert got[a, b] == cramers_ref(table.astype(float).tolist())


@pytest.mark.parametrize(
    "call",
    [
        lambda: _native.rules_dense_ranks(np.array([], dtype=np.float64)),
        lambda: _native.rules_pearson(np.array([1.0, 2.0]), np.array([1.0])),
        lambda: _native.rules_spearman_matrix(np.zeros((0, 2), order="F")),
    ],
)
def test_out_of_range_inputs_raise_index_errors(call):
    with pytest.raises(IndexError):
        call()


def test_bad_codes_are_refused_before_the_loop():
    with pytest.raises(ValueError):
        _native.rules_cramers_v_pairs(np.asfortranarray([[0, 3]], dtype=np.int64), np.array([1, 2], dtype=np.int64))
    with pytest.raises(ValueError):
        _native.rules_kruskal_h(np.array([1.0]), np.array([2], dtype=np.int64), 2)


@given(
    st.lists(st.sampled_from([0.0, -0.0, 1.0, 2.5, math.nan, math.inf, -math.inf]), max_size=12),
    st.integers(1, 8),
)
def test_distinct_count_up_to_a_cap_equals_capped_nunique_with_missing_values(values, cap):
    series = pd.Series(values, dtype=np.float64)
    assert _native.rules_distinct_upto_f64(series.to_numpy(), cap) == min(series.nunique(dropna=False), cap)


@given(st.lists(st.integers(-(2**63), 2**63 - 1), max_size=12), st.integers(1, 8))
def test_distinct_integer_count_up_to_a_cap(values, cap):
    arr = np.array(values, dtype=np.int64)
    assert _native.rules_distinct_upto_i64(arr, cap) == min(len(set(values)), cap)
