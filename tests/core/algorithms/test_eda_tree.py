"""Exploratory segment tree: growth, segment names, split search and two-sample scoring."""
import logging
import sys
from importlib.resources import files

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from vemo_ostrel.core.algorithms.eda_decisiontree import VemoEDADecisionTree


def _tree(x, y, **kwargs):
    return VemoEDADecisionTree(x=pd.DataFrame(x), y=np.asarray(y), **kwargs)


def _nodes(tree):
    stack, found = [tree], []
    while stack:
        node = stack.pop()
        found.append(node)
        stack.extend(reversed(node.children))
    return found


class Decoder:
    def __init__(self, labels):
        self.labels = labels

    def inverse_transform(self, values):
        return [self.labels[int(v)] for v in values]


@pytest.fixture
def shifted():
    """A continuous and a categorical column; the target moves up where b is 2 and a is large."""
    rng = np.random.default_rng(3)
    n = 600
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 4, n)})
    y = rng.normal(size=n) + 2.0 * (x["b"] == 2).to_numpy() + 1.0 * (x["a"] > 0.8).to_numpy()
    return x, y


# growth


def test_root_covers_every_row_and_scores_the_target_against_itself(shifted):
    x, y = shifted
    tree = _tree(x, y, min_samples=50, categorical=["b"], continuous=["a"], build=False)
    assert tree.number_of_samples == len(x) and tree.mask.all() and tree.isleaf()
    assert (tree.score, tree.significance) == (0.0, 1.0)
    assert tree.split_column is None and tree.split_item is None
    assert tree.x_mask.equals(x) and np.array_equal(tree.y_mask, y)


@pytest.mark.parametrize("max_depth, deepest", [(1, 1), (2, 2), (-1, None), (0, None)])
def test_depth_limit_stops_children_after_their_own_split_search(shifted, max_depth, deepest):
    x, y = shifted
    tree = _tree(x, y, min_samples=100, max_depth=max_depth, categorical=["b"], continuous=["a"])
    nodes = _nodes(tree)
    depths = {node.depth for node in nodes}
    if deepest is None:
        assert max(depths) > 2
    else:
        assert max(depths) == deepest
        at_limit = [node for node in nodes if node.depth == deepest]
        # the split search runs before the stop rule is asked
        assert all(node.isleaf() for node in at_limit)
        assert any(node.split_column is not None for node in at_limit if node.number_of_samples >= 100)


def test_small_nodes_are_scored_but_never_searched(shifted):
    x, y = shifted
    searched = []

    class Spy(VemoEDADecisionTree):
        def find_best_split(self):
            searched.append(self.number_of_samples)
            return super().find_best_split()

    tree = Spy(x=x, y=y, min_samples=150, categorical=["b"], continuous=["a"])
    small = [node for node in _nodes(tree) if node.number_of_samples < 150]
    assert small and all(node.split_column is None and not np.isnan(node.score) for node in small)
    assert min(searched) >= 150


def test_segment_names_show_decoded_labels_while_masks_compare_raw_values():
    x = pd.DataFrame({"age": [20.0, 30.0, 40.0, 50.0] * 10, "sex": [0, 0, 0, 0, 1, 1, 1, 1] * 5})
    y = np.where(x["sex"] == 1, 5.0, 0.0) + x["age"] / 100
    tree = _tree(x, y, min_samples=2, max_depth=2, categorical=["sex"], continuous=["age"],
                 encoders={"sex": Decoder(["F", "M"])})
    first = tree.children[0]
    assert first.segment_name == 'sex == "F"' and first.split_item is not None
    assert np.array_equal(first.mask, (x["sex"] == 0).to_numpy())
    assert first.children[0].segment_name.startswith('sex == "F" and age <= ')
    assert tree.children[1].segment_name == 'sex != "F"'


