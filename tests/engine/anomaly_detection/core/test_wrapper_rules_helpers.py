"""Association statistics of feature reduction: the worked numbers, degenerate inputs and failures."""
import math

import numpy as np
import pytest
from scipy import stats

from vemo_ostrel.engine.anomaly_detection.core.wrapper_rules_helpers import (
    _chi2_contingency,
    _cramers_v,
    _kruskal_wallis_test,
    _pearson_corr,
    _rankdata,
    _spearman_corr,
    _spearman_corr_matrix,
)

nan = math.nan


@pytest.mark.parametrize(
    "values, ranks",
    [
        ([10, 20, 20, 30], [1, 2, 2, 3]),
        ([3.0, 1.0, 2.0], [3, 1, 2]),
        ([5.0], [1]),
        ([2.0, nan, 1.0, nan], [2, 3, 1, 4]),
        ([0.0, -0.0, math.inf, math.inf], [1, 1, 2, 2]),
    ],
)
def test_dense_ranks(values, ranks):
    assert _rankdata(np.array(values, dtype=float)).tolist() == ranks


@pytest.mark.parametrize(
    "func, x, y, expected",
    [
        (_pearson_corr, [4.0, 4.0, 4.0], [1.0, 5.0, 2.0], 0.0),
        (_pearson_corr, [1, 2, 3], [3, 2, 1], -1.0),
        (_pearson_corr, [1, 7, 3], [1, 7, 3], 1.0),
        (_pearson_corr, [2.0], [9.0], 0.0),
        (_spearman_corr, [2.0], [9.0], 0.0),
        (_spearman_corr, [1, 10, 100], [1, 2, 3], 1.0),
        # dense ranks (1, 1, 2, 3), not average ranks: 3.5 / sqrt(13.75), not 0.948683
        (_spearman_corr, [1, 1, 2, 3], [1, 2, 3, 4], 3.5 / math.sqrt(13.75)),
    ],
)
def test_coefficients(func, x, y, expected):
    assert func(np.array(x, dtype=float), np.array(y, dtype=float)) == expected


def test_pearson_failures():
    with pytest.raises(ZeroDivisionError):
        _pearson_corr(np.array([]), np.array([]))
    with pytest.raises(IndexError):
        _pearson_corr(np.array([1.0, 2.0]), np.array([1.0]))
    assert math.isnan(_pearson_corr(np.array([1.0, nan, 3.0]), np.array([1.0, 2.0, 4.0])))


def test_spearman_matrix_symmetry_constant_column_and_nan():
    data = np.array([[1.0, 5.0, 7.0, 2.0], [2.0, 3.0, 7.0, nan], [3.0, 4.0, 7.0, 1.0], [4.0, 1.0, 7.0, nan]])
    m = _spearman_corr_matrix(data)
    assert m.shape == (4, 4)
    assert np.array_equal(m, m.T)
    assert m[0, 0] == m[1, 1] == m[3, 3] == 1.0
    assert (m[2] == 0.0).all() and (m[:, 2] == 0.0).all()
    assert np.isfinite(m).all()
    assert m[0, 1] == _spearman_corr(data[:, 0], data[:, 1])


def test_spearman_matrix_shapes():
    assert (_spearman_corr_matrix(np.array([[1.0, 2.0, 3.0]])) == 0.0).all()
    assert _spearman_corr_matrix(np.zeros((3, 0))).shape == (0, 0)
    with pytest.raises(IndexError):
        _spearman_corr_matrix(np.zeros((0, 2)))
    with pytest.raises(IndexError):
        _spearman_corr_matrix(np.array([1.0, 2.0]))


@pytest.mark.parametrize(
    "table, chi2, v",
    [
        ([[10, 20], [30, 40]], 4 / 12 + 4 / 18 + 4 / 28 + 4 / 42, 0.0),  # not Yates' 0.446429
        ([[0, 0], [0, 0]], 0.0, 0.0),
        ([[3, 7, 0]], 0.0, 0.0),
        ([[1, 0], [0, 1]], 2.0, 0.0),
        ([[1]], 0.0, 0.0),
        ([[20, 5], [5, 20]], 18.0, 0.588784),
        ([[10, 0, 5], [0, 10, 5]], 20.0, 0.786796),
    ],
)
def test_chi2_and_cramers_v_worked_numbers(table, chi2, v):
    t = np.array(table)
    assert _chi2_contingency(t) == pytest.approx(chi2, rel=1e-12)
    assert _cramers_v(t) == pytest.approx(v, abs=5e-7)


def test_chi2_first_worked_number_to_six_places():
    assert round(_chi2_contingency(np.array([[10, 20], [30, 40]])), 6) == 0.793651


@pytest.mark.parametrize("shape", [(0, 3), (3, 0)])
def test_tables_without_cells_give_zero(shape):
    assert _chi2_contingency(np.zeros(shape)) == 0.0
    assert _cramers_v(np.zeros(shape)) == 0.0


def test_a_table_must_have_two_dimensions():
    with pytest.raises(ValueError):
        _cramers_v(np.array([1, 2, 3]))


@pytest.mark.parametrize(
    "groups, h, p",
    [
        ([[1, 2, 3], [4, 5, 6]], 3.857143, 0.049535),
        ([[1, 2, 2], [2, 3, 4]], 2.333333, 0.126630),  # no tie correction (not 2.634409)
        ([[1, 2], [3, 4], [5, 6]], 4.571429, 0.101701),
        ([[5, 5], [5, 5, 5]], 0.0, 1.0),
    ],
)
def test_kruskal_wallis_worked_numbers(groups, h, p):
    got_h, got_p = _kruskal_wallis_test([np.array(g, dtype=float) for g in groups])
    assert round(float(got_h), 6) == h
    assert round(float(got_p), 6) == p


def test_kruskal_wallis_p_value_is_one_minus_cdf_not_the_survival_function():
    # two far-apart groups: H is large enough that the cdf rounds to 1 while the tail is still positive
    h, p = _kruskal_wallis_test([np.arange(200, dtype=float), np.arange(200, 400, dtype=float)])
    assert h > 100 and p == 0.0
    assert stats.chi2.sf(h, 1) > 0.0


@pytest.mark.parametrize("groups", [[], [np.array([1.0, 2.0])]])
def test_kruskal_wallis_fewer_than_two_groups(groups):
    h, p = _kruskal_wallis_test(groups)
    assert math.isnan(h) and math.isnan(p)


def test_kruskal_wallis_empty_groups():
    h, p = _kruskal_wallis_test([np.array([1.0, 2.0]), np.array([])])
    assert math.isnan(h) and math.isnan(p)
    with pytest.raises(ZeroDivisionError):
        _kruskal_wallis_test([np.array([]), np.array([])])


def test_kruskal_wallis_nan_value_gives_nan_as_scipy_ranks_propagate():
    h, p = _kruskal_wallis_test([np.array([1.0, nan]), np.array([3.0, 4.0])])
    assert math.isnan(h) and math.isnan(p)
