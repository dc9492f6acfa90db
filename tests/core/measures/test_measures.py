"""Correlation measures: registry, worked values, references and the batched forms."""
import functools
import math
import warnings
from collections import Counter

import numpy as np
import pandas as pd
import pytest
import scipy.stats as stats

import vemo_ostrel.core.measures as measures_package
from vemo_ostrel.core.measures.measures import (
    CORRELATION_MEASURES,
    Measure,
    association,
    correlation_measure,
    cramersv,
    cramersv_batch,
    epsilonSquare,
    epsilonSquare_batch,
    pearsons,
    pearsons_batch,
    pointbiserial,
    pointbiserial_batch,
    rankbiserial,
    rankbiserial_batch,
    spearmans,
)


@pytest.fixture(autouse=True)
def restore_registry():
    saved = list(CORRELATION_MEASURES)
    yield
    CORRELATION_MEASURES[:] = saved


# ---- references: the statistics as the library facilities give them ----------------------------


def ref_pearsons(x, y):
    if len(x) < 2 or len(y) < 2:
        return np.nan
    with np.errstate(all="ignore"):
        return np.corrcoef(x, y)[0, 1]


def ref_cramersv(x, y):
    if len(x) < 2:
        return np.nan
    frame = pd.DataFrame({"x": x, "y": y})
    table = pd.crosstab(frame["x"], frame["y"])
    if table.shape[1] < 2 or table.shape[0] < 2:
        return np.nan
    c = table.to_numpy()
    col_sum, row_sum = c.sum(axis=0), c.sum(axis=1)
    n = col_sum.sum()
    chi2 = 0.0
    for i in range(len(row_sum)):
        for j in range(len(col_sum)):
            e = row_sum[i] * col_sum[j] / n
            chi2 += (c[i][j] - e) ** 2 / e
    return math.sqrt(chi2 / n / min(len(row_sum) - 1, len(col_sum) - 1))


def ref_rankbiserial(x, y):
    if len(x) < 2:
        return np.nan
    counts = Counter(x)
    if len(counts) == 1:
        return np.nan
    categories = list(dict.fromkeys(x))
    x, y = np.asarray(x), np.asarray(y, dtype=float)
    kept = None
    for i, a in enumerate(categories):
        for b in categories[i + 1:]:
            u = stats.mannwhitneyu(y[x == a], y[x == b]).statistic
            value = 2 * u / (counts[a] * counts[b]) - 1
            if kept is None or abs(value) > abs(kept):
                kept = value
    return kept


def ref_epsilon(x, y):
    if len(x) < 2:
        return np.nan
    categories = list(dict.fromkeys(x))
    if len(categories) == 1:
        return np.nan
    x, y = np.asarray(x), np.asarray(y, dtype=float)
    try:
        h = stats.kruskal(*[y[x == c] for c in categories]).statistic
    except ValueError:  # every value equal
        return np.nan
    n = len(y)
    return h * (n + 1) / (n ** 2 - 1)


def ranks_only(values):
    """Infinities as finite extremes: the same order, so the same rank statistics. SciPy's quick NaN check
    sums a sample, which turns a group holding both infinities into NaN."""
    return np.clip(np.asarray(values, dtype=float), -1e300, 1e300)


def close(got, want, abs_tol=0.0):
    if np.isnan(want):
        return np.isnan(got)
    return got == want or math.isclose(got, want, rel_tol=1e-12, abs_tol=abs_tol)


# numpy.corrcoef sums its cross products in BLAS: near 0 both sides carry ~1e-17 of rounding
PEARSON_ABS_TOL = 1e-15


# ---- registry -----------------------------------------------------------------------------------