@pytest.mark.parametrize("kind, column, child_counts", [
    ("categorical", [np.nan, "u", "v", "u", "v", np.nan] * 5, (10, 20)),  # missing: on the "!=" side
    ("continuous", [np.nan, 1.0, 2.0, 1.0, 2.0, np.nan] * 5, (10, 10)),  # missing: on neither side
])
def test_missing_split_values_follow_the_comparison(kind, column, child_counts):
    x = pd.DataFrame({"c": column})
    y = np.where(x["c"].isin(["u", 1.0]), 0.0, 1.0) + np.arange(30) / 100
    tree = _tree(x, y, min_samples=2, max_depth=1, **{kind: ["c"]})
    assert tuple(child.number_of_samples for child in tree.children) == child_counts


def test_a_deep_tree_grows_without_one_call_level_per_tree_level():
    # each split peels one group off the "!=" side: the tree is as deep as there are groups
    groups = 150
    x = pd.DataFrame({"g": np.repeat(np.arange(groups), 2)})
    y = np.repeat(np.arange(groups), 2).astype(float)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(250)
    try:
        tree = _tree(x, y, min_samples=1, categorical=["g"], continuous=[])
        segments = tree.get_segments()
    finally:
        sys.setrecursionlimit(limit)
    assert max(node.depth for node in _nodes(tree)) >= groups - 2
    assert len(segments) > groups // 2


# collecting segments


def _hand_tree(names, threshold=1.01):
    """Nodes made one by one (no growth), chained first child under first child; every node valid."""
    x = pd.DataFrame({"a": np.arange(10.0)})
    y = np.arange(10.0)
    nodes = [VemoEDADecisionTree(x=x, y=y, mask=np.arange(10) < 10 - i, segment_name=name, build=False,
                                 continuous=["a"], threshold=threshold)
             for i, name in enumerate(names)]
    for parent, child in zip(nodes, nodes[1:]):
        parent.children = [child]
    return nodes


def test_segments_are_listed_in_pre_order_with_the_root_as_all():
    nodes = _hand_tree(["", "a <= 8", "a <= 8 and a > 1"])
    nodes[0].children.append(_hand_tree(["a > 8"])[0])
    segments = nodes[0].get_segments()
    assert list(segments) == ["all", "a <= 8.0", "1.0 < a <= 8.0", "a > 8.0"]
    # only the entry of the node asked keeps its raw name
    assert list(nodes[1].get_segments(simplify=False))[:2] == ["a <= 8", "1.0 < a <= 8.0"]
    mask, score, significance = segments["a <= 8.0"]
    assert mask.sum() == 9 and (score, significance) == (nodes[1].score, nodes[1].significance)


def test_a_repeated_key_keeps_its_place_and_takes_the_later_node():
    nodes = _hand_tree(["", "a <= 8", "a <= 8 and a <= 9", "a <= 8 and a <= 9 and a > 2"])
    segments = nodes[0].get_segments()
    assert list(segments) == ["all", "a <= 8.0", "2.0 < a <= 8.0"]
    assert segments["a <= 8.0"][0].sum() == nodes[2].number_of_samples


def test_an_invalid_root_is_left_out_while_its_valid_children_stay(shifted):
    x, y = shifted
    tree = _tree(x, y, min_samples=60, max_depth=2, categorical=["b"], continuous=["a"])
    segments = tree.get_segments()
    assert "all" not in segments and segments
    assert all(significance < 0.05 for _, _, significance in segments.values())


# segment-name simplification


SETS = {"colour": {"red", "blue", "green"}, "size": {"s", "m"}, "n": {1, 2, 3}}


