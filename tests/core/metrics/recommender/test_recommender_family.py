import dataclasses

import numpy as np
import pandas as pd
import pytest

import vemo_ostrel.core.metrics.recommender as package
from vemo_ostrel.core.metrics.recommender import metrics as family

BUILT_INS = [
    "precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse", "coverage",
    "personalisation", "intra_list_similarity", "concept_drift", "prediction_drift", "reconstruction_loss",
]


@pytest.fixture
def frames():
    pred = pd.DataFrame({"user_id": ["a", "a"], "item_id": ["x", "y"], "score": [0.9, 0.1]})
    label = pd.DataFrame({"user_id": ["a", "a"], "item_id": ["x", "y"], "rating": [1.0, 0.0]})
    return pred, label


def test_registry_lists_the_built_in_metrics_in_order_and_the_package_exports_its_names():
    assert [m.__name__ for m in family.RECOMMENDER_METRICS_REGISTRY] == BUILT_INS
    assert all(getattr(family, name) is entry for name, entry in zip(BUILT_INS, family.RECOMMENDER_METRICS_REGISTRY))
    assert package.__all__ == [
        "RECOMMENDER_METRICS_REGISTRY", "RecommenderMetric", "concept_drift", "coverage", "f1_score",
        "intra_list_similarity", "mae", "map_at_k", "mar_at_k", "ndcg", "personalisation", "precision",
        "prediction_drift", "proxy_recommender_metric", "recall_score", "recommender_metric",
        "reconstruction_loss", "register_recommender_metric", "reset_recommender_metric_registry", "rmse",
    ]
    assert all(getattr(package, name) is getattr(family, name) for name in package.__all__)


def test_a_metric_returns_a_frozen_record_named_after_it(frames):
    record = family.precision(*frames)
    assert record == family.RecommenderMetric(name="precision", value=1.0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.value = 0.0
    assert family.RecommenderMetric.__doc__ == "Recommender Metric dataclass storing name and value."


def test_declaring_a_metric_extends_the_registry_until_reset():
    try:
        @family.recommender_metric
        def shared_items(pred, **_):
            return 7

        assert len(family.RECOMMENDER_METRICS_REGISTRY) == 15
        assert family.RECOMMENDER_METRICS_REGISTRY[-1](pred=None) == family.RecommenderMetric("shared_items", 7)
        assert family.register_recommender_metric(shared_items) is shared_items
        assert len(family.RECOMMENDER_METRICS_REGISTRY) == 15
    finally:
        family.reset_recommender_metric_registry()
    assert len(family.RECOMMENDER_METRICS_REGISTRY) == 14
    family.reset_recommender_metric_registry()
    assert [m.__name__ for m in family.RECOMMENDER_METRICS_REGISTRY] == BUILT_INS


def test_a_back_end_handler_takes_calls_for_its_exact_class_only(frames):
    class Frame:
        pass

    class SubFrame(Frame):
        pass

    calls = []

    @family.proxy_recommender_metric("precision", Frame)
    def handler(*args, **kwargs):
        calls.append((args, kwargs))
        return 0.25

    assert family.get_proxy_metric_handler("precision", Frame) is handler
    pred = Frame()
    assert family.precision(pred=pred, label="engagement", k=9) == family.RecommenderMetric("precision", 0.25)
    assert calls == [((), {"pred": pred, "label": "engagement", "k": 9})]
    with pytest.raises(TypeError, match=r"^Argument pred must be of type <class 'pandas.core.frame.DataFrame'>\.$"):
        family.precision(pred=SubFrame(), label=frames[1])
    assert family.get_proxy_metric_handler("recall_score", Frame) is None
    family.reset_recommender_metric_registry()
    assert family.get_proxy_metric_handler("precision", Frame) is handler


def test_dispatch_refuses_calls_without_a_frame(frames):
    with pytest.raises(TypeError, match="^First positional argument must be of type"):
        family.ndcg(np.array([1.0]), frames[1])
    with pytest.raises(ValueError, match=r"^None of the specified argument names \('data', 'pred'\)"):
        family.mae(label=frames[1])


@pytest.mark.parametrize(
    "columns, expected",
    [
        (["user_id", "item_id", "score", "rating"], "score"),
        (["rating", "user_id", "item_id"], "rating"),
        (["score"], "score"),
    ],
)
def test_score_column_is_the_first_other_column(columns, expected):
    assert family._get_score_column(pd.DataFrame(columns=columns), "user_id", "item_id") == expected


def test_a_frame_without_a_score_column_is_refused():
    message = (
        "DataFrame must contain at least one column that is not a user or item column to be used as the score column."
    )
    with pytest.raises(ValueError, match=f"^{message}$"):
        family._get_score_column(pd.DataFrame(columns=["item_id", "user_id"]), "user_id", "item_id")


def test_binary_positives_include_the_threshold_and_exclude_nan():
    df = pd.DataFrame({"s": [4.0, 3.9, np.nan]})
    np.testing.assert_array_equal(family._get_binary_positives(df, "s", 4.0), [True, False, False])
    nullable = pd.DataFrame({"s": pd.array([5.0, None], dtype="Float64")})
    np.testing.assert_array_equal(family._get_binary_positives(nullable, "s", 4.0), [True, False])