def test_registry_after_import():
    names = ["pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]
    assert [m.__name__ for m in CORRELATION_MEASURES] == names
    assert CORRELATION_MEASURES == [pearsons, spearmans, cramersv, pointbiserial, rankbiserial, epsilonSquare]
    assert measures_package.CORRELATION_MEASURES is CORRELATION_MEASURES
    assert measures_package.Measure is Measure


def test_user_measures_are_appended_each_time_they_are_declared():
    def f(x, y):
        return 0.5

    first = correlation_measure(f)
    second = correlation_measure(f)
    assert CORRELATION_MEASURES[-2:] == [first, second] and first is not second
    assert first([1], [2]) == Measure("f", 0.5)
    nameless = correlation_measure(functools.partial(f))
    with pytest.raises(AttributeError):
        nameless([1], [2])


@pytest.mark.parametrize("measure", [pearsons, spearmans, cramersv, pointbiserial, rankbiserial, epsilonSquare])
def test_keywords_and_positions_give_the_same_record(measure):
    x, y = [0, 1, 0, 1, 1, 0], [1.0, 2.0, 0.5, 3.0, 2.5, 1.5]
    assert measure(x=x, y=y) == measure(x, y)
    assert measure(x, y).name == measure.__name__


# ---- worked values ------------------------------------------------------------------------------

WORKED = [
    (pearsons, [1], [2], np.nan),
    (pearsons, [1, 2], [3], np.nan),
    (pearsons, [1, 2, 3], [2, 4, 6], 1.0),
    (pearsons, [1, 2, 3], [3, 2, 1], -1.0),
    (pearsons, [4, 4, 4], [1, 2, 3], np.nan),
    (pointbiserial, [0, 1, 1, 0], [1.0, 3.0, 5.0, 1.0], np.corrcoef([0, 1, 1, 0], [1.0, 3.0, 5.0, 1.0])[0, 1]),
    (spearmans, [1, 2, 3], [1, 4, 9], 1.0),
    (cramersv, ["a", "a", "b", "b"], ["u", "u", "v", "v"], 1.0),
    (cramersv, ["a", "a", "b", "b"], ["u", "v", "u", "v"], 0.0),
    (cramersv, list("aabbcc"), list("uuvvuv"), math.sqrt(2 / 3)),
    (cramersv, ["a"], ["u"], np.nan),
    (cramersv, ["a", "a", "a"], ["u", "v", "u"], np.nan),
    (cramersv, ["a", "b", "a"], ["u", "u", "u"], np.nan),
    (rankbiserial, ["a", "a", "b", "b"], [3, 4, 1, 2], 1.0),
    (rankbiserial, ["a", "a", "b", "b"], [1, 2, 3, 4], -1.0),
    (rankbiserial, ["a", "a", "b", "b"], [1, 2, 2, 3], -0.75),
    (rankbiserial, ["a", "a", "b", "b"], [5, 5, 5, 5], 0.0),
    (rankbiserial, list("aabbcc"), [1, 5, 2, 6, 3, 4], -0.5),
    (rankbiserial, list("bbaacc"), [3, 4, 1, 2, 5, 6], 1.0),
    (rankbiserial, ["a", "a", "a"], [1, 2, 3], np.nan),
    (rankbiserial, ["a"], [1], np.nan),
    (epsilonSquare, ["a", "a", "b", "b"], [1, 2, 3, 4], 0.8),
    (epsilonSquare, ["a", "b", "a", "b"], [1, 2, 3, 4], 0.2),
    (epsilonSquare, list("aabbcc"), [1, 2, 3, 4, 5, 6], 0.9142857142857143),
    (epsilonSquare, ["a", "a"], [1, 2], np.nan),
    (epsilonSquare, ["a", "b", "a"], [7, 7, 7], np.nan),  # no H when every value is equal
]


@pytest.mark.parametrize("measure, x, y, value", WORKED)
def test_worked_values(measure, x, y, value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = measure(x, y)
    assert got.name == measure.__name__
    if np.isnan(value):
        assert np.isnan(got.value)
    else:
        assert math.isclose(got.value, value, rel_tol=1e-12, abs_tol=1e-15)


def test_cramersv_chi_squared_of_the_worked_table():
    table = pd.crosstab(pd.Series(list("aabbcc")), pd.Series(list("uuvvuv")))
    assert math.isclose(association(table) ** 2 * 6, 4.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # undefined tables give NaN quietly
        assert np.isnan(association(pd.DataFrame([[1, 0], [0, 0]])))
        assert np.isnan(association(pd.DataFrame([[3, 2]])))


def test_a_sample_without_variance_has_no_coefficient():
    # 0.1 * 3 / 3 is not 0.1: numpy leaves a coefficient of rounding noise
    x = [0.1, 0.1, 0.1]
    assert np.isnan(pearsons(x, [1.0, 2.0, 4.0]).value)
    assert np.isnan(pointbiserial([1.0, 2.0, 4.0], x).value)
    assert np.isnan(pearsons_batch(x, [1.0, 2.0, 4.0], [[0, 1, 2]])[0])


def test_missing_values():
    assert np.isnan(pearsons([1.0, np.nan, 3.0], [1.0, 2.0, 3.0]).value)
    # the cross-tabulation leaves out pairs with a missing side
    assert cramersv(["a", "a", "b", "b", None], ["u", "u", "v", "v", "u"]).value == 1.0
    # a missing category is no category: its rows take no part
    assert rankbiserial(["a", "a", "b", "b", None], [3, 4, 1, 2, 100]).value == 1.0
    assert np.isnan(rankbiserial(["a", "a", None], [1, 2, 3]).value)
    assert epsilonSquare(["a", "a", "b", "b", np.nan], [1, 2, 3, 4, 0]).value == pytest.approx(0.8)
    assert np.isnan(epsilonSquare(["a", "b", "a"], [1.0, np.nan, 3.0]).value)
    assert np.isnan(rankbiserial(["a", "b", "a"], [np.nan, 1.0, 3.0]).value)


def test_infinities_are_ranked_like_any_value():
    x, y = ["a", "a", "a", "b", "b"], [-np.inf, np.inf, 3.0, 1.0, 2.0]
    assert rankbiserial(x, y).value == ref_rankbiserial(x, ranks_only(y)) == 2 * 4 / 6 - 1
    assert epsilonSquare(x, y).value == ref_epsilon(x, ranks_only(y))
    assert np.isnan(pearsons([1.0, 2.0, 3.0], [1.0, np.inf, 2.0]).value)


def test_labelled_series_pair_by_label_in_cramersv():
    x = pd.Series(["a", "a", "b", "b"], index=[0, 1, 2, 3])
    y = pd.Series(["v", "v", "u", "u"], index=[3, 2, 1, 0])
    assert cramersv(x, y).value == 1.0
    assert cramersv(pd.Categorical(["a", "a", "b"], categories=["a", "b", "z"]), ["u", "u", "v"]).value == 1.0


def test_samples_of_different_lengths_fail():
    for measure in (pearsons, rankbiserial, epsilonSquare):
        with pytest.raises((ValueError, IndexError)):
            measure([1, 2, 3], [1.0, 2.0])
    with pytest.raises(ValueError):
        cramersv(["a", "b", "c"], ["u", "v"])


# ---- single calls against the library statistics ------------------------------------------------


def random_case(rng, n):
    k = int(rng.integers(1, 6))
    x = rng.choice(list("abcdef")[:k], n).tolist()
    y = np.round(rng.normal(size=n), int(rng.integers(0, 3)))
    return x, y


@pytest.mark.parametrize("measure, reference", [(rankbiserial, ref_rankbiserial), (epsilonSquare, ref_epsilon),
                                                (cramersv, ref_cramersv), (pearsons, ref_pearsons)])
def test_single_calls_match_the_library_statistics(measure, reference):
    rng = np.random.default_rng(17)
    for trial in range(400):
        n = int(rng.integers(1, 120 if trial % 10 else 3000))
        x, y = random_case(rng, n)
        if measure is cramersv:
            y = rng.choice(["u", "v", "w", None], n).tolist()
        elif measure is pearsons:
            x = y * rng.normal() + rng.normal(size=n)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got, want = measure(x, y).value, reference(x, y)
        assert close(got, want), (trial, got, want)


def test_cramersv_of_large_tables_matches():
    rng = np.random.default_rng(2)
    for rows, cols in [(3, 50), (40, 40), (200, 7)]:
        x = rng.integers(0, rows, 20000)
        y = (x * 7 + rng.integers(0, cols, 20000)) % cols
        assert close(cramersv(x, y).value, ref_cramersv(x, y))


# ---- batched forms ------------------------------------------------------------------------------


def random_masks(rng, n):
    masks = [rng.random(n) < rng.random() for _ in range(8)]
    masks += [np.zeros(0, dtype=np.int64), rng.integers(0, max(n, 1), 1) if n else np.zeros(0, dtype=np.int64)]
    masks.append(rng.permutation(n)[: n // 2])  # positions in any order
    return masks


def codes_to_values(codes):
    return np.where(codes >= 0, codes, np.nan)


def present(codes, mask, values):
    """Rows of the mask whose category is present: a missing category takes no part."""
    codes, values = codes[mask], values[mask]
    keep = codes >= 0
    return codes[keep].tolist(), values[keep]


def check_batch(got, want, abs_tol=0.0):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert close(g, w, abs_tol), (g, w)


SPECIAL = np.array([np.nan, np.inf, -np.inf])


@pytest.mark.parametrize("seed", range(4))
def test_batched_forms_match_the_single_statistics(seed):
    rng = np.random.default_rng(seed)
    for trial in range(25):
        n = int(rng.integers(0, 150))
        codes_x = rng.integers(-1 if trial % 3 == 0 else 0, int(rng.integers(1, 5)), n)
        codes_y = rng.integers(-1 if trial % 4 == 0 else 0, int(rng.integers(1, 4)), n)
        y = np.round(rng.normal(size=n), int(rng.integers(0, 2)))
        x = y + rng.normal(size=n)
        if trial % 5 == 0 and n:
            y[rng.integers(0, n, 2)] = rng.choice(SPECIAL, 2)
        masks = random_masks(rng, n)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            check_batch(pearsons_batch(x, y, masks), [ref_pearsons(x[m], y[m]) for m in masks], PEARSON_ABS_TOL)
            check_batch(pointbiserial_batch(codes_y, y, masks),
                        [ref_pearsons(codes_y[m].astype(float), y[m]) for m in masks], PEARSON_ABS_TOL)
            check_batch(cramersv_batch(codes_x, codes_y, masks),
                        [ref_cramersv(codes_to_values(codes_x[m]), codes_to_values(codes_y[m])) for m in masks])
            want_rb, want_eps = [], []
            for m in masks:
                if len(codes_x[m]) < 2:
                    want_rb.append(np.nan)
                    want_eps.append(np.nan)
                    continue
                xs, ys = present(codes_x, m, y)
                want_rb.append(ref_rankbiserial(xs, ranks_only(ys)))
                want_eps.append(ref_epsilon(xs, ranks_only(ys)))
            check_batch(rankbiserial_batch(codes_x, y, masks), want_rb)
            check_batch(epsilonSquare_batch(codes_x, y, masks), want_eps)


def test_batches_take_a_mask_matrix_and_reject_bad_input():
    rng = np.random.default_rng(7)
    codes, y = rng.integers(0, 3, 50), rng.normal(size=50)
    matrix = rng.random((4, 50)) < 0.5
    np.testing.assert_array_equal(epsilonSquare_batch(codes, y, matrix), epsilonSquare_batch(codes, y, list(matrix)))
    assert epsilonSquare_batch(codes, y, []).shape == (0,)
    with pytest.raises(IndexError):
        rankbiserial_batch(codes, y, [np.array([50])])
    with pytest.raises(ValueError):
        cramersv_batch(codes, codes[:-1], [np.arange(3)])
    with pytest.raises(ValueError):
        cramersv_batch(codes - 2, codes, [np.arange(3)])
    with pytest.raises(TypeError):
        cramersv_batch(codes.astype(float), codes, [np.arange(3)])
    with pytest.raises(ValueError):
        pearsons_batch(y, y, [np.ones(49, dtype=bool)])


def test_large_batches_run_on_threads_and_agree():
    rng = np.random.default_rng(12)
    n = 300_000
    codes, y = rng.integers(0, 4, n), np.round(rng.normal(size=n), 2)
    segments = np.array_split(rng.permutation(n), 300)
    got = rankbiserial_batch(codes, y, segments)
    for s in (0, 150, 299):
        assert close(got[s], ref_rankbiserial(codes[segments[s]].tolist(), y[segments[s]]))


SPARSE_CODES_SCRIPT = """
import resource, sys
import numpy as np
from vemo_ostrel.core.measures.measures import cramersv_batch, epsilonSquare_batch, rankbiserial_batch
big = 50_000_000
sparse = np.array([0, big, 3, big, -1, 3], dtype=np.int64)
dense = np.array([0, 2, 1, 2, -1, 1], dtype=np.int64)
y = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 0.5])
masks = [np.ones(6, dtype=bool), np.array([0, 1, 2, 3])]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
pairs = [(cramersv_batch(sparse, sparse[::-1].copy(), masks), cramersv_batch(dense, dense[::-1].copy(), masks)),
         (rankbiserial_batch(sparse, y, masks), rankbiserial_batch(dense, y, masks)),
         (epsilonSquare_batch(sparse, y, masks), epsilonSquare_batch(dense, y, masks))]
grown_mb = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
for got, want in pairs:
    np.testing.assert_array_equal(got, want)
print(grown_mb)
"""


def test_batches_size_their_tables_by_the_categories_present_not_the_code_values(tmp_path):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-I", "-c", SPARSE_CODES_SCRIPT], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 50  # MB; tables sized by the largest code would take gigabytes