@pytest.mark.parametrize("raw, simplified", [
    ('colour != "red" and colour != "blue"', 'colour == "green"'),
    ('colour == "red" and colour == "blue"', 'colour == "red"'),
    ('colour != "red" and colour == "blue" and colour != "green"', 'colour == "blue"'),
    ('colour != "red" and colour != "red"', 'colour != "red"'),
    ('size != "s"', 'size == "m"'),
    ('size != "s" and size != "m"', "size in []"),
    ('city != "Oslo" and city != "Rome"', 'not city in ["Oslo", "Rome"]'),
    ('city == "New York"', 'city == "New York"'),
    # text values remove only equal text values from a value set held as numbers
    ('n != "1" and n != "2"', 'not n in ["1", "2"]'),
    ("age <= 30", "age <= 30.0"),
    ("age <= 40 and age > 18 and age <= 30.5", "18.0 < age <= 30.5"),
    ("age > 0.00001 and age > 0.0000001", "age > 1e-05"),
    ("age <= 1e16 and age <= 0.50", "age <= 0.5"),
    ("age <= 1e16", "age <= 1e+16"),
    ('other == "x" and age > 3', "age > 3.0"),
    ('other == "x"', ""),
    ('colour != "red" and age > 1 and colour != "blue" and age <= 2', 'colour == "green" and 1.0 < age <= 2.0'),
])
def test_simplification_keeps_one_clause_per_feature(raw, simplified):
    tree = _hand_tree([""])[0]
    tree.categorical, tree.continuous = ["colour", "size", "city", "n"], ["age"]
    tree.config["cat_sets"] = SETS
    assert tree.simplify_segment_name(raw) == simplified


def test_simplification_of_a_set_with_more_remaining_values_keeps_the_exclusion_list():
    tree = _hand_tree([""])[0]
    tree.categorical = ["colour"]
    tree.config["cat_sets"] = {"colour": {"red", "blue", "green", "white"}}
    assert tree.simplify_segment_name('colour != "red" and colour != "blue"') == 'not colour in ["red", "blue"]'


def test_values_with_and_or_quotes_simplify_from_the_recorded_path():
    shop = ['salt and "pepper"', "plain"] * 20
    x = pd.DataFrame({"shop": shop, "k": [0, 0, 1, 1, 2, 2, 3, 3] * 5})
    y = np.where(x["shop"] == "plain", 10.0, 0.0) + np.arange(40) / 100
    tree = _tree(x, y, min_samples=2, max_depth=2, categorical=["shop", "k"], threshold=1.01)
    first = tree.children[0]
    assert first.segment_name == 'shop == "salt and "pepper""'
    # the text alone cannot be read back: the clause is cut inside the value
    with pytest.raises(ValueError):
        tree.simplify_segment_name(first.segment_name)
    segments = tree.get_segments()
    assert 'shop == "salt and "pepper""' in segments
    assert any(name.startswith('shop == "salt and "pepper"" and k ') for name in segments)


def test_recorded_paths_match_category_values_as_values():
    x = pd.DataFrame({"n": [1, 2, 3] * 20})
    y = np.array([0.0, 5.0, 9.0] * 20) + np.arange(60) / 100
    tree = _tree(x, y, min_samples=2, categorical=["n"], threshold=1.01)
    names = list(tree.get_segments())
    # two of three numeric values excluded leave the third: an equality, not an exclusion list
    assert any(name.startswith("n ==") for name in names[2:]) and not any("not n in" in name for name in names)


# split search


def _search(x, y, **kwargs):
    tree = _tree(x, y, build=False, **kwargs)
    return tree, tree.find_best_split()


class Recorder(VemoEDADecisionTree):
    """Records every continuous cut point it is asked to score (the hook path)."""

    def score_split_continuous(self, split_value, split_col_idx):
        self.config.setdefault("tried", []).append(split_value)
        return super().score_split_continuous(split_value, split_col_idx)


