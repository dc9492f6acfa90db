"""Feature reduction of the rule engine on 100,000 rows x 60 columns, and its statistics alone, against
the same steps computed one column pair at a time with SciPy and pandas, in the same run; both must
keep the same columns and give the same statistics. Then the correlation test's benchmark, when present.

    python -m benchmarks.rules [--rows N]
"""
import argparse
import importlib
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
from scipy import stats

from benchmarks._report import report, timed


def frame(rows: int, seed: int = 0) -> pd.DataFrame:
    """40 numeric columns (correlated groups, category-driven, noise, integer ties), 20 text columns."""
    rng = np.random.default_rng(seed)
    key = rng.choice(list("abcdef"), size=rows)
    shift = pd.Series(key).map({c: i for i, c in enumerate("abcdef")}).to_numpy(dtype=float)
    base = rng.normal(size=rows)
    columns = {}
    for j in range(40):
        if j % 4 == 0:
            columns[f"n{j:02d}"] = base * (j + 1) + rng.normal(size=rows)
        elif j % 4 == 1:
            columns[f"n{j:02d}"] = shift + rng.normal(scale=2.0, size=rows)
        elif j % 4 == 2:
            columns[f"n{j:02d}"] = rng.integers(0, 50, rows).astype(float)
        else:
            columns[f"n{j:02d}"] = rng.exponential(size=rows)
    for j in range(20):
        if j % 2 == 0:
            mapping = {c: f"{c}{j % 3}" for c in "abcdef"}
            columns[f"t{j:02d}"] = pd.Series(key).map(mapping).to_numpy()
        else:
            columns[f"t{j:02d}"] = rng.choice(list("uvwxyz"), size=rows)
    return pd.DataFrame(columns)


# -- the per-pair path ------------------------------------------------------------------------------


def spearman_per_pair(data: np.ndarray) -> np.ndarray:
    k = data.shape[1]
    out = np.empty((k, k))
    for i in range(k):
        for j in range(i, k):
            rx = stats.rankdata(data[:, i], method="dense")
            ry = stats.rankdata(data[:, j], method="dense")
            with np.errstate(all="ignore"):
                value = stats.pearsonr(rx, ry)[0] if rx.min() < rx.max() and ry.min() < ry.max() else 0.0
            out[i, j] = out[j, i] = value
    return out


def cramers_v_scipy(table: np.ndarray) -> float:
    n = table.sum()
    if n <= 1:
        return 0.0
    r, k = table.shape
    chi2 = stats.chi2_contingency(table, correction=False)[0] if min(r, k) > 1 else 0.0
    phi2corr = max(chi2 / n - ((k - 1) * (r - 1)) / (n - 1), 0.0)
    rcorr = r - (r - 1) ** 2 / (n - 1)
    kcorr = k - (k - 1) ** 2 / (n - 1)
    den = min(rcorr - 1, kcorr - 1)
    return 0.0 if den <= 0 else float(np.sqrt(phi2corr / den))


def cramers_v_per_pair(codes: np.ndarray, levels: np.ndarray, n_threads: int = 0) -> np.ndarray:
    c = codes.shape[1]
    columns = [pd.Series(np.where(codes[:, j] >= 0, codes[:, j], np.nan)) for j in range(c)]
    out = np.full((c, c), np.nan)
    for a in range(c):
        for b in range(c):
            if a != b:
                table = pd.crosstab(columns[a], columns[b]).to_numpy()
                out[a, b] = cramers_v_scipy(table) if table.size else np.nan
    return out


def kruskal_scipy(groups):
    if len(groups) < 2:
        return np.nan, np.nan
    data = np.concatenate(groups)
    ranks = stats.rankdata(data)
    total, squares, start = len(data), 0.0, 0
    for group in groups:
        rank_sum = np.sum(ranks[start : start + len(group)])
        squares += rank_sum**2 / len(group)
        start += len(group)
    h = (12 / (total * (total + 1))) * squares - (total + 1) * 3
    return h, 1 - stats.chi2.cdf(h, len(groups) - 1)


def reduced_columns(wc, data, per_pair: bool, options: dict):
    saved = (wc._spearman_corr_matrix, wc._kruskal_wallis_test, wc._native)
    if per_pair:
        wc._spearman_corr_matrix = spearman_per_pair
        wc._kruskal_wallis_test = kruskal_scipy
        wc._native = SimpleNamespace(**{**vars(saved[2]), "rules_cramers_v_pairs": cramers_v_per_pair})
    try:
        engine = wc.RuleEngine(data)
        engine.reduce_features(**options)
        return list(engine.dataframe.columns)
    finally:
        wc._spearman_corr_matrix, wc._kruskal_wallis_test, wc._native = saved


def main(argv=()):
    from vemo_ostrel import _native
    from vemo_ostrel.engine.anomaly_detection.core import wrapper_classes as wc
    from vemo_ostrel.engine.anomaly_detection.core.wrapper_rules_helpers import _spearman_corr_matrix

    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args(argv)
    data = frame(args.rows)

    # the thresholds and sample sizes a mining run with smart adjustment passes
    options = dict(
        spearman_corr_threshold=0.5,
        kruskal_pvalue_threshold=0.025,
        cramers_v_threshold=0.5,
        sample_size=5000,
        max_dataframe_sample_size=20000,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reduced_columns(wc, data, False, options)  # first use: imports and allocations, shared by both paths
        ours, kept = timed(reduced_columns, wc, data, False, options)
        reference, expected = timed(reduced_columns, wc, data, True, options)
    assert kept == expected, (kept, expected)
    report("feature reduction", args.rows, data.shape[1], ours, reference, f"{len(kept)} kept")

    numeric = np.asfortranarray(data.filter(like="n").to_numpy(dtype=float)[:, :20])
    ours, got = timed(_spearman_corr_matrix, numeric)
    reference, want = timed(spearman_per_pair, numeric)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    report("spearman matrix (dense ranks)", args.rows, numeric.shape[1], ours, reference)

    text = data.filter(like="t")
    codes, levels = wc._codes(text, list(text.columns))
    ours, got = timed(_native.rules_cramers_v_pairs, codes, levels)
    reference, want = timed(cramers_v_per_pair, codes, levels)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    report("cramer's v, every column pair", args.rows, text.shape[1], ours, reference)

    try:
        correlation = importlib.import_module("benchmarks.rules_correlation")
    except ModuleNotFoundError:
        return
    correlation.main([])


if __name__ == "__main__":
    main(sys.argv[1:])
