"""Comparing fingerprints, features and whole tables; the relation guess and the grouping search."""
import itertools
import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.pipelines.fingerprint import guess_table_relations
from vemo_ostrel.core.pipelines.fingerprint.fingerprint import (
    Match,
    ValidationType,
    compare_avg_sum,
    compare_datasets,
    compare_feature,
    compare_features,
    compare_grouped_feature,
    is_similar,
)


@pytest.fixture
def numbers():
    rng = np.random.default_rng(7)
    return pd.DataFrame(
        {
            "a": rng.integers(0, 100, 1000),
            "b": rng.uniform(10, 20, 1000),
            "c": rng.normal(50, 1, 1000),
            "key": rng.integers(0, 4, 1000),
            "word": rng.choice(["x", "y", "z"], 1000),
        }
    )


@pytest.mark.parametrize(
    "x, y, margin, similar",
    [
        (0, 0, 0.9, True), (0, 0, 1.0, True), (0, 0, -3.0, True), (0, 1, 0.9, False), (0, -1, 0.0, False),
        (200, 180, 0.9, True), (200, 220, 0.9, True), (200, 179, 0.9, False), (200, 221, 0.9, False),
        (5, 5, 1.0, True), (5, 5.0000001, 1.0, False), (5, 0, 0.0, True), (5, 10, 0.0, True), (5, 11, 0.0, False),
        (math.nan, math.nan, 0.9, True), (math.nan, 1.0, 0.9, False), (1.0, math.nan, 0.9, False),
        # magnitudes: negative values compare as positive ones do
        (-5.0, -5.0, 0.9, True), (-200, -180, 0.9, True), (-200, -220, 0.9, True), (-200, -221, 0.9, False),
        (-200, 200, 0.9, False),
        (pd.Timedelta(days=10), pd.Timedelta(days=9), 0.9, True), (pd.Timedelta(days=10), pd.Timedelta(days=8), 0.9, False),
        (pd.NaT, pd.NaT, 0.9, True), (pd.NaT, pd.Timedelta(days=1), 0.9, False),
    ],
)  # fmt: skip
def test_margin_test(x, y, margin, similar):
    assert is_similar(x, y, margin) is similar


@pytest.mark.parametrize("value", [None, "text"])
def test_margin_test_refuses_values_without_arithmetic(value):
    with pytest.raises(TypeError):
        is_similar(value, value, 0.9)


@pytest.mark.parametrize("grouping", [None, "key", ["key", "word"]])
def test_an_identical_copy_passes_every_check(numbers, grouping):
    results = compare_features(numbers, numbers.copy(), 0.9, {}, grouping=grouping)
    assert results and all(r.passed for r in results) and {r.description for r in results} == {"measure"}
    assert {r.feature for r in results} == set(numbers.columns)
    assert (r.group is None for r in results) if grouping is None else all(r.group is not None for r in results)


def test_kinds_that_differ_give_one_result_per_compared_group(numbers):
    other = numbers.assign(a=numbers["a"].astype(str).radd("n"))
    (whole,) = compare_feature(numbers, other, "a", 0.9)
    assert (whole.description, whole.passed, whole.group, whole.metric) == ("Column types are different", False, None, None)
    grouped = compare_features(numbers, other, 0.9, {}, features=["a"], grouping="key")
    assert [(r.description, r.group) for r in grouped] == [("Column types are different", None)] * 4


def test_features_margins_and_missing_columns(numbers):
    half = numbers.assign(b=numbers["b"] / 2)
    results = compare_features(numbers, half, 0.9, {"b": 0.0}, features=["b", "nope"], metrics=["mean"])
    assert [(r.feature, r.metric, r.passed) for r in results] == [("b", "mean", True)]
    assert compare_features(numbers, half, 0.9, {}, features=["b"], metrics=["mean"])[0].passed is False
    assert compare_features(numbers, half, 0.9, {}, features=[]) == []
    (missing,) = compare_feature(numbers, numbers.drop(columns="b"), "b", 0.9)
    assert (missing.description, missing.passed, missing.feature) == ("missing feature", False, "b")
    group = numbers.groupby("key")
    assert compare_grouped_feature(numbers, numbers[["a"]], group, group, "b", 0.9)[0].description == "missing feature"
    with pytest.raises(KeyError):
        compare_feature(numbers[["a"]], numbers, "b", 0.9)


def test_groups_present_on_one_side_only_give_no_result(numbers):
    low, high = numbers[numbers["key"] < 2], numbers[numbers["key"] >= 2]
    assert compare_features(low, high, 0.9, {}, grouping="key") == []
    # grouping by an empty text or list is no grouping
    for nothing in ("", []):
        assert all(r.group is None for r in compare_features(low, high, 0.9, {}, grouping=nothing))


def test_results_follow_the_table_order_of_metrics(numbers):
    results = compare_feature(numbers, numbers, "b", 0.9)
    assert [r.metric for r in results] == ["count", "min", "max", "mean", "median", "missing", "sum", "unique", "std"]


# ------------------------------------------------------------------ whole tables


def test_replica(numbers):
    compared = compare_datasets(numbers, numbers.copy())
    assert compared.type is ValidationType.REPLICA and compared.failed == 0
    assert compared.total == 9 * 4 + 3  # four numeric columns, one text column


@pytest.mark.parametrize("rows, relation", [(95, ValidationType.REPLICA), (85, ValidationType.PIVOT)])
def test_row_counts_within_ten_percent_are_similar(rows, relation):
    frame = pd.DataFrame({"x": np.arange(100)})
    assert compare_datasets(frame, frame.iloc[:rows]).type is relation


