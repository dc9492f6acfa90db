"""Association statistics that decide which columns take part in rule mining.

The loops run in the native ``rules`` kernels; these functions keep the arguments, the failures
and the undefined values of the plain definitions.
"""

import numpy as np
from scipy import stats

from vemo_ostrel import _native


def _vector(a) -> np.ndarray:
    return np.ascontiguousarray(a, dtype=np.float64).reshape(-1)


def _spearman_corr_matrix(data):
    """Spearman coefficient (dense ranks) of every ordered pair of columns of a rows x columns array."""
    arr = np.asarray(data, dtype=np.float64)
    arr.shape[1]  # below two dimensions there is no column count: IndexError
    return _native.rules_spearman_matrix(np.asfortranarray(arr))


def _spearman_corr(x, y):
    """Pearson's coefficient of the dense ranks of ``x`` and of ``y`` (0.0 without spread)."""
    return _pearson_corr(_rankdata(x), _rankdata(y))


def _rankdata(a):
    """Dense ranks from 1.0; each NaN takes its own rank above every number."""
    return _native.rules_dense_ranks(_vector(a))


def _pearson_corr(x, y):
    """Pearson's coefficient, sums in index order, 0.0 when the denominator is 0."""
    x = _vector(x)
    y = _vector(y)
    if len(x) == 0:
        raise ZeroDivisionError("float division by zero")
    return float(_native.rules_pearson(x, y))


def _table(observed: np.ndarray) -> np.ndarray:
    n_rows, n_cols = observed.shape  # a shape of any other length fails here, as unpacking does
    return np.ascontiguousarray(observed, dtype=np.float64).reshape(n_rows, n_cols)


def _chi2_contingency(observed: np.ndarray) -> float:
    """Pearson's chi-square of a contingency table, without continuity correction."""
    return float(_native.rules_chi2_table(_table(np.asarray(observed))))


def _cramers_v(confusion_matrix: np.ndarray) -> float:
    """Cramer's V with the Bergsma-Wicher bias correction; 0.0 when undefined."""
    return float(_native.rules_cramers_v_table(_table(np.asarray(confusion_matrix))))


def _kruskal_wallis_test(groups: list) -> tuple:
    """Kruskal-Wallis H (no tie correction) and 1 - chi2.cdf(H, groups - 1)."""
    if len(groups) < 2:
        return np.nan, np.nan
    arrays = [np.asarray(g, dtype=np.float64).reshape(-1) for g in groups]
    sizes = np.array([len(g) for g in arrays], dtype=np.int64)
    n_total = int(sizes.sum())
    if n_total == 0:
        raise ZeroDivisionError("division by zero")
    group_of = np.repeat(np.arange(len(arrays), dtype=np.int64), sizes)
    h_stat = np.float64(_native.rules_kruskal_h(np.concatenate(arrays), group_of, len(arrays)))
    p_value = 1 - stats.chi2.cdf(h_stat, len(groups) - 1)
    return h_stat, p_value
