import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.metrics.recommender import f1_score, precision, recall_score

NAN = float("nan")


def frames(pred_scores, label_scores):
    n = len(pred_scores)
    keys = {"user_id": [f"u{i}" for i in range(n)], "item_id": [f"i{i}" for i in range(n)]}
    return pd.DataFrame({**keys, "score": pred_scores}), pd.DataFrame({**keys, "rating": label_scores})


def values(pred, label, **kwargs):
    return [metric(pred, label, **kwargs).value for metric in (precision, recall_score, f1_score)]


def same(got, want):
    return all((math.isnan(w) and math.isnan(g)) or g == pytest.approx(w) for g, w in zip(got, want))


@pytest.mark.parametrize(
    "pred_scores, label_scores, expected",
    [
        ([5, 4, 4, 1], [4, 1, 5, 0], [2 / 3, 1.0, 0.8]),
        ([4, 4], [4, 4], [1.0, 1.0, 1.0]),  # equal to the threshold: positive on both sides
        ([1, 2, 3], [5, 0, 0], [NAN, 0.0, NAN]),  # no predicted positive
        ([5, 0, 0], [1, 2, 3], [0.0, NAN, NAN]),  # no actual positive
        ([5, 0], [0, 5], [0.0, 0.0, NAN]),  # positives that never coincide
        ([5, np.nan], [np.nan, 5], [0.0, 0.0, NAN]),  # NaN is never positive
    ],
)
def test_counts_over_all_rows_with_the_zero_division_rules(pred_scores, label_scores, expected):
    assert same(values(*frames(pred_scores, label_scores), relevance_threshold=4), expected)


def test_rows_are_paired_by_position_not_by_user_and_item():
    pred, label = frames([5, 0], [5, 0])
    assert values(pred, label, relevance_threshold=4) == [1.0, 1.0, 1.0]
    shuffled = label.iloc[::-1].reset_index(drop=True)
    assert same(values(pred, shuffled, relevance_threshold=4), [0.0, 0.0, NAN])


def test_default_threshold_is_one_half_and_extra_keywords_are_ignored():
    pred, label = frames([0.5, 0.4], [0.5, 0.5])
    assert values(pred, label, item_metadata=object(), k=7) == [1.0, 0.5, pytest.approx(2 / 3)]


def test_frame_subclasses_are_accepted_and_other_labels_refused():
    class Scores(pd.DataFrame):
        pass

    pred, label = frames([5, 0], [5, 0])
    assert precision(Scores(pred), Scores(label), relevance_threshold=4).value == 1.0
    for metric in (precision, recall_score, f1_score):
        with pytest.raises(TypeError, match=r"^pred and label must be pandas dataframes\.$"):
            metric(pred, label["rating"].to_numpy())


@pytest.mark.parametrize("label_rows", [2, 1])
def test_frames_of_different_lengths_are_refused(label_rows):
    # One label row spread over three predictions would count its positive three times.
    pred, label = frames([5, 0, 5], [5, 0, 5])
    for metric in (precision, recall_score, f1_score):
        with pytest.raises(ValueError, match=r"^pred and label must have the same number of rows\.$"):
            metric(pred, label.iloc[:label_rows], relevance_threshold=4)


SCORE_COLUMN_MISSING = (
    r"^DataFrame must contain at least one column that is not a user or item column to be used as the score column\.$"
)


@pytest.mark.parametrize("metric", [precision, recall_score, f1_score])
def test_both_score_columns_are_found_before_any_score_is_thresholded(metric):
    pred, label = frames(["high", "low"], [5, 0])
    with pytest.raises(TypeError):
        metric(pred, label, relevance_threshold=4)
    # A label without a score column is refused for that, even when pred's scores are text.
    with pytest.raises(ValueError, match=SCORE_COLUMN_MISSING):
        metric(pred, label.drop(columns="rating"), relevance_threshold=4)
