import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.metrics.recommender import concept_drift, prediction_drift, reconstruction_loss


def scores(values):
    return pd.DataFrame({"score": values})


@pytest.mark.parametrize(
    "metric, args",
    [
        (concept_drift, (scores([]), [], [1.0], [1.0])),
        (concept_drift, (scores([1.0]), [1.0], [], [])),
        (prediction_drift, (scores([]), [1.0])),
        (prediction_drift, (scores([1.0]), scores([]))),
        (reconstruction_loss, (scores([]), [1.0])),
        (reconstruction_loss, (scores([1.0]), [])),
    ],
)
def test_an_empty_side_gives_nan(metric, args):
    assert math.isnan(metric(*args).value)


def test_concept_drift_is_the_change_of_the_rmse():
    train = scores([1.0, 2.0, 3.0])
    assert concept_drift(train, scores([1.0, 2.0, 3.0]), [2.0, 3.0], [1.0, 2.0]).value == 1.0
    assert concept_drift(train, scores([2.0, 3.0, 4.0]), [2.0, 3.0], [1.0, 2.0]).value == 0.0


@pytest.mark.parametrize(
    "train, test, expected",
    [
        ([1, 2, 3], [2, 3, 4], 0.25),
        ([-1, 1], [0, 2], 500000.0),  # a training mean of 0 divides by 1e-06
        ([1, 2, 3], [1, 2, 3], 0.0),
        ([1, 2], [1, 2.0299], 0.02),  # 0.0199... rounded to 2 decimals
        ([-2, -4], [-3, -5], 0.17),  # a negative mean divides by its size: 1 / 3 halved
        ([-10, -30], [-20, -40], 0.25),
    ],
)
def test_prediction_drift(train, test, expected):
    assert prediction_drift(scores(train), scores(test)).value == expected


def test_reconstruction_loss_compares_the_overlapping_rows():
    assert reconstruction_loss(scores([1, 2, 3, 4]), scores([1, 2, 5])).value == 0.67
    assert math.isnan(reconstruction_loss(scores([1, np.nan]), [1, 2]).value)


@pytest.mark.parametrize("metric, missing", [(concept_drift, "'pred_test' and 'label_test'"),
                                             (prediction_drift, "'pred_test'"),
                                             (reconstruction_loss, "'pred_test'")])
def test_missing_test_inputs_fail_before_any_arithmetic(metric, missing):
    common = {"pred": scores([1.0]), "label": scores([1.0]), "item_metadata": None, "relevance_threshold": 4.0,
              "user_col": "user_id", "item_col": "item_id"}
    with pytest.raises(TypeError, match=f"{metric.__name__}\\(\\) missing .*{missing}"):
        metric(**common)


def test_every_column_of_the_frames_takes_part():
    with_ids = pd.DataFrame({"user_id": [10, 20], "score": [1.0, 3.0]})
    assert reconstruction_loss(with_ids, with_ids.assign(score=[2.0, 4.0])).value == 0.5
    text_ids = pd.DataFrame({"user_id": ["a", "b"], "score": [1.0, 3.0]})
    with pytest.raises(TypeError):
        reconstruction_loss(text_ids, text_ids)
    with pytest.raises(ValueError):
        reconstruction_loss(with_ids, pd.DataFrame({"a": [1, 2], "b": [1, 2], "c": [1, 2]}))
