"""psi and the correlation measures over many segments of one column: the batched kernels against
calling the measure once per segment.

    python -m benchmarks.measures [--rows N] [--segments K]
"""
import argparse

import numpy as np
import pandas as pd
import scipy.stats as stats

from benchmarks._report import report, timed
from vemo_ostrel.core.measures.drift_measures import psi, psi_batch
from vemo_ostrel.core.measures.measures import (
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
)


def segments_of(rows: int, segments: int, rng) -> list:
    """Row positions of each segment: a random partition of the rows."""
    labels = rng.integers(0, segments, rows)
    order = np.argsort(labels, kind="stable")
    bounds = np.searchsorted(labels[order], np.arange(segments + 1))
    return [order[bounds[s]:bounds[s + 1]] for s in range(segments)]


def per_segment(measure, x, y, segments, **options):
    return np.array([measure(x[rows], y[rows], **options).value for rows in segments], dtype=float)


def library_rankbiserial(x, y):
    """The statistic as scipy gives it: Mann-Whitney U of every pair of categories."""
    categories = list(dict.fromkeys(x.tolist()))
    kept = None
    for i, a in enumerate(categories):
        for b in categories[i + 1:]:
            first, second = y[x == a], y[x == b]
            u = stats.mannwhitneyu(first, second).statistic
            value = 2 * u / (len(first) * len(second)) - 1
            if kept is None or abs(value) > abs(kept):
                kept = value
    return kept


def library_epsilon(x, y):
    categories = list(dict.fromkeys(x.tolist()))
    h = stats.kruskal(*[y[x == c] for c in categories]).statistic
    return h * (len(y) + 1) / (len(y) ** 2 - 1)


def library_cramersv(x, y):
    table = pd.crosstab(pd.Series(x, name="x"), pd.Series(y, name="y")).to_numpy()
    expected = np.outer(table.sum(axis=1), table.sum(axis=0)) / table.sum()
    chi2 = ((table - expected) ** 2 / expected).sum()
    return np.sqrt(chi2 / table.sum() / (min(table.shape) - 1))


def library_per_segment(statistic, x, y, segments):
    return np.array([statistic(x[rows], y[rows]) for rows in segments], dtype=float)


def check(ours, reference, case):
    if not np.allclose(ours, reference, rtol=1e-12, atol=1e-15, equal_nan=True):
        raise AssertionError(f"{case}: batch and per-segment values disagree")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--segments", type=int, default=1_000)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    n, k = args.rows, args.segments
    segments = segments_of(n, k, rng)

    base = rng.normal(size=n)
    comparison = np.round(rng.normal(0.1, 1.1, size=n), 3)
    cases = [
        ("psi segment vs whole base", lambda: psi_batch(base, comparison, segments),
         lambda: np.array([psi(base, comparison[rows]).value for rows in segments], dtype=float)),
        ("psi segment vs segment", lambda: psi_batch(base, comparison, segments, segments),
         lambda: per_segment(psi, base, comparison, segments)),
        ("psi quantiles seg vs seg",
         lambda: psi_batch(base, comparison, segments, segments, bucket_type="quantiles"),
         lambda: per_segment(psi, base, comparison, segments, bucket_type="quantiles")),
    ]
    categories = rng.integers(0, 12, n)
    labels = (categories + rng.integers(0, 3, n)) % 5
    cases.append(("psi categorical seg vs seg",
                  lambda: psi_batch(categories, labels, segments, segments, is_categorical=True),
                  lambda: per_segment(psi, categories, labels, segments, is_categorical=True)))

    y = rng.normal(size=n)
    x = y + rng.normal(size=n)
    binary = (rng.random(n) < 0.3).astype(float)
    group = rng.integers(0, 4, n)
    other = (group + rng.integers(0, 2, n)) % 3
    cases += [
        ("pearsons", lambda: pearsons_batch(x, y, segments), lambda: per_segment(pearsons, x, y, segments)),
        ("pointbiserial", lambda: pointbiserial_batch(binary, y, segments),
         lambda: per_segment(pointbiserial, binary, y, segments)),
        ("cramersv", lambda: cramersv_batch(group, other, segments),
         lambda: per_segment(cramersv, group, other, segments)),
        ("rankbiserial", lambda: rankbiserial_batch(group, y, segments),
         lambda: per_segment(rankbiserial, group, y, segments)),
        ("epsilonSquare", lambda: epsilonSquare_batch(group, y, segments),
         lambda: per_segment(epsilonSquare, group, y, segments)),
        ("cramersv vs pandas crosstab", lambda: cramersv_batch(group, other, segments),
         lambda: library_per_segment(library_cramersv, group, other, segments)),
        ("rankbiserial vs scipy", lambda: rankbiserial_batch(group, y, segments),
         lambda: library_per_segment(library_rankbiserial, group, y, segments)),
        ("epsilonSquare vs scipy", lambda: epsilonSquare_batch(group, y, segments),
         lambda: library_per_segment(library_epsilon, group, y, segments)),
    ]
    print(f"{k:,} segments of a {n:,}-row column; reference: the measure called once per segment "
          "(last three: the library statistic per segment)")
    for case, ours_fn, reference_fn in cases:
        ours, got = timed(ours_fn, repeat=3)
        reference, want = timed(reference_fn)
        check(got, want, case)
        report(case, n, 1, ours, reference)


if __name__ == "__main__":
    main()
