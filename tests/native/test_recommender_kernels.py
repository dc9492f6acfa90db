"""Recommender kernels against plain pandas/scikit-learn on random data with NaN, infinities,
ties, empty and one-element inputs."""
import numpy as np
import pandas as pd
import pytest
from sklearn.metrics.pairwise import cosine_similarity

from vemo_ostrel import _native


def _scores(rng, n):
    values = rng.integers(-3, 4, n).astype(float)  # ties
    kind = rng.random(n)
    values[kind < 0.1] = np.nan
    values[(kind >= 0.1) & (kind < 0.15)] = np.inf
    values[(kind >= 0.15) & (kind < 0.2)] = -np.inf
    values[(kind >= 0.2) & (kind < 0.25)] = -0.0
    return values


def _reference_top_k(codes, scores, k):
    df = pd.DataFrame({"g": np.where(codes < 0, np.nan, codes), "s": scores})
    top = df.sort_values(["g", "s"], ascending=[True, False]).groupby("g").head(k)
    position = (k + 1) - top.groupby("g")["s"].rank(method="first")
    return top.index.to_numpy(), position.to_numpy()


@pytest.mark.parametrize("seed", range(40))
def test_group_top_k_matches_pandas_sort_head_and_rank(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([0, 1, 2, 7, 50, 400]))
    n_groups = int(rng.integers(1, 6))
    codes = rng.integers(-1, n_groups, n)
    scores = _scores(rng, n)
    k = int(rng.choice([0, 1, 2, 3, 40, 1000]))
    rows, offsets, position = _native.rec_group_top_k(codes, n_groups, scores, k)
    want_rows, want_position = _reference_top_k(codes, scores, k)
    np.testing.assert_array_equal(rows, want_rows)
    np.testing.assert_array_equal(position, want_position)
    sizes = np.bincount(codes[codes >= 0], minlength=n_groups)
    np.testing.assert_array_equal(np.diff(offsets), np.minimum(sizes, k))
    assert offsets[0] == 0


def test_group_top_k_refuses_codes_beyond_the_group_count():
    with pytest.raises(ValueError, match="code out of range"):
        _native.rec_group_top_k(np.array([0, 2]), 2, np.array([1.0, 2.0]), 3)
    with pytest.raises(ValueError, match="same length"):
        _native.rec_group_top_k(np.array([0, 1]), 2, np.array([1.0]), 3)
    with pytest.raises(ValueError, match="negative"):
        _native.rec_group_top_k(np.array([0]), 1, np.array([1.0]), -1)


def _reference_join(lg, lk, rg, rk):
    left = pd.DataFrame({"g": lg, "k": lk, "l": np.arange(len(lg))})
    right = pd.DataFrame({"g": rg, "k": rk, "r": np.arange(len(rg))})
    merged = left.merge(right, on=["g", "k"], how="left")
    return merged["l"].to_numpy(), merged["r"].fillna(-1).astype(np.int64).to_numpy()


@pytest.mark.parametrize("seed", range(30))
def test_left_join_matches_pandas_left_merge(seed):
    rng = np.random.default_rng(seed)
    n_left, n_right = (int(v) for v in rng.choice([0, 1, 3, 30, 200], 2))
    n_groups = int(rng.integers(1, 5))
    keys = int(rng.choice([1, 3, 50]))  # few keys: repeated right rows; many: wide buckets
    lg, rg = rng.integers(0, n_groups, n_left), rng.integers(0, n_groups, n_right)
    lk, rk = rng.integers(0, keys, n_left), rng.integers(0, keys, n_right)
    left_rows, right_rows = _native.rec_left_join(lg, lk, rg, rk, n_groups)
    want_left, want_right = _reference_join(lg, lk, rg, rk)
    np.testing.assert_array_equal(left_rows, want_left)
    np.testing.assert_array_equal(right_rows, want_right)


def test_left_join_refuses_group_codes_out_of_range():
    with pytest.raises(ValueError, match="out of range"):
        _native.rec_left_join(np.array([0]), np.array([0]), np.array([-1]), np.array([0]), 1)


def _matrix(rng, n, d):
    x = rng.normal(size=(n, d))
    x[rng.random(n) < 0.1] = 0.0  # zero rows: similarity 0 with everything
    x[rng.random(n) < 0.05] = 1e-17  # below scikit-learn's 10 * eps: left unscaled
    if n:
        x[rng.integers(0, n)] = x[rng.integers(0, n)]  # a duplicated row
    return x


@pytest.mark.parametrize("seed", range(20))
def test_cosine_offdiagonal_sum_matches_scikit_learn(seed):
    rng = np.random.default_rng(seed)
    x = _matrix(rng, int(rng.choice([1, 2, 5, 300])), int(rng.choice([1, 3, 16])))
    s = cosine_similarity(x)
    want = s.sum() - np.trace(s)
    got = _native.rec_cosine_offdiagonal_sum(x)
    assert got == pytest.approx(want, rel=1e-9, abs=1e-12)


def test_cosine_offdiagonal_sum_of_nonnegative_profiles_keeps_its_precision():
    rng = np.random.default_rng(5)
    x = rng.random((2000, 8))  # every pair similar: the sum is large, cancellation mild
    s = cosine_similarity(x)
    assert _native.rec_cosine_offdiagonal_sum(x) == pytest.approx(s.sum() - np.trace(s), rel=1e-12)


@pytest.mark.parametrize("seed", range(20))
def test_group_mean_cosine_matches_scikit_learn_per_group(seed):
    rng = np.random.default_rng(seed)
    sizes = rng.choice([0, 1, 2, 3, 10, 70, 150], int(rng.integers(1, 6)))  # > 64 takes the identity
    x = _matrix(rng, int(sizes.sum()), int(rng.choice([1, 4])))
    offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
    got = _native.rec_group_mean_cosine(x, offsets)
    for g, size in enumerate(sizes):
        if size < 2:
            assert np.isnan(got[g])
            continue
        s = cosine_similarity(x[offsets[g] : offsets[g + 1]])
        want = (s.sum() - np.trace(s)) / (size * (size - 1))
        assert got[g] == pytest.approx(want, rel=1e-9, abs=1e-12)


def test_group_mean_cosine_keeps_exact_zeros_of_orthogonal_rows():
    x = np.array([[1.0, 1.0], [1.0, -1.0]])
    assert _native.rec_group_mean_cosine(x, np.array([0, 2]))[0] == 0.0


def test_group_mean_cosine_checks_its_offsets():
    x = np.ones((3, 2))
    with pytest.raises(ValueError, match="out of range"):
        _native.rec_group_mean_cosine(x, np.array([0, 4]))
    with pytest.raises(ValueError, match="decrease"):
        _native.rec_group_mean_cosine(x, np.array([0, 2, 1]))
