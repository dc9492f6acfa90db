"""Plain pandas/scikit-learn versions of the ranking and diversity metrics, written step by step
as the metrics are defined, and random frames to compare them on."""
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics.pairwise import cosine_similarity


def _score(df, user_col, item_col):
    return [c for c in df.columns if c not in (user_col, item_col)][0]


def _top(df, by, user_col, k):
    return df.sort_values([user_col, by], ascending=False).groupby(user_col).head(k)


def _relevance(pred, label, k, threshold, user_col, item_col):
    ps, ls = _score(pred, user_col, item_col), _score(label, user_col, item_col)
    df = _top(pred.merge(label, on=[user_col, item_col], how="left"), ps, user_col, k).copy()
    df["predicted_rank"] = (k + 1) - df.groupby(user_col)[ps].rank(method="first", ascending=True)
    df["predicted_relevance"] = (df[ps] >= threshold).astype(int)
    df["actual_relevance"] = (df[ls] >= threshold).astype(int)
    df["correct_relevance"] = df["predicted_relevance"] & df["actual_relevance"]
    df["cumulative_correct_relevance"] = df.groupby(user_col)["correct_relevance"].cumsum()
    return df


def map_at_k(pred, label, k=3, relevance_threshold=0.5, user_col="user_id", item_col="item_id"):
    df = _relevance(pred, label, k, relevance_threshold, user_col, item_col)
    df["df_ap_at_k_calc"] = df["cumulative_correct_relevance"] / df["predicted_rank"] * df["actual_relevance"]
    df = df[df["actual_relevance"] > 0]
    return float(df.groupby(user_col)["df_ap_at_k_calc"].mean().mean())


def mar_at_k(pred, label, k=3, relevance_threshold=0.5, user_col="user_id", item_col="item_id"):
    df = _relevance(pred, label, k, relevance_threshold, user_col, item_col)
    df["total_relevant_items"] = df.groupby(user_col)["actual_relevance"].transform("sum")
    with np.errstate(divide="ignore", invalid="ignore"):
        df["df_ar_at_k_calc"] = (
            df["cumulative_correct_relevance"] / df["total_relevant_items"] * df["actual_relevance"]
        )
    df = df[df["actual_relevance"] > 0]
    return float(df.groupby(user_col)["df_ar_at_k_calc"].mean().mean())


def ndcg(pred, label, k=3, user_col="user_id", item_col="item_id"):
    ps, ls = _score(pred, user_col, item_col), _score(label, user_col, item_col)
    joined = pred.merge(label, on=[user_col, item_col], how="left")
    dcg = _top(joined, ps, user_col, k).copy()
    dcg["predicted_rank"] = (k + 1) - dcg.groupby(user_col)[ps].rank(method="first")
    dcg["dcg"] = dcg[ls] / np.log2(dcg["predicted_rank"] + 1.0)
    idcg = _top(joined, ls, user_col, k).copy()
    idcg["actual_rank"] = (k + 1) - idcg.groupby(user_col)[ls].rank(method="first")
    idcg["idcg"] = idcg[ls] / np.log2(idcg["actual_rank"] + 1.0)
    per_user = dcg.groupby(user_col)["dcg"].sum().to_frame().join(idcg.groupby(user_col)["idcg"].sum(), how="left")
    return float((per_user["dcg"] / per_user["idcg"]).mean())


def _pairwise_mean(matrix):
    s = cosine_similarity(matrix)
    n = len(matrix)
    num_pairs = n * (n - 1) / 2
    with np.errstate(divide="ignore", invalid="ignore"):
        return (np.sum(s) - np.trace(s)) / np.float64(2 * num_pairs)


def personalisation(pred, item_metadata, k=3, user_col="user_id", item_col="item_id"):
    ps = _score(pred, user_col, item_col)
    features = list(item_metadata.columns)
    features.remove(item_col)
    top = _top(pred, ps, user_col, k)
    sums = top.groupby(user_col)[ps].sum().rename("sum_weights").reset_index()
    top = top.merge(sums, on=user_col, how="left")
    top["weighted_predicted_score"] = top[ps] / top["sum_weights"]
    merged = top.merge(item_metadata, on=item_col, how="left")
    for feature in features:
        merged[feature] = merged[feature] * merged["weighted_predicted_score"]
    profiles = merged.groupby(user_col)[features].sum()
    return float(1.0 - _pairwise_mean(profiles.to_numpy()))


def intra_list_similarity(pred, item_metadata, k=3, user_col="user_id", item_col="item_id"):
    ps = _score(pred, user_col, item_col)
    features = [c for c in item_metadata.columns if c != item_col]
    merged = _top(pred, ps, user_col, k).merge(item_metadata, on=item_col, how="left")
    if merged.empty:
        return float("nan")
    per_user = merged.groupby(user_col)[features].apply(lambda g: _pairwise_mean(g.to_numpy()))
    return float(per_user.mean())


def outcome(fn, *args, **kwargs):
    """("value", v) or ("error", type, message): what a call ends in, for comparing two versions."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return ("value", fn(*args, **kwargs))
        except Exception as exc:  # noqa: BLE001 - the error is the result being compared
            return ("error", type(exc), str(exc))


def assert_same_outcome(got, want, rtol=1e-12, atol=0.0):
    assert got[0] == want[0], (got, want)
    if got[0] == "error":
        assert got[1:] == want[1:]
    elif np.isnan(want[1]):
        assert np.isnan(got[1]), (got, want)
    else:
        assert got[1] == pytest.approx(want[1], rel=rtol, abs=atol), (got, want)


def random_scores(rng, n, nan=0.1, inf=0.0, ties=True):
    values = rng.integers(0, 6, n).astype(float) if ties else rng.normal(size=n)
    values[rng.random(n) < nan] = np.nan
    if inf:
        pick = rng.random(n) < inf
        values[pick] = rng.choice([np.inf, -np.inf], pick.sum())
    return values


def random_frames(rng, n_rows, n_users=None, n_items=None, nan=0.1, inf=0.0, missing_users=0.0, drop=0.2):
    """pred and label over random (user, item) pairs, some pairs repeated, some labels absent."""
    n_users = n_users or max(1, n_rows // 4)
    n_items = n_items or max(1, n_rows // 3)
    users = np.array([f"u{i}" for i in rng.integers(0, n_users, n_rows)], dtype=object)
    users[rng.random(n_rows) < missing_users] = None
    items = np.array([f"i{i}" for i in rng.integers(0, n_items, n_rows)], dtype=object)
    pred = pd.DataFrame({"user_id": users, "item_id": items, "score": random_scores(rng, n_rows, nan, inf)})
    keep = rng.random(n_rows) >= drop
    label = pd.DataFrame(
        {"user_id": users[keep], "item_id": items[keep], "rating": random_scores(rng, int(keep.sum()), nan, inf)}
    ).sample(frac=1.0, random_state=int(rng.integers(1 << 30)))
    return pred, label.reset_index(drop=True)


@pytest.fixture
def ref():
    return types.SimpleNamespace(
        map_at_k=map_at_k,
        mar_at_k=mar_at_k,
        ndcg=ndcg,
        personalisation=personalisation,
        intra_list_similarity=intra_list_similarity,
        outcome=outcome,
        assert_same_outcome=assert_same_outcome,
        random_frames=random_frames,
        random_scores=random_scores,
    )