@pytest.mark.parametrize("rows, min_samples, values, expected", [
    (1000, 2, "distinct", 99),
    (100, 25, "distinct", 3),
    (100, 30, "distinct", 2),
    (100, 40, "distinct", 100),  # one level: every distinct value
    (100, 60, "distinct", 100),  # no level: the median, then every distinct value
    (1000, 2, "one dominant", 5),  # every quantile equals the dominant value
])
def test_continuous_candidates_follow_the_quantile_step(rows, min_samples, values, expected):
    column = np.arange(rows, dtype=float)
    if values == "one dominant":
        column = np.where(np.arange(rows) < 4, np.arange(rows), 50.0)
    tree = Recorder(x=pd.DataFrame({"a": column}), y=np.arange(rows) % 7, build=False, min_samples=min_samples,
                    continuous=["a"])
    tree.find_best_split()
    tried = tree.config["tried"]
    assert len(tried) == expected and tried == sorted(tried)


def test_a_missing_value_makes_every_distinct_value_a_cut_point_missing_last():
    column = [3.0, np.nan, 1.0, 2.0, 3.0, 1.0] * 5
    tree = Recorder(x=pd.DataFrame({"a": column}), y=np.arange(30.0), build=False, continuous=["a"])
    tree.find_best_split()
    assert tree.config["tried"][:3] == [1.0, 2.0, 3.0] and np.isnan(tree.config["tried"][3])


def test_equal_scores_keep_the_first_candidate_and_missing_scores_never_win(shifted):
    x, y = shifted
    twin = pd.DataFrame({"a": x["a"], "twin": x["a"]})
    _, (score, col, item) = _search(twin, y, min_samples=30, continuous=["a", "twin"])
    assert col == 0 and score > 0
    y_missing = np.array(y, dtype=float)
    y_missing[5] = np.nan
    _, best = _search(twin, y_missing, min_samples=30, continuous=["a", "twin"])
    assert best == (-np.inf, None, None)


def test_a_node_without_a_splittable_column_finds_nothing():
    x = pd.DataFrame({"same": [1.0] * 8, "one": ["u"] * 8, "neither": np.arange(8.0)})
    tree, best = _search(x, np.arange(8.0), categorical=["one"], continuous=["same"])
    assert best == (-np.inf, None, None)
    tree.build_decision_tree()
    assert tree.isleaf() and tree.split_column is None


@pytest.mark.parametrize("native", [True, False])
def test_a_split_leaving_a_child_without_rows_is_not_chosen(native, monkeypatch):
    # the missing category comes first and every split scores 0.0: taking it would leave the "=="
    # child empty and score that child with the test on an empty sample
    monkeypatch.setattr(VemoEDADecisionTree, "native_splits", native)
    x = pd.DataFrame({"c": [np.nan, "a", "a", "a", "a", "b"]})
    tree = _tree(x, np.ones(6), min_samples=1, max_depth=3, categorical=["c"])
    assert tree.split_item == "a"
    assert all(node.number_of_samples > 0 for node in _nodes(tree))


def test_an_empty_segment_is_never_handed_to_the_test():
    def metric(reference, sample):
        assert len(sample), "empty sample"
        return ks_2samp(reference, sample)

    tree = _tree({"a": np.arange(6.0)}, np.arange(6.0), build=False, distance_metric=metric, continuous=["a"])
    distance, significance = tree.score_segment(np.zeros(6, dtype=bool))
    assert np.isnan(distance) and np.isnan(significance)


@pytest.mark.parametrize("given", [dict(categorical=[""]), dict(categorical=[0]), dict(categorical=[], continuous=[])])
def test_falsy_column_lists_count_as_not_supplied(given):
    x = pd.DataFrame({"num": np.linspace(0, 1, 3000), "cat": ["u", "v"] * 1500})
    tree = _tree(x, np.arange(3000.0), build=False, **given)
    assert sorted(map(str, tree.categorical)) == ["cat"] and list(tree.continuous) == ["num"]
    assert tree.config["categorical"] is tree.categorical and tree.config["cat_sets"] == {"cat": {"u", "v"}}


