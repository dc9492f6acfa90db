"""Exploratory-tree kernels against SciPy's two-sample test and a plain containment reference."""
import numpy as np
import pytest
from scipy.stats import ks_2samp

from vemo_ostrel import _native
from vemo_ostrel.core.algorithms.eda_decisiontree import subset_matrix, target_ranks

NO_CODES = np.zeros(0, dtype=np.int64)


def _target(rng, n, kind):
    if kind == "ties":
        return rng.integers(0, 6, n).astype(float)
    if kind == "ints":
        return rng.integers(-3, 4, n)
    y = rng.normal(size=n)
    if kind == "inf" and n > 2:
        y[0], y[1], y[2] = np.inf, np.inf, -np.inf  # both infinities: the test answers NaN
    if kind == "posinf" and n > 2:
        y[0], y[-1] = np.inf, np.inf
    if kind == "neginf" and n > 2:
        y[1] = -np.inf
    if kind == "nan" and n:
        y[n // 2] = np.nan
    return y


ROWS, BLOCKS = 1, 2  # the kernel's two ways to the cut sides' distances


def _kernel(y, rows, buckets, rule, n_candidates, codes=NO_CODES, n_codes=0, method=0, n_threads=0):
    ranks, cdf = target_ranks(y)
    order = np.argsort(ranks[rows], kind="stable")
    counts, dist = _native.eda_ks_sides(ranks[rows][order], np.asarray(buckets, dtype=np.int64)[order], rule,
                                        n_candidates, codes, n_codes, cdf, len(y), n_threads, method)
    return counts.reshape(-1, 2), dist.reshape(-1, 2)


def _expected(y, node_y, sides):
    """The test's statistic of each side against the whole target; NaN when a side has under 2 rows."""
    if min(side.sum() for side in sides) < 2:
        return [np.nan, np.nan]
    return [ks_2samp(y, node_y[side])[0] for side in sides]


def _same_bits(got, want):
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    return np.array_equal(got.view(np.int64), want.view(np.int64)) or np.array_equal(got, want, equal_nan=True)


@pytest.mark.parametrize("method", [ROWS, BLOCKS])
@pytest.mark.parametrize("n", [12, 400, 10000, 10001, 23000])
@pytest.mark.parametrize("kind", ["normal", "ties", "ints", "inf", "posinf", "neginf", "nan"])
def test_cut_sides_are_the_tests_statistic_bit_for_bit(n, kind, method):
    rng = np.random.default_rng(n + len(kind))
    y = _target(rng, n, kind)
    rows = np.sort(rng.choice(n, size=max(2, n * 2 // 3), replace=False))
    x = rng.integers(0, 8, len(rows)).astype(float)
    x[rng.random(len(rows)) < 0.1] = np.nan
    cuts = np.array([-1.0, 0.0, 2.0, 3.5, 6.0, 7.0])
    buckets = np.searchsorted(cuts, x, side="left")
    buckets[np.isnan(x)] = -1
    counts, dist = _kernel(y, rows, buckets, 0, len(cuts), method=method)
    for k, cut in enumerate(cuts):
        sides = (x <= cut, x > cut)
        assert counts[k].tolist() == [int(s.sum()) for s in sides]
        assert _same_bits(dist[k], _expected(y, y[rows], sides))


@pytest.mark.parametrize("n, share, x_kind", [
    (7, 1.0, "normal"),          # fewer rows than a block
    (300, 0.5, "ints"),          # tied values: a cut between every pair of distinct ones
    (3000, 0.7, "normal"),       # a cut at every distinct value, as a small node takes them
    (20000, 0.3, "ints"),        # over the exact-statistic size
    (20000, 0.9, "normal"),
])
@pytest.mark.parametrize("kind", ["normal", "ties", "ints", "inf"])
def test_blocks_give_the_row_pass_bits_for_many_cuts(n, share, x_kind, kind):
    rng = np.random.default_rng(n + len(kind) + len(x_kind))
    y = _target(rng, n, kind)
    rows = np.sort(rng.choice(n, size=max(2, int(n * share)), replace=False))
    # a side that follows the target, so that the largest distances are not where the bounds are loosest
    x = np.asarray(y[rows], dtype=float) + rng.normal(size=len(rows)) if kind != "inf" else rng.normal(size=len(rows))
    if x_kind == "ints":
        x = np.round(np.nan_to_num(x, posinf=9, neginf=-9) * 3)
    x[rng.random(len(rows)) < 0.1] = np.nan
    cuts = np.unique(x[~np.isnan(x)])
    buckets = np.searchsorted(cuts, x, side="left")
    buckets[np.isnan(x)] = -1
    rows_counts, rows_dist = _kernel(y, rows, buckets, 0, len(cuts), method=ROWS)
    for n_threads in (1, 3):
        counts, dist = _kernel(y, rows, buckets, 0, len(cuts), method=BLOCKS, n_threads=n_threads)
        assert np.array_equal(counts, rows_counts) and _same_bits(dist, rows_dist)
    for k in rng.choice(len(cuts), size=min(len(cuts), 6), replace=False):
        sides = (x <= cuts[k], x > cuts[k])
        assert _same_bits(rows_dist[k], _expected(y, y[rows], sides))


@pytest.mark.parametrize("n", [30, 5000, 12000])
@pytest.mark.parametrize("kind", ["normal", "ties", "nan"])
def test_code_sides_put_missing_values_on_the_right(n, kind):
    rng = np.random.default_rng(n)
    y = _target(rng, n, kind)
    rows = np.arange(n)
    codes = rng.integers(-1, 4, n)  # -1: a missing category
    candidates = np.array([0, 3, -1, 1, 2], dtype=np.int64)  # -1: a missing candidate matches no row
    counts, dist = _kernel(y, rows, codes, 1, len(candidates), candidates, 4)
    for k, code in enumerate(candidates):
        left = codes == code if code >= 0 else np.zeros(n, dtype=bool)
        sides = (left, ~left)
        assert counts[k].tolist() == [int(left.sum()), int((~left).sum())]
        assert _same_bits(dist[k], _expected(y, y, sides))


@pytest.mark.parametrize("method", [ROWS, BLOCKS])
@pytest.mark.parametrize("m, n_cuts", [(0, 3), (1, 2), (3, 0), (2, 1), (4, 20)])
def test_small_nodes_count_sides_and_score_none_below_two_rows(m, n_cuts, method):
    y = np.array([3.0, 1.0, 2.0, 2.0, 5.0])
    rows = np.arange(m)
    buckets = np.zeros(m, dtype=np.int64)
    counts, dist = _kernel(y, rows, buckets, 0, n_cuts, method=method)
    assert counts.shape == (n_cuts, 2) and (counts[:, 0] == m).all() and (counts[:, 1] == 0).all()
    assert np.isnan(dist).all()


@pytest.mark.parametrize("ranks, buckets, rule, n, codes, n_codes, message", [
    ([1, 0], [0, 0], 0, 1, NO_CODES, 0, "ascend"),
    ([0, 5], [0, 0], 0, 1, NO_CODES, 0, "rank out of range"),
    ([0, 1], [0, 2], 0, 1, NO_CODES, 0, "bucket out of range"),
    ([0, 1], [0, -2], 0, 1, NO_CODES, 0, "bucket out of range"),
    ([0, 1], [0, 1], 1, 2, np.array([0], dtype=np.int64), 2, "one code per candidate"),
    ([0, 1], [0, 1], 1, 1, np.array([2], dtype=np.int64), 2, "candidate code out of range"),
    ([0, 1], [0, 1], 7, 1, NO_CODES, 0, "unknown side rule"),
    ([0, 1], [0, 1], 0, 1, NO_CODES, 0, "unknown method"),
])
def test_bad_inputs_are_refused(ranks, buckets, rule, n, codes, n_codes, message):
    method = 3 if message == "unknown method" else 0
    with pytest.raises(ValueError, match=message):
        _native.eda_ks_sides(np.array(ranks, dtype=np.int64), np.array(buckets, dtype=np.int64), rule, n, codes,
                             n_codes, np.array([0.5, 1.0]), 2, 0, method)


def _is_mask_subset(asuperset, asubset):
    return int(np.sum((asuperset & asubset) == asubset)) == len(asuperset)


@pytest.mark.parametrize("n", [1, 63, 64, 65, 1000])
def test_subset_matrix_matches_the_pairwise_reference(n):
    rng = np.random.default_rng(n)
    base = rng.random(n) < 0.6
    masks = [base, base & (rng.random(n) < 0.5), base.copy(), np.zeros(n, dtype=bool), ~base,
             rng.random(n) < 0.3, np.ones(n, dtype=bool)]
    got = subset_matrix(masks)
    want = np.array([[_is_mask_subset(a, b) for b in masks] for a in masks])
    assert got.dtype == bool and np.array_equal(got, want)


def test_subset_matrix_of_no_masks_is_empty():
    assert subset_matrix([]).shape == (0, 0)
    with pytest.raises(ValueError):
        _native.eda_subset_matrix(np.zeros(3, dtype=np.uint64), 2)
