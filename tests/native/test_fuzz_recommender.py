"""Property tests of the recommender kernels (left join, per-user top-k, cosine sums) through the
metrics, against the metrics written step by step in pandas and scikit-learn."""
import math

import numpy as np
import pandas as pd
from hypothesis import example, given
from hypothesis import strategies as st
from sklearn.metrics.pairwise import cosine_similarity

from vemo_ostrel.core.metrics.recommender import (
    intra_list_similarity,
    map_at_k,
    mar_at_k,
    ndcg,
    personalisation,
)

USERS = st.sampled_from(["u1", "u1", "u2", "u2", "u3", "ü", None])  # now and then a missing id
ITEMS = st.sampled_from(["a", "b", "c", "d", "e"])
SCORES = st.one_of(st.floats(0, 10), st.integers(-2, 6).map(float),  # ties
                   st.sampled_from([0.0, -0.0, 1.0, np.nan, np.inf, -np.inf, 1e-300, 1e300, -5.0]))
FEATURES = st.one_of(st.sampled_from([0.0, 1.0, -1.0, 1e-17, 1e150]), st.floats(-10, 10))
K = st.one_of(st.integers(0, 5), st.sampled_from([2**31, 2**63 - 1]))


def frame(rows, score):
    return pd.DataFrame(rows, columns=["user_id", "item_id", score]).astype({score: float})


PAIRS = st.lists(st.tuples(USERS, ITEMS, SCORES), max_size=14)


@st.composite
def pred_and_label(draw):
    """Predictions, and ratings of most of the same pairs (some repeated) and of a few others."""
    pred = draw(PAIRS)
    rated = [(u, i, draw(SCORES)) for u, i, _ in pred if draw(st.integers(0, 4))]
    return pred, rated + draw(st.lists(st.tuples(USERS, ITEMS, SCORES), max_size=3))


@st.composite
def metadata(draw):
    items = sorted(set("abcde") - set(draw(st.lists(ITEMS, max_size=2)))) + draw(st.lists(ITEMS, max_size=2))
    width = draw(st.integers(1, 3))
    rows = [[item] + draw(st.lists(FEATURES, min_size=width, max_size=width)) for item in items]
    return pd.DataFrame(rows, columns=["item_id"] + [f"f{j}" for j in range(width)])


def same(got, want, rel=1e-9, abs_tol=1e-12):
    assert got[0] == want[0], (got, want)
    if got[0] == "error":
        assert got[1] is want[1]
        return
    g, w = float(got[1]), float(want[1])
    if math.isnan(w) or math.isnan(g):
        assert math.isnan(w) and math.isnan(g), (g, w)
    else:
        assert g == w or math.isclose(g, w, rel_tol=rel, abs_tol=abs_tol), (g, w)


def kept(table, by, k):
    """First k rows per user by `by` descending (stable, NaN last), with k + 1 - first-occurrence rank."""
    ordered = table.sort_values(["user_id", by], ascending=False, kind="stable", na_position="last")
    top = ordered.groupby("user_id", sort=False).head(k).copy()
    top["rank"] = (k + 1) - top.groupby("user_id")[by].rank(method="first")
    return top


def joined(pred, label):
    return pred.merge(label, on=["user_id", "item_id"], how="left")


def literal_map_mar(pred, label, k, threshold):
    top = kept(joined(pred, label), "score", k)
    actual = (top["rating"] >= threshold).astype(int)
    top["correct"] = ((top["score"] >= threshold).astype(int) & actual).astype(int)
    top["cumulative"] = top.groupby("user_id")["correct"].cumsum()
    top["actual"] = actual
    top["total"] = top.groupby("user_id")["actual"].transform("sum")
    top["ap"] = top["cumulative"] / top["rank"] * actual
    top["ar"] = top["cumulative"] / top["total"] * actual
    relevant = top[top["actual"] > 0]
    return (relevant.groupby("user_id")["ap"].mean().mean(), relevant.groupby("user_id")["ar"].mean().mean())


def literal_ndcg(pred, label, k):
    table = joined(pred, label)
    dcg_rows = kept(table, "score", k)
    dcg = (dcg_rows["rating"] / np.log2(dcg_rows["rank"] + 1.0)).groupby(dcg_rows["user_id"]).sum()
    idcg_rows = kept(table, "rating", k)
    idcg = (idcg_rows["rating"] / np.log2(idcg_rows["rank"] + 1.0)).groupby(idcg_rows["user_id"]).sum()
    return (dcg / idcg.reindex(dcg.index)).mean()


def literal_personalisation(pred, item_metadata, k):
    features = [c for c in item_metadata.columns if c != "item_id"]
    top = kept(pred, "score", k)
    top["weight"] = top["score"] / top.groupby("user_id")["score"].transform("sum")
    rows = top.merge(item_metadata, on="item_id", how="left")
    weighted = rows[features].mul(rows["weight"], axis=0)
    profiles = weighted.groupby(rows["user_id"]).sum().to_numpy()
    s = cosine_similarity(profiles)
    n = len(profiles)
    return 1.0 - (s.sum() - np.trace(s)) / (n * (n - 1))


def literal_intra_list(pred, item_metadata, k):
    features = [c for c in item_metadata.columns if c != "item_id"]
    rows = kept(pred, "score", k).merge(item_metadata, on="item_id", how="left")
    per_user = []
    for _, group in rows.groupby("user_id"):
        s = cosine_similarity(group[features].to_numpy())
        n = len(group)
        per_user.append((s.sum() - np.trace(s)) / (n * (n - 1)))
    return pd.Series(per_user, dtype=float).mean()


@given(pred_and_label(), K, st.sampled_from([0.5, 3.5, -np.inf]))
@example(([("u1", "a", 1.0), ("u1", "a", 1.0)], [("u1", "a", 5.0), ("u1", "a", 4.0)]), 2**63 - 1, 0.5)
def test_average_precision_and_recall_match_the_pandas_steps(outcome, rows, k, threshold):
    pred, label = frame(rows[0], "score"), frame(rows[1], "rating")
    want = outcome(literal_map_mar, pred, label, k, threshold)
    same(outcome(lambda: map_at_k(pred, label, k=k, relevance_threshold=threshold).value),
         (want[0], want[1][0]) if want[0] == "value" else want)
    same(outcome(lambda: mar_at_k(pred, label, k=k, relevance_threshold=threshold).value),
         (want[0], want[1][1]) if want[0] == "value" else want)


@given(pred_and_label(), K)
def test_ndcg_matches_the_pandas_steps(outcome, rows, k):
    pred, label = frame(rows[0], "score"), frame(rows[1], "rating")
    same(outcome(lambda: ndcg(pred, label, k=k).value), outcome(literal_ndcg, pred, label, k))


@given(PAIRS, metadata(), K)
def test_personalisation_matches_scikit_learn(outcome, pred_rows, item_metadata, k):
    pred = frame(pred_rows, "score")
    same(outcome(lambda: personalisation(pred, item_metadata, k=k).value),
         outcome(literal_personalisation, pred, item_metadata, k))


@given(PAIRS, metadata(), K)
def test_intra_list_similarity_matches_scikit_learn(outcome, pred_rows, item_metadata, k):
    pred = frame(pred_rows, "score")
    same(outcome(lambda: intra_list_similarity(pred, item_metadata, k=k).value),
         outcome(literal_intra_list, pred, item_metadata, k))