def test_guessed_columns_with_integer_names_are_split():
    rng = np.random.default_rng(5)
    x = pd.DataFrame({0: rng.normal(size=3000), 1: rng.integers(0, 2, 3000)})
    y = np.where(x[0] > 0.5, 3.0, 0.0) + rng.normal(size=3000)
    tree = _tree(x, y, min_samples=300, max_depth=1)
    assert tree.continuous == [0] and tree.categorical == [1] and tree.config["cat_sets"] == {1: {0, 1}}
    assert tree.split_column == 0 and len(tree.children) == 2


def test_a_supplied_value_set_is_used_unchanged_by_every_node(shifted):
    x, y = shifted
    sets = {"b": {"anything"}}
    tree = _tree(x, y, min_samples=100, max_depth=2, categorical=["b"], continuous=["a"], cat_sets=sets)
    assert all(node.config["cat_sets"] is sets for node in _nodes(tree))


@pytest.mark.parametrize("significance, samples, valid", [
    (0.05, 10, False), (0.01, 5, True), (0.01, 4, False), (np.nan, 10, False)])
def test_validity_needs_a_significance_below_the_threshold_and_enough_rows(significance, samples, valid):
    tree = _hand_tree([""])[0]
    tree.threshold, tree.min_samples = 0.05, 5
    tree.significance, tree.number_of_samples = significance, samples
    assert tree.is_valid_segment() is valid


# two-sample scoring


def test_split_scores_need_two_rows_on_each_side_whatever_min_samples():
    x = pd.DataFrame({"c": ["u", "v", "v", "v", np.nan, "v"]})
    tree = _tree(x, np.arange(6.0), build=False, min_samples=1, categorical=["c"])
    assert tree.score_split_categorical("u", 0) == 0.0
    assert tree.score_split_categorical(np.nan, 0) == 0.0
    expected = max(ks_2samp(np.arange(6.0), [1.0, 2.0, 3.0, 5.0])[0], ks_2samp(np.arange(6.0), [0.0, 4.0])[0])
    assert tree.score_split_categorical("v", 0) == expected


def test_a_custom_metric_gets_the_whole_target_first():
    calls = []

    def metric(reference, sample):
        calls.append((len(reference), len(sample)))
        return float(np.mean(sample) - np.mean(reference)), 0.01, "dropped"

    tree = _tree({"a": np.arange(20.0)}, np.arange(20.0), min_samples=5, max_depth=1, continuous=["a"],
                 distance_metric=metric)
    assert calls[0] == (20, 20) and all(reference == 20 for reference, _ in calls)
    assert tree.children and (tree.score, tree.significance) == (0.0, 0.01)


def _data(kind, n=700, seed=11):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"num": rng.normal(size=n), "cat": rng.choice(["p", "q", "r", "s"], n),
                      "few": rng.integers(0, 3, n).astype(float)})
    y = rng.normal(size=n) + (x["cat"] == "q") * 1.5 + (x["num"] > 0.7) * 1.0
    if kind == "ties":
        y = np.round(y)
    elif kind == "int target":
        y = np.round(y * 2).astype(np.int64)
    elif kind == "missing target":
        y[rng.random(n) < 0.01] = np.nan
    elif kind == "infinite target":
        y[:3] = np.inf
    elif kind == "missing features":
        x.loc[rng.random(n) < 0.1, "num"] = np.nan
        x.loc[rng.random(n) < 0.1, "few"] = np.nan
        cat = x["cat"].astype(object)
        cat[rng.random(n) < 0.1] = None
        x["cat"] = cat
    return x, y


@pytest.mark.parametrize("kind", ["plain", "ties", "int target", "missing target", "infinite target",
                                  "missing features"])