def test_part_compares_means_and_sums_only():
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.uniform(1, 2, (1000, 10)), columns=[f"c{i}" for i in range(10)])
    compared = compare_datasets(frame, frame[["c1", "c3", "c5", "c7"]])
    assert compared.type is ValidationType.PART
    assert [(r.feature, r.metric) for r in compared.results] == [
        (c, m) for c in ("c1", "c3", "c5", "c7") for m in ("mean", "sum")
    ]


def test_sample_compares_means_only(numbers):
    numeric = numbers[["a", "b", "c"]]
    half = numeric.sample(frac=0.5, random_state=3)
    assert compare_avg_sum(numeric, half, 0.9) == (0, 3)
    compared = compare_datasets(numeric, half)
    assert compared.type is ValidationType.SAMPLE
    assert [r.metric for r in compared.results] == ["mean"] * 3 and compared.failed == 0


def test_a_sample_of_negative_values_is_a_sample(numbers):
    negative = numbers[["b", "c"]] * -1
    assert compare_datasets(negative, negative.copy()).failed == 0
    compared = compare_datasets(negative, negative.sample(frac=0.5, random_state=3))
    assert compared.type is ValidationType.SAMPLE and compared.failed == 0


def test_pivot(numbers):
    summed = numbers.groupby("key", as_index=False)[["a", "b", "c"]].sum()
    assert compare_avg_sum(numbers, summed, 0.9) == (3, 1)  # a, b, c sum alike; only the key keeps its mean
    assert compare_datasets(numbers, summed).type is ValidationType.PIVOT
    # no shared numeric column: a tie at 0
    words = pd.DataFrame({"word": ["x", "y"]})
    assert compare_avg_sum(numbers, words, 0.9) == (0, 0)
    assert compare_datasets(numbers, words).type is ValidationType.PIVOT


@pytest.mark.parametrize(
    "metrics, expected", [(None, {"mean"}), ([], {"mean"}), (["unique"], {"unique"}), (iter(["max"]), {"max"})]
)
def test_metrics_given_are_used_for_every_relation(numbers, metrics, expected):
    numeric = numbers[["a", "b", "c"]]
    compared = compare_datasets(numeric, numeric.sample(frac=0.5, random_state=3), metrics=metrics, margin_per_field=None)
    assert compared.type is ValidationType.SAMPLE and {r.metric for r in compared.results} == expected
    assert {r.feature for r in compared.results} == {"a", "b", "c"}


# ------------------------------------------------------------------ grouping search


def reference_relations(original, other, margin, features, max_depth):
    counts = original.nunique(dropna=False).to_dict()
    names = [c for c in original.columns if not features or c in features]
    found = []
    for k in range(1, max_depth + 1):
        for combo in itertools.combinations(names, k):
            grouped = math.prod(int(counts[c]) for c in combo)
            text = ", ".join(sorted(combo))
            if is_similar(grouped, len(other), margin):
                found.append(Match(text, 1 - abs(grouped - len(other)) / grouped if grouped else math.nan))
    return found


def test_grouping_search_finds_the_pivot_keys():
    original = pd.DataFrame({"a": np.arange(1000) % 3, "b": np.arange(1000) % 4, "c": np.arange(1000)})
    assert guess_table_relations(original, pd.DataFrame({"n": range(12)})) == [Match("a, b", 1.0)]
    assert guess_table_relations(original, pd.DataFrame({"n": range(12)}), max_depth=0) == []
    assert guess_table_relations(original, pd.DataFrame({"n": range(12)}), features=["zz"]) == []
    assert guess_table_relations(original, pd.DataFrame({"n": range(12)}), features=["a", "zz"]) == []


@pytest.mark.parametrize("margin", [0.99, 0.5, 0.0, -1.0])
@pytest.mark.parametrize("features, max_depth", [(None, 4), (["b", "d", "e"], 2), (None, 9), ((), 3)])
def test_grouping_search_against_itertools(margin, features, max_depth):
    rng = np.random.default_rng(11)
    original = pd.DataFrame({name: rng.integers(0, width, 200) for name, width in zip("edcba", (2, 3, 5, 7, 1))})
    original.loc[::7, "d"] = np.nan  # missing values count as one more value
    other = original.iloc[:31]
    assert guess_table_relations(original, other, margin, features, max_depth) == reference_relations(
        original, other, margin, features, max_depth
    )


def test_grouping_search_on_empty_tables_and_missing_values():
    empty = pd.DataFrame({"a": [], "b": []})
    assert guess_table_relations(empty, pd.DataFrame({"n": [1]})) == []
    matches = guess_table_relations(empty, pd.DataFrame({"n": []}))
    assert [m.grouping for m in matches] == ["a", "b", "a, b"] and all(math.isnan(m.similarity) for m in matches)
    one_value = pd.DataFrame({"a": [1.0, None, 1.0]})
    assert guess_table_relations(one_value, pd.DataFrame({"n": [1, 2]})) == [Match("a", 1.0)]


def test_grouping_search_refuses_labels_that_are_not_text_before_searching():
    frame = pd.DataFrame({"a": [1, 2], 3: [1, 2]})
    # nothing would match, and still the search is refused
    with pytest.raises(TypeError, match="expected str instance, int found"):
        guess_table_relations(frame, pd.DataFrame({"n": range(1000)}))
    assert guess_table_relations(frame, frame, features=["a"]) == [Match("a", 1.0)]
    assert guess_table_relations(frame, frame, max_depth=0) == []
