"""Every recommender metric on the bundled samples, called as the recommender pipeline calls them."""
import numpy as np
import pytest

from vemo_ostrel.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY, RecommenderMetric
from vemo_ostrel.core.utils import load_sample

THRESHOLD = 0.75


@pytest.fixture(scope="module")
def sample():
    table = load_sample("recommender")
    pred = table[["user_id", "item_id", "recommendation_score"]]
    label = table[["user_id", "item_id", "engagement_score"]]
    return table, pred, label


def expected_values(ref, table, pred, label, item_metadata):
    p, a = table["recommendation_score"].to_numpy(), table["engagement_score"].to_numpy()
    pp, ap = p >= THRESHOLD, a >= THRESHOLD
    precision, recall = (pp & ap).sum() / pp.sum(), (pp & ap).sum() / ap.sum()
    return {
        "precision": precision,
        "recall_score": recall,
        "f1_score": 2 * precision * recall / (precision + recall),
        "map_at_k": ref.map_at_k(pred, label, k=3, relevance_threshold=THRESHOLD),
        "mar_at_k": ref.mar_at_k(pred, label, k=3, relevance_threshold=THRESHOLD),
        "ndcg": ref.ndcg(pred, label, k=3),
        "mae": np.mean(np.abs(p - a)),
        "rmse": np.sqrt(np.mean((p - a) ** 2)),
        "coverage": table.loc[pp, "item_id"].nunique() / table["item_id"].nunique(),
        "personalisation": ref.personalisation(pred, item_metadata, k=3),
        "intra_list_similarity": ref.intra_list_similarity(pred, item_metadata, k=3),
    }


@pytest.mark.parametrize("metadata", ["embeddings", "recommender_items"])
def test_score_metrics_on_the_samples(ref, sample, metadata):
    table, pred, label = sample
    item_metadata = load_sample(metadata)
    if metadata == "recommender_items":
        item_metadata = item_metadata[["item_id", "price", "popularity"]]  # the numeric features
    keywords = dict(pred=pred, label=label, item_metadata=item_metadata, relevance_threshold=THRESHOLD,
                    user_col="user_id", item_col="item_id")
    got = {}
    for metric in RECOMMENDER_METRICS_REGISTRY[:11]:
        record = metric(**keywords)
        assert isinstance(record, RecommenderMetric) and record.name == metric.__name__
        got[record.name] = record.value
    want = expected_values(ref, table, pred, label, item_metadata)
    assert got == pytest.approx(want, rel=1e-9)
    assert all(0.0 < value <= 1.0 for value in got.values())


def test_drift_metrics_on_the_samples_split_by_time(sample):
    table, _pred, _label = sample
    table = table.sort_values("timestamp", kind="stable")
    half = len(table) // 2
    train, test = table.iloc[:half], table.iloc[half:]
    scores = dict(
        pred=train[["recommendation_score"]], label=train[["engagement_score"]],
        pred_test=test[["recommendation_score"]], label_test=test[["engagement_score"]],
        relevance_threshold=THRESHOLD, user_col="user_id", item_col="item_id",
    )
    got = {metric.__name__: metric(**scores).value for metric in RECOMMENDER_METRICS_REGISTRY[11:]}
    p, a = train["recommendation_score"].to_numpy(), train["engagement_score"].to_numpy()
    tp, ta = test["recommendation_score"].to_numpy(), test["engagement_score"].to_numpy()
    mean_drift = abs(p.mean() - tp.mean()) / p.mean()
    std_drift = abs(p.std() - tp.std()) / p.std()
    assert got == {
        "concept_drift": pytest.approx(abs(np.sqrt(np.mean((tp - ta) ** 2)) - np.sqrt(np.mean((p - a) ** 2)))),
        "prediction_drift": round((mean_drift + std_drift) / 2, 2),
        "reconstruction_loss": round(float(np.mean(np.abs(p - tp))), 2),
    }
