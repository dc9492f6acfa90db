"""Frame hash of 1,000,000 rows x 20 mixed columns: C++ kernel against the row-wise pandas reference.

    python -m benchmarks.row_hash [--rows N] [--case frames|reads|all]

The "reads" case times one checksum read of the recommender and embeddings
datasets, which hash their frames again on every read.
"""
import argparse

import numpy as np
import pandas as pd

from benchmarks._report import report, timed
from vemo_ostrel.core.datasets._row_hash import _hash_pandas_df_reference, hash_pandas_df
from vemo_ostrel.core.datasets.abstract_recommender_dataset import RecommenderDataSegment
from vemo_ostrel.core.datasets.pandas import PandasEmbeddingsDataset, PandasRecommenderDataset


def mixed_frame(rows: int, seed: int = 7) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "beta", "gamma", "delta", "epsilon"], dtype=object)
    columns = {}
    for j in range(6):
        columns[f"int_{j}"] = rng.integers(-1_000_000, 1_000_000, rows)
    for j in range(8):
        columns[f"float_{j}"] = rng.normal(size=rows) * 10.0 ** (j - 3)
    for j in range(3):
        columns[f"text_{j}"] = words[rng.integers(0, len(words), rows)]
    columns["flag"] = rng.random(rows) < 0.5
    columns["when"] = pd.to_datetime("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s")
    columns["text_3"] = words[rng.integers(0, len(words), rows)]
    return pd.DataFrame(columns)


def dataset_reads(rows: int, seed: int = 11) -> None:
    rng = np.random.default_rng(seed)
    n_items = max(1, rows // 100)
    item_names = np.array([f"i{i:06d}" for i in range(n_items)], dtype=object)
    user_names = np.array([f"u{i:06d}" for i in range(max(1, rows // 20))], dtype=object)
    scores = pd.DataFrame(
        {
            "user_id": user_names[rng.integers(0, len(user_names), rows)],
            "item_id": item_names[rng.integers(0, n_items, rows)],
            "recommendation_score": rng.random(rows).round(4),
            "engagement_score": rng.random(rows).round(4),
        }
    )
    metadata = pd.DataFrame(
        {"item_id": item_names, "category": np.array(["a", "b", "c"], dtype=object)[rng.integers(0, 3, n_items)],
         "price": rng.random(n_items).round(2)}
    )
    recommender = PandasRecommenderDataset(scores, metadata)

    def recommender_reference():
        return {"scores": _hash_pandas_df_reference(scores), "metadata": _hash_pandas_df_reference(metadata)}

    ours, checksum = timed(lambda: recommender.checksum, repeat=3)
    reference, expected = timed(recommender_reference)
    assert checksum[RecommenderDataSegment.RECOMMENDATIONS] == format(expected["scores"], "x")
    assert checksum[RecommenderDataSegment.METADATA] == str(expected["metadata"])
    report("recommender checksum read", rows, scores.shape[1], ours, reference)

    width = 16
    embeddings_input = pd.DataFrame(rng.normal(size=(rows, width)).round(5), columns=[f"e{j}" for j in range(width)])
    embeddings_input.insert(0, "item_id", np.array([f"i{i:07d}" for i in range(rows)], dtype=object))
    embeddings = PandasEmbeddingsDataset(embeddings_input)

    def embeddings_reference():
        data = embeddings.embedding_values
        table = pd.DataFrame(data["embedding"].tolist())
        table.insert(0, "item", data["item_id"].to_numpy())
        return _hash_pandas_df_reference(table)

    ours, checksum = timed(lambda: embeddings.checksum, repeat=3)
    reference, expected = timed(embeddings_reference)
    assert checksum == str(expected), "embeddings checksum and reference disagree"
    report("embeddings checksum read", rows, width + 1, ours, reference)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--case", choices=("frames", "reads", "all"), default="frames")
    args = parser.parse_args()
    if args.case in ("reads", "all"):
        dataset_reads(args.rows)
    if args.case == "reads":
        return
    df = mixed_frame(args.rows)
    numeric = df.select_dtypes("number")
    for case, frame in (("hash_pandas_df mixed (object)", df), ("hash_pandas_df numeric", numeric)):
        ours, value = timed(hash_pandas_df, frame, repeat=3)
        reference, expected = timed(_hash_pandas_df_reference, frame)
        assert value == expected, "kernel and reference disagree"
        report(case, len(frame), frame.shape[1], ours, reference)


if __name__ == "__main__":
    main()
