import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.metrics.recommender import coverage, intra_list_similarity, personalisation


def recommendations(rows):
    return pd.DataFrame(rows, columns=["user_id", "item_id", "score"])


def metadata(features):
    """features: item -> feature vector."""
    frame = pd.DataFrame(list(features.values()), columns=[f"f{j}" for j in range(len(next(iter(features.values()))))])
    frame.insert(0, "item_id", list(features))
    return frame


def test_coverage_counts_distinct_items_passing_the_threshold():
    pred = recommendations(
        [("u1", "A", 0.9), ("u1", "B", 0.5), ("u2", "C", 0.49), ("u2", "D", np.nan), ("u3", "A", 0.1)]
    )
    assert coverage(pred, relevance_threshold=0.5).value == 0.5  # A and B of A, B, C, D
    assert coverage(pred.assign(item_id=["A", "B", None, None, "A"])).value == pytest.approx(2 / 3)


def test_coverage_of_an_empty_frame_is_nan_and_its_errors():
    assert math.isnan(coverage(recommendations([])).value)
    with pytest.raises(TypeError, match=r"^pred must be  a pandas dataframes\.$"):
        coverage.__wrapped__.__wrapped__([("u", "A", 1.0)])  # behind the dispatch's own frame check
    with pytest.raises(ValueError, match="score column"):
        coverage(pd.DataFrame(columns=["user_id", "item_id"]))
    with pytest.raises(KeyError):
        coverage(recommendations([("u", "A", 1.0)]), item_col="product")


@pytest.mark.parametrize(
    "rows, features, expected",
    [
        ([("u1", "a", 1.0)], {"a": [1, 0]}, math.nan),  # one user: no pair
        ([("u1", "a", 1.0), ("u2", "b", 1.0)], {"a": [1, 2], "b": [2, 4]}, 0.0),  # same direction
        ([("u1", "a", 1.0), ("u2", "b", 1.0)], {"a": [1, 0], "b": [0, 1]}, 1.0),  # orthogonal
        # u3's kept scores are all 0: a zero profile, similarity 0 with every other profile.
        ([("u1", "a", 1.0), ("u2", "a", 2.0), ("u3", "b", 0.0)], {"a": [1, 0], "b": [0, 1]}, 1 - 2 / 6),
        ([("u1", "a", 1.0), ("u2", "b", 1.0)], {"a": [1, 0], "b": [-1, 0]}, 2.0),  # negative features
    ],
)
def test_personalisation_is_one_minus_the_mean_similarity_of_profiles(rows, features, expected):
    got = personalisation(recommendations(rows), metadata(features)).value
    assert (math.isnan(got) and math.isnan(expected)) or got == pytest.approx(expected)


def test_personalisation_weights_each_users_top_k_by_score():
    rows = [("u1", "a", 3.0), ("u1", "b", 1.0), ("u1", "c", 9.0), ("u2", "b", 1.0)]
    features = {"a": [1, 0], "b": [0, 1], "c": [5, 5]}
    # k = 2 keeps c and a for u1: profile (9 * (5, 5) + 3 * (1, 0)) / 12, against u2's (0, 1).
    u1 = np.array([48.0, 45.0]) / 12
    expected = 1 - u1[1] / np.linalg.norm(u1)
    assert personalisation(recommendations(rows), metadata(features), k=2).value == pytest.approx(expected)


def test_personalisation_refusals():
    pred = recommendations([("u1", "a", 1.0), ("u2", "b", 1.0)])
    features = metadata({"a": [1.0], "b": [2.0]})
    with pytest.raises(ValueError, match=r"^Item metadata does not contain the index column item_id\.$") as info:
        personalisation(pred, features.rename(columns={"item_id": "sku"}))
    assert isinstance(info.value.__cause__, ValueError)
    with pytest.raises(TypeError, match=r"^pred and item_metadata must be pandas dataframes\.$"):
        personalisation(pred, features.to_numpy())
    with pytest.raises(ValueError, match="0 sample"):
        personalisation(pred.iloc[:0], features)
    with pytest.raises(ValueError, match="infinity"):  # kept scores summing to 0: infinite weights
        personalisation(
            recommendations([("u1", "a", 1.0), ("u1", "b", -1.0), ("u2", "a", 1.0)]),
            metadata({"a": [1.0], "b": [0.0]}),
        )
    with pytest.raises(TypeError):
        personalisation(pred, features.assign(f1=["red", "blue"]))


