"""Recommender ranking and diversity metrics, 100,000 users x 20 items: the join, top-k and
cosine kernels against the plain pandas/scikit-learn computation of the same definitions.

    python -m benchmarks.recommender [--users N] [--items-per-user M]

The personalisation reference sums the users x users similarity matrix block by block with
scikit-learn's cosine_similarity (the whole matrix would not fit in memory at this size).
"""
import argparse

import numpy as np
import pandas as pd
from sklearn.metrics.pairwise import cosine_similarity

from benchmarks._report import report, timed
from vemo_ostrel.core.metrics.recommender import intra_list_similarity, map_at_k, mar_at_k, ndcg, personalisation

USER, ITEM = "user_id", "item_id"


def frames(users: int, per_user: int, catalogue: int = 5000, dims: int = 16, seed: int = 11):
    rng = np.random.default_rng(seed)
    n = users * per_user
    user_ids = np.repeat(np.array([f"u{i:06d}" for i in range(users)], dtype=object), per_user)
    item_names = np.array([f"i{j:05d}" for j in range(catalogue)], dtype=object)
    items = item_names[rng.integers(0, catalogue, n)]
    table = pd.DataFrame(
        {
            USER: user_ids,
            ITEM: items,
            "recommendation_score": rng.integers(0, 50, n) / 10.0,  # ties
            "engagement_score": rng.integers(0, 50, n) / 10.0,
        }
    )
    table.loc[rng.random(n) < 0.02, "recommendation_score"] = np.nan
    metadata = pd.DataFrame(rng.normal(size=(catalogue, dims)), columns=[f"emb_{j:02d}" for j in range(dims)])
    metadata.insert(0, ITEM, item_names)
    return table[[USER, ITEM, "recommendation_score"]], table[[USER, ITEM, "engagement_score"]], metadata


def _top(df, by, k):
    return df.sort_values([USER, by], ascending=False).groupby(USER).head(k)


def _relevance(pred, label, k, threshold):
    df = _top(pred.merge(label, on=[USER, ITEM], how="left"), "recommendation_score", k).copy()
    df["predicted_rank"] = (k + 1) - df.groupby(USER)["recommendation_score"].rank(method="first")
    df["predicted_relevance"] = (df["recommendation_score"] >= threshold).astype(int)
    df["actual_relevance"] = (df["engagement_score"] >= threshold).astype(int)
    df["correct_relevance"] = df["predicted_relevance"] & df["actual_relevance"]
    df["cumulative_correct_relevance"] = df.groupby(USER)["correct_relevance"].cumsum()
    return df


def reference_map(pred, label, k, threshold):
    df = _relevance(pred, label, k, threshold)
    df["df_ap_at_k_calc"] = df["cumulative_correct_relevance"] / df["predicted_rank"] * df["actual_relevance"]
    df = df[df["actual_relevance"] > 0]
    return float(df.groupby(USER)["df_ap_at_k_calc"].mean().mean())


def reference_mar(pred, label, k, threshold):
    df = _relevance(pred, label, k, threshold)
    df["total_relevant_items"] = df.groupby(USER)["actual_relevance"].transform("sum")
    df["df_ar_at_k_calc"] = df["cumulative_correct_relevance"] / df["total_relevant_items"] * df["actual_relevance"]
    df = df[df["actual_relevance"] > 0]
    return float(df.groupby(USER)["df_ar_at_k_calc"].mean().mean())


def reference_ndcg(pred, label, k):
    joined = pred.merge(label, on=[USER, ITEM], how="left")
    dcg = _top(joined, "recommendation_score", k).copy()
    dcg["predicted_rank"] = (k + 1) - dcg.groupby(USER)["recommendation_score"].rank(method="first")
    dcg["dcg"] = dcg["engagement_score"] / np.log2(dcg["predicted_rank"] + 1.0)
    idcg = _top(joined, "engagement_score", k).copy()
    idcg["actual_rank"] = (k + 1) - idcg.groupby(USER)["engagement_score"].rank(method="first")
    idcg["idcg"] = idcg["engagement_score"] / np.log2(idcg["actual_rank"] + 1.0)
    per_user = dcg.groupby(USER)["dcg"].sum().to_frame().join(idcg.groupby(USER)["idcg"].sum(), how="left")
    return float((per_user["dcg"] / per_user["idcg"]).mean())


def reference_personalisation(pred, metadata, k, block=2000):
    features = [c for c in metadata.columns if c != ITEM]
    top = _top(pred, "recommendation_score", k)
    sums = top.groupby(USER)["recommendation_score"].sum().rename("sum_weights").reset_index()
    top = top.merge(sums, on=USER, how="left")
    top["weighted_predicted_score"] = top["recommendation_score"] / top["sum_weights"]
    merged = top.merge(metadata, on=ITEM, how="left")
    for feature in features:
        merged[feature] = merged[feature] * merged["weighted_predicted_score"]
    x = merged.groupby(USER)[features].sum().to_numpy()
    total = trace = 0.0
    for start in range(0, len(x), block):
        s = cosine_similarity(x[start : start + block], x)
        total += s.sum()
        trace += np.trace(s[:, start : start + block])
    n = len(x)
    return float(1.0 - (total - trace) / (2 * (n * (n - 1) / 2)))


def reference_intra_list(pred, metadata, k):
    features = [c for c in metadata.columns if c != ITEM]
    merged = _top(pred, "recommendation_score", k).merge(metadata, on=ITEM, how="left")

    def mean_cosine_similarity(group):
        s = cosine_similarity(group.to_numpy())
        n = len(s)
        return (np.sum(s) - np.trace(s)) / np.float64(n * (n - 1))

    with np.errstate(invalid="ignore"):
        return float(merged.groupby(USER)[features].apply(mean_cosine_similarity).mean())


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=100_000)
    parser.add_argument("--items-per-user", type=int, default=20)
    parser.add_argument("--k", type=int, default=10)
    args = parser.parse_args()
    pred, label, metadata = frames(args.users, args.items_per_user)
    rows, k, threshold = len(pred), args.k, 2.5

    cases = [
        ("map_at_k", lambda: map_at_k(pred, label, k=k, relevance_threshold=threshold).value,
         lambda: reference_map(pred, label, k, threshold), 1e-12),
        ("mar_at_k", lambda: mar_at_k(pred, label, k=k, relevance_threshold=threshold).value,
         lambda: reference_mar(pred, label, k, threshold), 1e-12),
        ("ndcg", lambda: ndcg(pred, label, k=k).value, lambda: reference_ndcg(pred, label, k), 1e-12),
        ("personalisation", lambda: personalisation(pred, metadata, k=k).value,
         lambda: reference_personalisation(pred, metadata, k), 1e-9),
        ("intra_list_similarity", lambda: intra_list_similarity(pred, metadata, k=k).value,
         lambda: reference_intra_list(pred, metadata, k), 1e-9),
    ]
    for name, ours_fn, reference_fn, rtol in cases:
        ours, got = timed(ours_fn, repeat=3)
        reference, want = timed(reference_fn)
        assert np.isclose(got, want, rtol=rtol, atol=0.0), (name, got, want)
        report(f"{name} (k={k})", rows, 3, ours, reference)


if __name__ == "__main__":
    main()
