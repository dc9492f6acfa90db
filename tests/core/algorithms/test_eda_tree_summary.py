"""Demographic summary of the exploratory tree and its consolidation of contained segments."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.algorithms.eda_decisiontree import VemoEDADecisionTree

COLUMNS = ["segment", "sample_size", "distance", "pvalue", "segment_mask"]


@pytest.fixture(scope="module")
def grown():
    rng = np.random.default_rng(8)
    n = 800
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 4, n)})
    y = rng.normal(size=n) + 2.0 * (x["b"] == 2).to_numpy() + 1.0 * (x["a"] > 0.8).to_numpy()
    return VemoEDADecisionTree(x=x, y=y, min_samples=60, max_depth=3, categorical=["b"], continuous=["a"])


def test_summary_lists_every_valid_segment_largest_distance_first(grown):
    summary = grown.get_demographic_summary(False)
    segments = grown.get_segments()
    assert list(summary.columns) == COLUMNS and list(summary.index) == list(range(len(segments)))
    assert sorted(summary["segment"]) == sorted(segments)
    assert list(summary["distance"]) == sorted(summary["distance"], reverse=True)
    for row in summary.itertuples():
        mask, score, significance = segments[row.segment]
        assert np.array_equal(row.segment_mask, mask) and row.sample_size == mask.sum()
        assert (row.distance, row.pvalue) == (score, significance)


def test_consolidation_keeps_the_surviving_rows_in_order_renumbered(grown):
    full = grown.get_demographic_summary(False)
    merged = grown.get_demographic_summary()
    assert list(merged.columns) == COLUMNS and list(merged.index) == list(range(len(merged)))
    assert 0 < len(merged) < len(full)
    kept = full[full["segment"].isin(merged["segment"])].reset_index(drop=True)
    pd.testing.assert_frame_equal(merged.drop(columns="segment_mask"), kept.drop(columns="segment_mask"))


def test_a_tree_without_valid_segments_gives_an_empty_table():
    tree = VemoEDADecisionTree(x=pd.DataFrame({"a": np.arange(20.0)}), y=np.zeros(20), min_samples=5)
    for merge in (True, False):
        summary = tree.get_demographic_summary(merge)
        assert list(summary.columns) == COLUMNS and summary.empty


# consolidation over hand-made segments: rows 0..9, the metric's p-value chosen per (larger, contained) pair

ROWS = 10


def _mask(rows):
    mask = np.zeros(ROWS, dtype=bool)
    mask[list(rows)] = True
    return mask


def _summary(segments, pvalues, merge=True):
    """segments: name -> (rows, score); pvalues: (larger, contained) -> p-value of their comparison."""
    by_rows = {tuple(sorted(rows)): name for name, (rows, _) in segments.items()}
    compared = []

    def metric(larger, contained):
        pair = (by_rows.get(tuple(larger)), by_rows.get(tuple(contained)))
        if None in pair:  # the root scoring itself
            return 0.0, 1.0
        compared.append(pair)
        return 0.5, pvalues.get(pair, 0.0)

    tree = VemoEDADecisionTree(x=pd.DataFrame({"a": np.arange(ROWS, dtype=float)}), y=np.arange(ROWS), build=False,
                               distance_metric=metric, threshold=0.05)
    found = {name: (_mask(rows), score, 0.01) for name, (rows, score) in segments.items()}
    tree.get_segments = lambda simplify=True: found
    return tree.get_demographic_summary(merge), compared


NESTED = {"big": (range(8), 0.2), "mid": (range(4), 0.9), "small": (range(2), 0.5), "apart": ((8, 9), 0.9)}


@pytest.mark.parametrize("pvalues, kept", [
    ({}, ["mid", "apart", "small", "big"]),
    ({("big", "mid"): 0.5}, ["apart", "small", "big"]),
    ({("big", "mid"): 0.05}, ["mid", "apart", "small", "big"]),  # equal to the threshold: kept
    ({("big", "mid"): np.nan}, ["mid", "apart", "small", "big"]),
    ({("mid", "small"): 0.2}, ["mid", "apart", "big"]),  # one containing segment is enough
    ({("big", "mid"): 0.5, ("mid", "small"): 0.5}, ["apart", "big"]),  # a dropped segment still drops
])
def test_a_contained_segment_not_differing_from_its_container_is_dropped(pvalues, kept):
    summary, compared = _summary(NESTED, pvalues)
    assert list(summary["segment"]) == kept and list(summary.index) == list(range(len(kept)))
    # larger segments first; disjoint and self pairs never compared
    assert compared == [("big", "mid"), ("big", "small"), ("mid", "small")]


def test_identical_masks_are_compared_both_ways():
    segments = {"one": (range(5), 0.3), "two": (range(5), 0.2), "rest": ((5, 6), 0.1)}
    # the metric sees the same rows either way
    summary, compared = _summary(segments, {("two", "two"): 0.9})
    assert compared == [("two", "two"), ("two", "two")]
    assert list(summary["segment"]) == ["rest"]


def test_equal_distances_keep_the_order_of_the_segments():
    segments = {"first": ((0, 1), 0.4), "second": ((2, 3), 0.4), "top": ((4, 5), 0.7)}
    summary, _ = _summary(segments, {}, merge=False)
    assert list(summary["segment"]) == ["top", "first", "second"]
