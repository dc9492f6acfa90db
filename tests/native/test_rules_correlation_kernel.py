import itertools
import warnings

import numpy as np
import pytest
from scipy import stats

from vemo_ostrel import _native


def _scipy_pairs(matrix, method):
    correlate = stats.pearsonr if method == "pearson" else stats.spearmanr
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i, j in itertools.combinations(range(matrix.shape[1]), 2):
            try:
                out.append(float(correlate(matrix[:, i], matrix[:, j])[0]))
            except ValueError:  # pearsonr refuses NaN and inf past two rows: the kernel says NaN
                out.append(np.nan)
    return np.array(out)


def _kernel_pairs(matrix, method, n_threads=0):
    values = np.asfortranarray(matrix, dtype=np.float64).ravel(order="F")
    return _native.correlation_pairs(values, matrix.shape[0], matrix.shape[1], method == "spearman", n_threads)


def _messy_matrix(seed, rows):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=rows)
    columns = [
        base,
        base * 3 + rng.normal(scale=0.1, size=rows),  # strongly correlated
        -base + rng.normal(size=rows),
        rng.integers(0, 4, size=rows).astype(float),  # many ties
        np.full(rows, 2.5),  # constant
        np.where(rng.random(rows) < 0.2, np.nan, base),  # NaN
        np.where(rng.random(rows) < 0.2, np.inf, rng.normal(size=rows)),  # +inf: Spearman still ranks it
        np.where(rng.random(rows) < 0.1, -np.inf, rng.exponential(size=rows) * 1e6 + 1e9),  # large offset
        rng.random(rows) > 0.5,
    ]
    matrix = np.column_stack(columns).astype(float)
    if rows:
        matrix[0, 5] = np.nan  # a NaN in the first row is not a constant column
    return matrix


@pytest.mark.parametrize("method", ["pearson", "spearman"])
@pytest.mark.parametrize("seed, rows", [(0, 2), (1, 3), (2, 17), (3, 250), (4, 3001)])
def test_pairs_agree_with_scipy(method, seed, rows):
    matrix = _messy_matrix(seed, rows)
    expected = _scipy_pairs(matrix, method)
    got = _kernel_pairs(matrix, method)
    assert got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expected))
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_nan_rules(method):
    x = np.array([1.0, 2.0, 3.0, 4.0])
    matrix = np.column_stack([x, x[::-1], np.full(4, 7.0), [np.nan, 1, 2, 3], [np.inf, 1, 2, 3], [np.inf] * 4])
    got = _kernel_pairs(matrix, method)
    pairs = list(itertools.combinations(range(6), 2))
    by_pair = dict(zip(pairs, got))
    assert by_pair[(0, 1)] == -1.0
    for pair, value in by_pair.items():
        if 2 in pair or 3 in pair or 5 in pair or (method == "pearson" and 4 in pair):
            assert np.isnan(value), pair
    if method == "spearman":
        assert by_pair[(0, 4)] == pytest.approx(stats.spearmanr(x, [np.inf, 1, 2, 3])[0], abs=1e-12)


@pytest.mark.parametrize("cols", [0, 1])
@pytest.mark.parametrize("rows", [0, 1, 5])
def test_fewer_than_two_columns_give_no_pairs(rows, cols):
    assert _kernel_pairs(np.zeros((rows, cols)), "spearman").shape == (0,)


def test_one_row_gives_nan_and_threads_do_not_change_results():
    assert np.isnan(_kernel_pairs(np.array([[1.0, 2.0]]), "spearman")).all()
    matrix = _messy_matrix(9, 500)
    single = _kernel_pairs(matrix, "pearson", n_threads=1)
    np.testing.assert_array_equal(single, _kernel_pairs(matrix, "pearson", n_threads=4))


def test_wrong_sizes_are_refused():
    with pytest.raises(ValueError, match="rows \\* cols"):
        _native.correlation_pairs(np.zeros(5), 2, 3, True)


@pytest.mark.parametrize("seed", range(4))
def test_average_ranks_equal_rankdata(seed):
    rng = np.random.default_rng(seed)
    column = np.concatenate([rng.integers(-3, 3, size=40).astype(float), [np.inf, -np.inf, 0.0, -0.0], rng.normal(size=7)])
    rng.shuffle(column)
    np.testing.assert_array_equal(_native.average_ranks(column), stats.rankdata(column))
    assert _native.average_ranks(np.array([], dtype=float)).shape == (0,)