@pytest.mark.parametrize(
    "rows, features, k, expected",
    [
        ([("u1", "a", 1.0), ("u2", "b", 1.0)], {"a": [1, 0], "b": [0, 1]}, 3, math.nan),  # one item each
        ([("u1", i, s) for i, s in zip("abcd", [4, 3, 2, 1])], {i: [2, 1] for i in "abcd"}, 3, 1.0),
        ([("u1", "a", 2.0), ("u1", "b", 1.0)], {"a": [1, 1], "b": [1, -1]}, 3, 0.0),  # orthogonal
        # u1's list a, b (similarity 0); u2 lists the same item twice (similarity 1); u3 one item.
        ([("u1", "a", 2.0), ("u1", "b", 1.0), ("u2", "a", 1.0), ("u2", "a", 1.0), ("u3", "b", 1.0)],
         {"a": [1, 0], "b": [0, 3]}, 2, 0.5),
        ([("u1", "a", 2.0), ("u1", "b", 1.0)], {"a": [1, 0], "b": [-1, 0]}, 3, -1.0),  # negative features
    ],
)
def test_intra_list_similarity_averages_each_lists_pairwise_similarity(rows, features, k, expected):
    got = intra_list_similarity(recommendations(rows), metadata(features), k=k).value
    assert (math.isnan(got) and math.isnan(expected)) or got == pytest.approx(expected)


def test_intra_list_similarity_refusals():
    pred = recommendations([("u1", "a", 1.0), ("u1", "b", 0.5)])
    with pytest.raises(ValueError, match="NaN"):  # b has no metadata row
        intra_list_similarity(pred, metadata({"a": [1.0, 2.0]}))
    with pytest.raises(KeyError):
        intra_list_similarity(pred, metadata({"a": [1.0], "b": [2.0]}).rename(columns={"item_id": "sku"}))
    with pytest.raises(ValueError, match="could not convert"):
        intra_list_similarity(pred, metadata({"a": ["red"], "b": ["blue"]}))
    assert math.isnan(intra_list_similarity(pred.iloc[:0], metadata({"a": [1.0]})).value)


def _random_case(rng, ref):
    n = int(rng.choice([1, 2, 10, 80, 400]))
    pred, _ = ref.random_frames(rng, n, n_users=int(rng.choice([1, 4, 30])), n_items=12, nan=0.1, missing_users=0.05)
    pred["score"] = pred["score"].abs()
    features = pd.DataFrame(rng.choice([0.0, 1.0, 2.0, 0.5], size=(12, int(rng.choice([1, 3])))))
    features.columns = [f"f{j}" for j in features.columns]
    features.insert(0, "item_id", [f"i{j}" for j in range(12)])
    if rng.random() < 0.3:
        features = pd.concat([features, features.iloc[:2]])  # repeated metadata rows repeat the row
    return pred, features, int(rng.choice([0, 1, 3, 20]))


@pytest.mark.parametrize("seed", range(25))
def test_diversity_metrics_match_the_scikit_learn_definition(ref, seed):
    rng = np.random.default_rng(seed)
    pred, features, k = _random_case(rng, ref)
    for metric in (personalisation, intra_list_similarity):
        got = ref.outcome(lambda: metric(pred, features, k=k).value)
        want = ref.outcome(getattr(ref, metric.__name__), pred, features, k=k)
        ref.assert_same_outcome(got, want, rtol=1e-9, atol=1e-12)


def test_refusals_match_the_scikit_learn_definition(ref):
    pred = recommendations([("u1", "a", 1.0), ("u1", "b", 0.5), ("u2", "b", 1.0)])
    for features in (metadata({"a": [1.0], "c": [1.0]}), pd.DataFrame({"item_id": ["a", "b"]})):
        for metric in (personalisation, intra_list_similarity):
            got = ref.outcome(lambda: metric(pred, features).value)
            ref.assert_same_outcome(got, ref.outcome(getattr(ref, metric.__name__), pred, features))
