import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.metrics.recommender import map_at_k, mae, mar_at_k, ndcg, rmse


def frames(rows):
    """rows: (user, item, predicted, actual); actual None leaves the pair out of label."""
    pred = pd.DataFrame([(u, i, p) for u, i, p, _ in rows], columns=["user_id", "item_id", "score"])
    label = pd.DataFrame(
        [(u, i, a) for u, i, _, a in rows if a is not None], columns=["user_id", "item_id", "rating"]
    )
    return pred, label


U1 = [("u1", "a", 5, 4), ("u1", "b", 4, 2), ("u1", "c", 3, 5), ("u1", "d", 2, 5)]
U2 = [("u2", "e", 5, 5), ("u2", "f", 4, 4)]


@pytest.mark.parametrize(
    "rows, expected_map, expected_mar",
    [
        (U1, 2 / 3, 0.5),  # d is relevant but outside the top 3: not counted
        (U2, (1 / 2 + 2 / 3) / 2, 0.75),  # two rows take positions 2 and 3
        (U1 + U2, 0.625, 0.625),  # users weighted equally
        (U2 + U1, 0.625, 0.625),
    ],
)
def test_average_precision_and_recall_at_k(rows, expected_map, expected_mar):
    pred, label = frames(rows)
    assert map_at_k(pred, label, k=3, relevance_threshold=3.5).value == pytest.approx(expected_map)
    assert mar_at_k(pred, label, k=3, relevance_threshold=3.5).value == pytest.approx(expected_mar)


def test_tied_scores_take_positions_in_order_of_appearance_from_the_bottom():
    pred, label = frames([("u", "a", 4, 4), ("u", "b", 4, 1)])
    assert map_at_k(pred, label, k=2, relevance_threshold=3.5).value == 0.5


@pytest.mark.parametrize(
    "rows, k",
    [
        ([("u", "a", 5, 1), ("u", "b", 4, 2)], 3),  # nothing actually relevant
        (U1, 0),  # k = 0 keeps nothing
        ([("u", "a", 5, None)], 3),  # a pred row without label counts as not relevant
    ],
)
def test_users_without_relevant_kept_rows_drop_out_leaving_nan(rows, k):
    pred, label = frames(rows)
    assert math.isnan(map_at_k(pred, label, k=k, relevance_threshold=3.5).value)
    assert math.isnan(mar_at_k(pred, label, k=k, relevance_threshold=3.5).value)


def test_a_missing_predicted_score_has_no_rank_but_still_counts_for_recall():
    pred, label = frames([("u", "a", 5, 5), ("u", "b", np.nan, 5)])
    # Kept rows a, b (NaN last); b has no rank and a, the only ranked row, takes position 3.
    assert map_at_k(pred, label, k=3, relevance_threshold=3.5).value == pytest.approx(1 / 3)
    assert mar_at_k(pred, label, k=3, relevance_threshold=3.5).value == pytest.approx((1 / 2 + 1 / 2) / 2)


def test_label_rows_repeat_pred_rows_and_missing_users_are_left_out():
    pred = pd.DataFrame({"user_id": ["u", None], "item_id": ["a", "a"], "score": [5.0, 5.0]})
    label = pd.DataFrame({"user_id": ["u", "u", None], "item_id": ["a", "a", "a"], "rating": [5.0, 1.0, 5.0]})
    # u's row is joined twice: (5, 5) then (5, 1), positions 2 and 1 among its k = 2 kept rows.
    assert map_at_k(pred, label, k=2, relevance_threshold=3.5).value == pytest.approx(1 / 2)


@pytest.mark.parametrize("metric", [map_at_k, mar_at_k, ndcg])
def test_frame_subclasses_and_shared_score_names_are_refused(metric):
    class Scores(pd.DataFrame):
        pass

    pred, label = frames(U1)
    for args in [(Scores(pred), label), (pred, Scores(label)), (pred, label["rating"])]:
        with pytest.raises(TypeError, match=r"^pred and label must be pandas dataframes\.$"):
            metric(*args)
    with pytest.raises(KeyError, match="score"):
        metric(pred, label.rename(columns={"rating": "score"}))
    with pytest.raises(KeyError, match="user_id"):
        metric(pred, label.drop(columns="user_id"))


@pytest.mark.parametrize("metric", [map_at_k, mar_at_k, ndcg])
@pytest.mark.parametrize("k", [-1, 2.5, "3"])
def test_k_must_be_a_list_length(metric, k):
    # A negative or fractional k would give negative or fractional positions.
    with pytest.raises(ValueError, match="k must be a non-negative integer"):
        metric(*frames(U1), k=k)


def test_k_given_as_a_whole_float_is_a_length():
    assert map_at_k(*frames(U1), k=3.0, relevance_threshold=3.5).value == pytest.approx(2 / 3)


