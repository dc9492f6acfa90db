"""Drift-scan kernels against SciPy and plain NumPy references."""
import warnings

import numpy as np
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, wasserstein_distance

from vemo_ostrel import _native

SPECIAL = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0])


def close(got, want):
    """Within 1e-12 relative, NaN matching NaN, infinities matching exactly."""
    got, want = float(got), float(want)
    if np.isnan(want) or np.isinf(want):
        return np.isnan(got) if np.isnan(want) else got == want
    return abs(got - want) <= 1e-12 * max(abs(want), 1e-300)


def samples(rng, n, special_share=0.0, zeros_share=0.0, ties=False):
    values = rng.random(n) * rng.choice([1.0, 1e-3, 1e6])
    if ties:
        values = np.round(values * 4) / 4
    values[rng.random(n) < zeros_share] = 0.0
    picked = rng.random(n) < special_share
    values[picked] = rng.choice(SPECIAL, picked.sum())
    return values


def cases(seed, count=400):
    rng = np.random.default_rng(seed)
    for i in range(count):
        n = int(rng.choice([1, 2, 3, 7, 8, 9, 40, 130, 300]))
        m = n if i % 2 else int(rng.integers(1, 50))
        yield (samples(rng, n, special_share=0.15 * (i % 3 == 0), zeros_share=0.2 * (i % 4 == 0), ties=i % 5 == 0),
               samples(rng, m, special_share=0.1 * (i % 7 == 0), zeros_share=0.3 * (i % 2 == 0), ties=i % 5 == 0))


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def test_wasserstein_matches_scipy():
    for u, v in cases(1):
        assert close(_native.wasserstein_distance(u, v), wasserstein_distance(u, v)), (u, v)


@pytest.mark.parametrize("u, v", [([], [1.0]), ([1.0], [])])
def test_wasserstein_refuses_an_empty_sample_as_scipy_does(u, v):
    with pytest.raises(ValueError) as scipy_error:
        wasserstein_distance(u, v)
    with pytest.raises(ValueError) as ours:
        _native.wasserstein_distance(np.array(u), np.array(v))
    assert str(ours.value) == str(scipy_error.value)


@pytest.mark.parametrize("ours, theirs", [
    (_native.jensen_shannon_distance, jensenshannon),
    (_native.kl_divergence, entropy),
], ids=["jensen_shannon", "kl"])
def test_distributions_match_scipy(ours, theirs):
    for u, v in cases(2):
        p, q = u[: min(len(u), len(v))], v[: min(len(u), len(v))]
        assert close(ours(p, q), theirs(p, q)), (p, q)


@pytest.mark.parametrize("p, q", [
    ([], []),                       # no classes: both give 0
    ([0.0, 0.0], [0.5, 0.5]),       # a class without rows: normalising gives NaN
    ([0.5, 0.5], [1.0, 0.0]),       # q = 0 < p: KL is infinite
    ([1.0], [1.0]),
    ([0.2, 0.3, 0.5], [0.2, 0.3, 0.5]),
])
def test_distribution_edge_cases(p, q):
    p, q = np.array(p), np.array(q)
    assert close(_native.jensen_shannon_distance(p, q), jensenshannon(p, q))
    assert close(_native.kl_divergence(p, q), entropy(p, q))


def test_class_distances_are_the_measures_of_every_column():
    rng = np.random.default_rng(3)
    for rows, cols in [(1, 1), (2, 7), (5, 3), (12, 40)]:
        p, q = rng.random((rows, cols)), rng.random((rows, cols))
        p[:, 0] = 0.0  # a class without rows on one side
        if cols > 2:
            p[rng.random(rows) < 0.5, 2] = 0.0
        emd, js, kl = _native.class_distances(p, q)
        for c in range(cols):
            assert close(emd[c], wasserstein_distance(p[:, c], q[:, c]))
            assert close(js[c], jensenshannon(p[:, c], q[:, c]))
            assert close(kl[c], entropy(p[:, c], q[:, c]))


def test_class_distances_need_rows_and_equal_shapes():
    with pytest.raises(ValueError):
        _native.class_distances(np.zeros((0, 3)), np.zeros((0, 3)))
    with pytest.raises(ValueError):
        _native.class_distances(np.zeros((2, 3)), np.zeros((3, 2)))


# ------------------------------------------------------------------------------- KS statistic


def ks_reference(a, b):
    """The statistic as ks_2samp computes it before its exact p-value may round it."""
    a, b = np.sort(a), np.sort(b)
    both = np.concatenate([a, b])
    diffs = np.searchsorted(a, both, side="right") / len(a) - np.searchsorted(b, both, side="right") / len(b)
    low, high = np.clip(-np.min(diffs), 0, 1), np.max(diffs)
    return low if low > high else high


def ks_pairs(rng):
    yield rng.normal(size=1), rng.normal(size=1)
    yield rng.normal(size=20_000), rng.normal(0.02, size=15_000)
    yield np.round(rng.normal(size=30_000) * 3), np.round(rng.normal(0.1, size=30_000) * 3)  # heavy ties
    yield np.full(12_000, 2.5), np.full(11_000, 2.5)  # one value
    outliers = rng.normal(size=40_000)
    outliers[:3] = [1e300, -1e300, 5e299]  # a range so wide that one bucket holds nearly all values
    yield outliers, rng.normal(size=25_000)
    with_inf = rng.normal(size=20_000)
    with_inf[::97] = np.inf
    with_inf[::89] = -np.inf
    yield with_inf, np.concatenate([rng.normal(size=20_000), [np.inf, -0.0, 0.0]])
    yield rng.integers(0, 5, 50_000).astype(float), rng.integers(1, 6, 30_000).astype(float)
    for n in (2, 5, 50, 500):
        yield rng.normal(size=n), rng.normal(0.5, size=n + 3)