def test_kernel_and_hook_paths_grow_the_same_tree_with_the_same_log(kind, monkeypatch, caplog):
    x, y = _data(kind)
    settings = dict(min_samples=len(x) // 12, max_depth=3, categorical=["cat", "few"], continuous=["num"])
    grown = {}
    for native in (True, False):
        monkeypatch.setattr(VemoEDADecisionTree, "native_splits", native)
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            tree = _tree(x, y, **settings)
        lines = [record.getMessage() for record in caplog.records]
        grown[native] = (tree, lines)
    (fast, fast_lines), (slow, slow_lines) = grown[True], grown[False]
    assert fast_lines == slow_lines
    assert any(line.startswith("Scoring for split at feature") for line in fast_lines)
    for a, b in zip(_nodes(fast), _nodes(slow), strict=True):
        assert a.segment_name == b.segment_name and a.split_item == b.split_item or (
            np.isnan(a.split_item) and np.isnan(b.split_item))
        assert np.array_equal(a.mask, b.mask)
    assert list(fast.get_segments()) == list(slow.get_segments())


@pytest.mark.parametrize("kind", ["plain", "ties", "missing target", "missing features"])
def test_without_debug_lines_the_kernel_path_picks_the_hook_paths_splits(kind, monkeypatch, caplog):
    # a twin column scores every cut alike: the first column and the first cut of a tied score must win
    x, y = _data(kind, n=1000)
    x["twin"] = x["num"]
    settings = dict(min_samples=len(x) // 20, max_depth=3, categorical=["cat", "few"], continuous=["num", "twin"])
    grown = {}
    for native in (True, False):
        monkeypatch.setattr(VemoEDADecisionTree, "native_splits", native)
        with caplog.at_level(logging.INFO):
            grown[native] = _tree(x, y, **settings)
    for a, b in zip(_nodes(grown[True]), _nodes(grown[False]), strict=True):
        assert (a.segment_name, a.split_column) == (b.segment_name, b.split_column)
        assert a.split_item == b.split_item or (np.isnan(a.split_item) and np.isnan(b.split_item))
        assert np.array_equal(a.mask, b.mask) and np.array_equal(a.score, b.score, equal_nan=True)
    assert list(grown[True].get_segments()) == list(grown[False].get_segments())


def test_the_kernel_path_is_kept_for_the_default_test_only():
    calls = []

    class Own(VemoEDADecisionTree):
        def score_split_categorical(self, split_value, split_col_idx):
            calls.append(split_value)
            return super().score_split_categorical(split_value, split_col_idx)

    x, y = _data("plain", n=200)
    Own(x=x, y=y, build=False, categorical=["cat"]).find_best_split()
    assert sorted(calls) == ["p", "q", "r", "s"]
    assert not _tree(x, y, build=False, distance_metric=lambda a, b: ks_2samp(a, b))._native_ready()
    assert _tree(x, y, build=False)._native_ready()


# a planted segment in the credit sample


def test_the_tree_finds_a_planted_segment_of_the_credit_sample():
    credit = pd.read_csv(files("vemo_ostrel.core") / "sample_data" / "credit.csv")
    x = credit[["age", "gender", "housing", "employment", "income"]]
    y = credit["loan_amount"].to_numpy(dtype=float)
    planted = ((credit["housing"] == "rent") & (credit["age"] > 45)).to_numpy()
    y[planted] += 20000
    summary = VemoEDADecisionTree(x=x, y=y, min_samples=40, max_depth=3).get_demographic_summary()
    top = summary.iloc[0]
    assert 'housing == "rent"' in top["segment"] and "age" in top["segment"]
    assert not (top["segment_mask"] & ~planted).any() and top["sample_size"] >= 40


@pytest.mark.parametrize("values, one", [
    ([], True), ([2.0, 2.0], True), ([np.nan, np.nan], True), ([np.nan, 2.0], False), ([-0.0, 0.0], True),
    ([1, 1, 1], True), ([1, 2], False), ([np.inf, -np.inf], False), (["u", "u"], True), (["u", None], False),
])
def test_a_column_with_one_distinct_value_offers_no_cut(values, one):
    from vemo_ostrel.core.algorithms.eda_decisiontree import _at_most_one_value

    array = np.array(values, dtype=object if any(isinstance(v, str) for v in values) else None)
    assert _at_most_one_value(array) is one
    assert one is (len(pd.unique(array)) <= 1)