@pytest.mark.parametrize(
    "rows, k, expected",
    [
        ([("u", "a", 3, 9), ("u", "b", 2, 5), ("u", "c", 1, 1)], 3, 1.0),  # predicted order is the actual one
        # Two rows occupy positions 2 and 3: DCG 1/log2(4), IDCG 1/log2(3).
        ([("u", "a", 5, 0), ("u", "b", 4, 1)], 3, 0.5 / (1 / math.log2(3))),
        ([("u", "a", 5, 0), ("u", "b", 4, 0)], 3, math.nan),  # no gain at all
        # The unlabelled row holds position 1 and adds nothing; the ideal list is b, c.
        ([("u", "a", 5, None), ("u", "b", 4, 1), ("u", "c", 3, 1)], 2, (1 / math.log2(3)) / (1 + 1 / math.log2(3))),
        ([("u", "a", 5, 0), ("u", "b", 4, 0), ("v", "c", 1, 2)], 3, 1.0),  # u's NaN ratio is skipped
    ],
)
def test_ndcg_uses_linear_gains_and_bottom_aligned_positions(rows, k, expected):
    got = ndcg(*frames(rows), k=k).value
    assert (math.isnan(got) and math.isnan(expected)) or got == pytest.approx(expected)


def test_ndcg_with_k_zero_is_nan():
    assert math.isnan(ndcg(*frames(U1), k=0).value)


def test_mae_and_rmse_pair_rows_by_position():
    pred, label = frames([("u", "a", 1, 2), ("u", "b", 2, 2), ("u", "c", 3, 5)])
    assert mae(pred, label).value == 1.0
    assert rmse(pred, label).value == pytest.approx(math.sqrt(5 / 3))
    reversed_label = label.iloc[::-1].reset_index(drop=True)
    assert mae(pred, reversed_label).value == pytest.approx(5 / 3)


def test_mae_and_rmse_broadcast_one_label_row_and_propagate_missing_scores():
    pred, label = frames([("u", i, p, 3) for i, p in zip("abcde", [1, 2, 3, 4, 5])])
    assert mae(pred, label.iloc[:1]).value == pytest.approx(6 / 5)
    with pytest.raises(ValueError):
        mae(pred, label.iloc[:2])
    pred.loc[0, "score"] = np.nan
    assert math.isnan(rmse(pred, label).value)
    assert math.isnan(mae(pred.iloc[:0], label.iloc[:0]).value)


def test_mae_accepts_frame_subclasses_and_refuses_other_labels():
    class Scores(pd.DataFrame):
        pass

    pred, label = frames(U2)
    assert mae(Scores(pred), Scores(label)).value == 0.0
    with pytest.raises(TypeError, match=r"^pred and label must be pandas dataframes\.$"):
        rmse(pred, [5, 4])


@pytest.mark.parametrize("seed", range(25))
def test_ranking_metrics_match_the_pandas_definition(ref, seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([0, 1, 2, 10, 60, 300]))
    pred, label = ref.random_frames(
        rng, n, n_users=int(rng.choice([1, 3, 20])), nan=0.15, inf=0.05, missing_users=0.05
    )
    k = int(rng.choice([0, 1, 3, 8, 500]))
    for name, kwargs in [
        ("map_at_k", {"k": k, "relevance_threshold": 3.0}),
        ("mar_at_k", {"k": k, "relevance_threshold": 2.0}),
        ("ndcg", {"k": k}),
    ]:
        metric = {"map_at_k": map_at_k, "mar_at_k": mar_at_k, "ndcg": ndcg}[name]
        got = ref.outcome(lambda: metric(pred, label, **kwargs).value)
        ref.assert_same_outcome(got, ref.outcome(getattr(ref, name), pred, label, **kwargs))


@pytest.mark.parametrize(
    "pred_keys, label_keys",
    [
        ([1, 2, 2, 3], [2.0, 1.0, np.nan, 2.0]),  # int against float keys: pandas' merge rules
        (pd.Categorical(["a", "b", "b", "c"]), pd.Categorical(["b", "a", "c", "b"])),
        (["a", "b", None, "c"], ["b", np.nan, "a", "b"]),  # missing keys match one another
    ],
)
def test_ranking_metrics_join_like_pandas_whatever_the_key_types(ref, pred_keys, label_keys):
    pred = pd.DataFrame({"user_id": pred_keys, "item_id": ["x", "y", "y", "x"], "score": [4, 4, 1, 5]})
    label = pd.DataFrame({"user_id": label_keys, "item_id": ["y", "x", "y", "y"], "rating": [5, 4, 3, 1]})
    for metric, kwargs in [(map_at_k, {"relevance_threshold": 3}), (mar_at_k, {"relevance_threshold": 3}),
                           (ndcg, {})]:
        got = ref.outcome(lambda: metric(pred, label, k=2, **kwargs).value)
        ref.assert_same_outcome(got, ref.outcome(getattr(ref, metric.__name__), pred, label, k=2, **kwargs))


@pytest.mark.parametrize("k", [2**63, 2**64, np.uint64(2**63), 1e19], ids=["2**63", "2**64", "uint64", "1e19"])
@pytest.mark.parametrize("metric", ["map_at_k", "mar_at_k", "ndcg", "personalisation", "intra_list_similarity"])
def test_k_beyond_64_bits_is_refused_with_the_metrics_own_error(metric, k):
    from vemo_ostrel.core.metrics import recommender

    pred, label = frames(U1 + U2)
    second = label if metric in ("map_at_k", "mar_at_k", "ndcg") else pd.DataFrame(
        {"item_id": list("abcdef"), "f0": [1.0, 0.0, 1.0, 0.5, 0.2, 0.0], "f1": [0.0, 1.0, 1.0, 0.5, 0.1, 1.0]})
    with pytest.raises(ValueError, match=r"^k must be a non-negative integer below 2\*\*63, got"):
        getattr(recommender, metric)(pred, second, k=k)