def test_ks_statistic_matches_the_reference_and_scipy():
    rng = np.random.default_rng(4)
    for a, b in ks_pairs(rng):
        got = _native.ks_statistic(a, b)
        assert got == ks_reference(a, b)
        scipy_sees_nan = np.isnan(np.sum(a)) or np.isnan(np.sum(b))  # +inf and -inf in one sample
        if max(len(a), len(b)) > 10_000 and not scipy_sees_nan:  # asymptotic mode: the statistic unrounded
            assert got == ks_2samp(a, b).statistic


def test_ks_statistic_flags_nan_and_refuses_empty():
    assert np.isnan(_native.ks_statistic(np.array([1.0, np.nan]), np.array([1.0])))
    with pytest.raises(ValueError):
        _native.ks_statistic(np.array([]), np.array([1.0]))


def test_ks_statistic_from_counts_of_ordered_classes():
    rng = np.random.default_rng(5)
    for k in (1, 2, 6, 40):
        a, b = rng.integers(0, k, 3000), rng.integers(0, k, 2000)
        counts_a, counts_b = np.bincount(a, minlength=k + 2), np.bincount(b, minlength=k + 2)  # empty classes too
        assert _native.ks_statistic_counts(counts_a, counts_b) == ks_reference(a.astype(float), b.astype(float))


# -------------------------------------------------------------------------------- histograms


def edge_sets(rng):
    lo, hi = -3.7, 4.1
    k = 387.3  # a fractional number of bins, as Scott's rule gives
    yield np.arange(0, k + 1) / k * (hi - lo) + lo
    yield np.quantile(rng.normal(size=999), np.linspace(0, 1, 40))  # far from uniform
    yield np.array([-1.0, 0.0, 0.0, 0.0, 1.0, 2.0])  # repeated edges
    yield np.array([0.5, 0.5])
    yield np.array([-1.0, 1.0])
    yield np.array([0.0, 1e-300, 1.0, 1e300])


def test_bin_counts_are_numpy_histogram_counts():
    rng = np.random.default_rng(6)
    for edges in edge_sets(rng):
        values = np.concatenate([rng.normal(size=20_000) * 2, edges, np.nextafter(edges, np.inf),
                                 np.nextafter(edges, -np.inf), [np.nan, np.inf, -np.inf]])
        assert _native.bin_counts(values, edges).tolist() == np.histogram(values, edges)[0].tolist()


# ------------------------------------------------------------------------ conditional tables


@pytest.mark.parametrize("n_cuts", [1, 3, 10, 32, 33, 200])
def test_digitize_codes_are_numpy_digitize_minus_one(n_cuts):
    rng = np.random.default_rng(n_cuts)
    cuts = np.sort(np.round(rng.normal(size=n_cuts), 1))  # ties among the cut points
    values = np.concatenate([rng.normal(size=5000), cuts, [np.inf, -np.inf, -0.0, np.nan]])
    values = np.round(values, 1)
    got = _native.digitize_codes(values, cuts)
    want = np.digitize(values, cuts) - 1
    want[np.isnan(values)] = -1
    assert got.tolist() == want.tolist()


def test_digitize_codes_refuse_unordered_cut_points():
    for cuts in ([], [2.0, 1.0], [0.0, np.nan]):
        with pytest.raises(ValueError):
            _native.digitize_codes(np.zeros(3), np.array(cuts))


def table_reference(target, feature, n_target, n_feature):
    paired = (target >= 0) & (feature >= 0)
    n = paired.sum()
    counts = np.bincount(target[paired] * n_feature + feature[paired], minlength=n_target * n_feature)
    counts = counts.reshape(n_target, n_feature).astype(float)
    with np.errstate(divide="ignore", invalid="ignore"):
        share = counts.sum(axis=0) / n
        return np.where(share > 0, (counts / n) / share, 0.0)


@pytest.mark.parametrize("n, n_target, n_feature", [(0, 2, 3), (1, 1, 1), (500, 3, 7), (20_000, 4, 10)])
def test_conditional_table_matches_the_reference(n, n_target, n_feature):
    rng = np.random.default_rng(n)
    target = rng.integers(-1, n_target, n)
    feature = rng.integers(-1, n_feature - 1, n)  # the last feature class stays empty
    got = _native.conditional_table(target, n_target, feature, n_feature).reshape(n_target, n_feature)
    assert np.array_equal(got, table_reference(target, feature, n_target, n_feature))
    assert not got[:, -1].any()


@pytest.mark.parametrize("n_cuts", [1, 4, 10, 17, 40])
def test_binned_table_is_the_table_of_the_digitized_values(n_cuts):
    rng = np.random.default_rng(40 + n_cuts)
    values = np.round(rng.normal(size=7000), 1)
    values[::13] = np.nan
    cuts = np.quantile(values[~np.isnan(values)], np.arange(n_cuts) / n_cuts)
    target = rng.integers(-1, 3, len(values))
    got = _native.conditional_table_binned(target, 3, values, cuts)
    codes = _native.digitize_codes(values, cuts)
    assert np.array_equal(got, _native.conditional_table(target, 3, codes, n_cuts))


def test_conditional_table_checks_its_codes():
    with pytest.raises(ValueError):
        _native.conditional_table(np.array([0, 2]), 2, np.array([0, 0]), 1)
    with pytest.raises(ValueError):
        _native.conditional_table(np.array([0]), 1, np.array([0, 0]), 1)
