import logging
import math
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.algorithms.abstract_decision_tree import (
    BaseDecisionTree,
    TreeNode,
    VemoBaseDecisionTree,
    category_candidates,
    quantile_levels,
)


# -- nodes and the tree base ---------------------------------------------------------------------

def test_node_positions_and_defaults():
    empty = TreeNode(unknown="ignored")
    assert empty.x_mask == [] and empty.y_mask is empty.x_mask and empty.isleaf()
    assert (empty.number_of_samples, empty.depth, empty.segment_name, empty.parent_index, empty.score) == \
        (0, 0, "", -1, None)
    node = TreeNode(x_mask=np.array([True, False, True]))
    assert list(node.x_int_mask) == [0, 2] and list(node.y_int_mask) == [0, 2] and node.number_of_samples == 2
    two = TreeNode(x_mask=np.array([True, True, True]), y_mask=np.array([False, True]))
    assert two.number_of_samples == 3 and list(two.y_int_mask) == [1]
    node.child_indices.append(1)
    assert not node.isleaf()


def test_node_caches_let_a_grown_tree_go_and_the_tables_are_made_on_demand(mean_tree):
    import gc
    import weakref

    tree = mean_tree({"a": np.arange(200.0), "b": np.arange(200) % 3}, np.arange(200) % 2, max_depth=2)
    assert "_x_array" not in tree.__dict__
    tree.build_decision_tree()
    node = tree.nodes[0]
    assert tree.get_x_masked(node) is tree.get_x_masked(node) and tree.x.shape == (200, 2)
    assert tree.y.shape == (200, 1)
    alive = weakref.ref(tree)
    del tree, node
    gc.collect()
    assert alive() is None


def test_tree_construction_and_abstract_contract(mean_tree):
    tree = mean_tree({"a": range(5), "b": range(5), "c": range(5)}, [0] * 5, extra="ignored")
    assert (tree.number_of_samples, tree.number_of_features, tree.nodes, tree.min_samples, tree.max_depth,
            tree.disjoint_mask) == (5, 3, [], 2, -1, False)
    assert tree.logger.name == "MeanTree"
    frame = pd.DataFrame({"a": [1]})
    for abstract in (BaseDecisionTree, VemoBaseDecisionTree):
        with pytest.raises(TypeError):
            abstract(frame, frame)


def test_masked_getters_are_cached_per_tree_node_and_feature(mean_tree):
    tree = mean_tree({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]}, [0, 1, 0])
    node = TreeNode(x_mask=np.array([True, False, True]))
    first = tree.get_x_masked_feature(node)
    assert list(first) == [1.0, 3.0] and tree.get_x_masked_feature(node) is first
    assert list(tree.get_x_masked_feature(node, "b")) == [4.0, 6.0]
    assert tree.get_x_masked(node).shape == (2, 2) and list(tree.get_y_masked_feature(node)) == [0, 0]
    with pytest.raises(ValueError):
        tree.get_x_masked_feature(node, "missing")
    for _ in range(32):
        tree.get_x_masked_feature(TreeNode(x_mask=np.array([True, True, True])))
    assert tree.get_x_masked_feature(node) is not first


# -- the threshold base --------------------------------------------------------------------------

FRAME = pd.DataFrame({"a": [1, 2, 3] * 1200, "b": np.arange(3600) / 7, "c": ["x", "y", "z"] * 1200})


@pytest.mark.parametrize("categorical, continuous, expected_cat, expected_cont", [
    (["a"], None, {"a"}, {"b", "c"}),
    (None, ["b"], {"a", "c"}, {"b"}),
    ([], [], {"a", "c"}, {"b"}),
    ([""], None, {"a", "c"}, {"b"}),
    ([0], None, {"a", "c"}, {"b"}),
    (["a", "zz"], ["a"], {"a", "zz"}, {"a"}),
])
def test_feature_kinds_are_settled(mean_tree, categorical, continuous, expected_cat, expected_cont):
    tree = mean_tree(FRAME, [0] * len(FRAME), categorical=categorical, continuous=continuous)
    assert set(tree.categorical) == expected_cat and set(tree.continuous) == expected_cont
    assert set(tree.cat_sets) == expected_cat & set(FRAME.columns)


NAN = float("nan")


@pytest.mark.parametrize("maximize, first, second, better", [
    (True, None, None, False), (True, 1.0, None, True), (True, None, 1.0, False),
    (True, 1.0, 1.0, False), (False, 1.0, 1.0, False), (True, 2.0, 1.0, True), (False, 2.0, 1.0, False),
    # a number beats NaN, and NaN never beats a number
    (True, 1.0, NAN, True), (False, 1.0, NAN, True), (True, NAN, 1.0, False), (True, NAN, None, True),
])
def test_better_split_score(mean_tree, maximize, first, second, better):
    tree = mean_tree({"a": [1, 2]}, [0, 1], maximize=maximize)
    assert tree.better_split_score(first, second) is better


def _scored(samples, score, depth=0):
    node = TreeNode(x_mask=np.ones(samples, dtype=bool), depth=depth)
    node.score = score
    return node


@pytest.mark.parametrize("settings, samples, score, depth, stops", [
    ({}, 1, 0.4, 0, True), ({}, 2, 0.4, 0, False), ({}, 2, 0.5, 0, False), ({}, 2, 0.6, 0, True),
    ({"find_most_granular": True}, 2, 0.6, 0, False), ({}, 2, NAN, 0, True), ({}, 2, math.inf, 0, True),
    ({}, 2, -math.inf, 0, False), ({"max_depth": 3}, 5, 0.1, 3, True), ({"max_depth": 3}, 5, 0.1, 2, False),
    ({}, 5, None, 0, True), ({"maximize": False}, 5, 0.4, 0, True), ({"maximize": False}, 5, 0.6, 0, False),
])
def test_stop_split(mean_tree, settings, samples, score, depth, stops):
    tree = mean_tree({"a": [1, 2]}, [0, 1], **settings)
    assert tree.stop_split(_scored(samples, score, depth)) is stops


@pytest.mark.parametrize("min_samples, samples, score, valid", [
    (2, 1, 0.6, False), (2, 2, 0.6, True), (2, 5, 0.5, False), (2, 5, None, False), (0, 0, 0.6, True),
])
def test_exceeds_threshold(mean_tree, min_samples, samples, score, valid):
    tree = mean_tree({"a": [1, 2]}, [0, 1], min_samples=min_samples)
    assert tree.exceeds_threshold(_scored(samples, score)) is valid
    assert tree.is_node_segment_valid(_scored(samples, score)) is valid


class Encoder:
    def inverse_transform(self, codes):
        return [{0: "low", 1: "mid", 2: 7}[int(code)] for code in codes]


def test_real_names_of_split_values(mean_tree):
    x = {"num": [1.5, 2.0], "text": ["red", "blue"], "code": [0, 2]}
    tree = mean_tree(x, [0, 1], encoders={"code": Encoder()})
    assert tree.get_real_name("num", 3.5) == "3.5"
    assert tree.get_real_name("text", "red") == '"red"'
    assert tree.get_real_name("code", 2.0) == '"7"'
    assert tree.cat_sets.get("code", {"low", 7}) == {"low", 7}
    assert mean_tree(x, [0, 1], encoders={}).get_real_name("code", 2) == "2"


def test_split_wrappers_hand_over_the_equality_and_at_most_tests(mean_tree):
    calls = []
    tree = mean_tree({"a": [1, 2]}, [0, 1])
    tree.score_split = lambda **kw: calls.append((kw["split_symbol"], list(kw["split_function"](np.array([1, 2, 3]), 2))))
    tree.score_split_categorical(None, 2, "a")
    tree.score_split_continuous(None, 2, "a")
    assert calls == [("==", [False, True, False]), ("<=", [True, True, False])]


# -- best-split search ---------------------------------------------------------------------------

@pytest.mark.parametrize("min_samples, rows, levels", [
    (2, 1000, [i / 100 for i in range(1, 100)]),
    (10, 100, [i / 10 for i in range(1, 10)]),
    (10, 30, [1 / 3, 2 / 3]),
    (50, 200, [0.25, 0.5, 0.75]),
    (5, 10, [0.5]),
    (6, 10, []),
])
def test_quantile_levels(min_samples, rows, levels):
    _, found = quantile_levels(min_samples, rows)
    assert found == pytest.approx(levels)


def test_text_candidates_with_missing_values_come_last():
    values = np.array(["b", None, "a", np.nan, "b"], dtype=object)
    found = category_candidates(values)
    assert found[:2] == ["a", "b"] and found[2] is None and math.isnan(found[3])
    assert [float(v) for v in category_candidates(np.array([2.0, np.nan, 1.0]))][:2] == [1.0, 2.0]


def test_text_column_with_missing_values_splits_without_type_error(mean_tree):
    text = ["a", "b", None, "a", "b", np.nan] * 5
    tree = mean_tree({"t": text}, [1 if v == "a" else 0 for v in text], categorical=["t"], continuous=["z"])
    assert tree.find_best_split(TreeNode(x_mask=np.ones(30, dtype=bool)))[:2] == ("t", "a")


def test_ties_keep_the_first_column_and_smallest_value(mean_tree):
    tree = mean_tree({"a": [1, 2, 1, 2], "b": [1, 2, 1, 2]}, [5, 5, 5, 5], categorical=["a", "b"], continuous=["z"])
    assert tree.find_best_split(TreeNode(x_mask=np.ones(4, dtype=bool))) == ("a", 1, 5.0)


def test_a_nan_score_does_not_block_later_candidates(mean_tree):
    tree = mean_tree({"a": [1, 2, 1, 2, 3, 3]}, [0.0] * 6, categorical=["a"], continuous=["z"])
    scores = iter([float("nan"), 0.2, 0.1])
    tree.score_split = lambda **kw: next(scores)
    assert tree.find_best_split(TreeNode(x_mask=np.ones(6, dtype=bool))) == ("a", 2, 0.2)


def test_median_fallback_and_mean_when_the_median_is_the_maximum(mean_tree, caplog):
    values = [1.0, 2.0, 9.0, 9.0, 9.0, 9.0, 9.0, 3.0, 4.0, 9.0]
    tree = mean_tree({"v": values}, values, continuous=["v"], categorical=["zz"], min_samples=6)
    seen = []
    tree.score_split = lambda **kw: seen.append(kw["split_value"])
    with caplog.at_level(logging.DEBUG, logger="MeanTree"):
        tree.find_best_split(TreeNode(x_mask=np.ones(10, dtype=bool)))
    assert seen == [pytest.approx(np.mean(values))]
    assert any(r.getMessage().startswith("Split Issues on v = ") for r in caplog.records)


# -- growth --------------------------------------------------------------------------------------

def _grown(mean_tree, **kwargs):
    x = {"age": [20, 25, 30, 35, 40, 45, 50, 55, np.nan, 60], "city": ["P", "L", "P", "L", "P", "L", "P", "L", "P", None]}
    target = [1, 1, 1, 1, 0, 0, 0, 0, 1, 0]
    settings = dict(maximize=False, threshold=-1, max_depth=2)
    settings.update(kwargs)
    tree = mean_tree(x, target, categorical=["city"], continuous=["age"], **settings)
    tree.build_decision_tree()
    return tree


def test_growth_layout_names_and_missing_rows(mean_tree):
    tree = _grown(mean_tree)
    root = tree.nodes[0]
    assert root.child_indices == [1, 2] and [tree.nodes[i].parent_index for i in (1, 2)] == [0, 0]
    left, right = tree.nodes[1], tree.nodes[2]
    assert left.segment_name == "`age` <= 36.0" and right.segment_name == "`age` > 36.0"
    assert left.depth == right.depth == 1 and left.y_mask is left.x_mask
    # the row without an age stays in the root only
    assert not left.x_mask[8] and not right.x_mask[8] and (left.number_of_samples, right.number_of_samples) == (4, 5)
    assert tree.nodes[3].segment_name == "`age` <= 36.0 and `age` <= 27.5" and tree.nodes[3].depth == 2
    assert all(node.score is not None for node in tree.nodes)
    names = [node.segment_name for node in tree.nodes]
    tree.build_decision_tree()
    assert [node.segment_name for node in tree.nodes] == names


def test_not_equal_child_leaves_out_missing_values(mean_tree):
    city = ["P", "L", "P", "L", None, "L", "P", "L"]
    tree = mean_tree({"city": city}, [1, 0, 1, 0, 1, 0, 1, 0], categorical=["city"], continuous=["z"], threshold=2)
    tree.build_decision_tree()
    equal, other = tree.nodes[1], tree.nodes[2]
    assert equal.segment_name == '`city` == "L"' and other.segment_name == '`city` != "L"'
    assert list(other.x_int_mask) == [0, 2, 6]


def test_root_only_when_no_split_or_stopped(mean_tree, caplog):
    with caplog.at_level(logging.DEBUG, logger="MeanTree"):
        tree = mean_tree({"a": [1, 2, 3]}, [1, 1, 1])
        tree.build_decision_tree()
    assert len(tree.nodes) == 1 and tree.nodes[0].score == 1.0
    assert not any(r.getMessage().startswith("Expanding node") for r in caplog.records)


# -- segments ------------------------------------------------------------------------------------

def test_segments_order_keys_and_parents(mean_tree):
    tree = _grown(mean_tree)
    everything = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    order = [0, 2, 6, 5, 1, 4, 3]
    assert list(everything) == ["all"] + [tree.nodes[i].segment_name for i in order[1:]]
    assert everything["all"].parent_business_rule is None and everything["all"].raw_business_rule == ""
    assert everything["all"].business_rule_or_mask.all() and everything["all"].number_of_samples == 10
    for key, summary in everything.items():
        if key != "all":
            assert summary.raw_business_rule == key and summary.total_number_of_samples == 10
    assert everything["`age` <= 36.0"].parent_business_rule == ""
    grandchild = tree.nodes[3]
    assert everything[grandchild.segment_name].parent_business_rule == "`age` <= 36.0"
    assert list(tree.get_all_segments()) == ["all", "`age` > 36.0", "`age` > 48.0", "`age` <= 36.0"]
    assert tree.get_segments() == {}
    low = _grown(mean_tree, threshold=0.5)
    assert list(low.get_segments()) == ["`age` > 36.0"] and len(low.nodes) == 5


def test_ungrown_and_tiny_trees(mean_tree):
    tree = mean_tree({"a": [1, 2]}, [1, 1])
    assert tree.get_segments() == {} and tree.get_all_segments() == {}
    tree.build_decision_tree()
    assert tree.get_all_segments() == {}
    assert list(tree.get_all_segments(include_segments_below_min=True)) == ["all"]


# -- simplified names ----------------------------------------------------------------------------

SIMPLIFY = pd.DataFrame({
    "age": [20.0, 30.0, 40.0, 50.0, 60.0],
    "region": [1, 2, 3, 4, 5],
    "two": [1, 2, 1, 2, 1],
    "color": ["a", "b", "c", "a", "b"],
    "name": ["O'Brien", "Smith", "Lee", "O'Brien", "Lee"],
    "a": [1.0, 2.0, 3.0, 4.0, 5.0],
    "a_x": [1.0, 2.0, 3.0, 4.0, 5.0],
    "flt": [1.0, 2.0, 1.0, 2.0, 1.0],
})


@pytest.mark.parametrize("name, expected", [
    ("", ""),
    ("`age` <= 5", "`age` <= 5.0"),
    ("`age` <= 50.0 and `age` > 20.0 and `age` <= 35.50", "20.0 < `age` <= 35.5"),
    ("`age` > 20 and `age` > 42", "`age` > 42.0"),
    ("`region` != 1 and `region` != 2 and `region` != 3", "`region` in [4, 5]"),
    ("`region` != 1 and `region` != 2", "not `region` in [1, 2]"),
    ("`two` != 1", "`two` == 2"),
    ("`two` != 1 and `two` != 2", "`two` in []"),
    ("`region` == 3 and `region` != 4", "`region`  == 3"),
    ('`color` == "a"', '`color`  == "a"'),
    # text values compare with the known categories as they are written in the clauses
    ('`color` != "a" and `color` != "b"', '`color` == "c"'),
    ('`name` != "O\'Brien" and `name` != "Lee"', '`name` == "Smith"'),
    ('`name` != "O\'Brien"', '`name` != "O\'Brien"'),
    ("`flt` != 1.0", "`flt` == 2.0"),
    ("`flt` != 1", "`flt` != 1"),
    ("`a` <= 3 and `a_x` > 1", "`a_x` > 1.0 and `a` <= 3.0"),
    ("`age` > 1e-05 and `age` <= 1e16", "1e-05 < `age` <= 1e+16"),
    ("`unknown` <= 3", ""),
    ("`region` != 2 and `age` <= 40 and `region` != 4", "`age` <= 40.0 and not `region` in [2, 4]"),
])
def test_simplified_names(mean_tree, name, expected):
    tree = mean_tree(SIMPLIFY, [0] * 5, categorical=["region", "two", "color", "name", "flt"],
                     continuous=["age", "a", "a_x"])
    assert tree.simplify_segment_name(name) == expected


def test_simplification_keeps_and_inside_quotes_and_backticks(mean_tree):
    frame = pd.DataFrame({"band and more": [1.0, 2.0], "city": ["Sand and Sea", "X"]})
    tree = mean_tree(frame, [0, 0], categorical=["city"], continuous=["band and more"])
    assert tree.simplify_segment_name('`band and more` <= 3 and `city` == "Sand and Sea"') == \
        '`band and more` <= 3.0 and `city`  == "Sand and Sea"'


# -- DOT -----------------------------------------------------------------------------------------

def test_dot_text_of_a_small_tree(mean_tree):
    tree = mean_tree({"city": ["P", "P", "L", "L"]}, [1, 1, 0, 0], categorical=["city"], continuous=["z"],
                     threshold=0.9)
    assert tree.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'
    tree.build_decision_tree()
    tree.nodes[2].score = None
    assert tree.as_dot() == (
        'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n'
        '0 [label = "score = 0.5000\nsize = 4", color=blue, shape=circle]\n'
        '0 -> 1 [label = "`city` == \\"L\\""]\n'
        '0 -> 2 [label = "`city` != \\"L\\""]\n'
        '2 [label = "score = None\n size = 2", color = blue,shape=circle]\n'
        '1 [label = "score = 0.0000\nsize = 2", color=blue, shape=circle]\n'
        '\n}'
    )


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz dot is not installed")
def test_dot_text_renders_with_graphviz(mean_tree):
    tree = _grown(mean_tree)
    rendered = subprocess.run(["dot", "-Tsvg"], input=tree.as_dot(), capture_output=True, text=True, check=True)
    assert "<svg" in rendered.stdout


def test_package_exports_the_frame_trees_under_their_suffixed_names():
    import vemo_ostrel.core.algorithms as package

    # the package also exports the concept-drift and bias trees (see test_algorithms_package.py)
    namespace = {name: getattr(package, name) for name in package.__all__[:4]}
    assert sorted(namespace) == ["VemoDriftDecisionTreeDataset", "VemoDriftDecisionTreePandas",
                                 "VemoMetricDecisionTreeDataset", "VemoMetricDecisionTreePandas"]
    assert namespace["VemoDriftDecisionTreePandas"].__name__ == "VemoDriftDecisionTree"
    assert namespace["VemoMetricDecisionTreePandas"].__name__ == "VemoMetricDecisionTree"


# -- names of segments whose values or columns hold quotes ----------------------------------------

ITEMS = ['12" pipe', "a`b", "plain", 'x "and" y']


@pytest.mark.parametrize("name", ["item", 'he said "x"', "count and more"])
def test_names_keep_every_condition_whatever_the_values_hold(mean_tree, name):
    rng = np.random.default_rng(3)
    item = np.array(ITEMS, dtype=object)[np.arange(400) % 4]
    v = rng.uniform(0, 50, 400)
    target = ((item == ITEMS[0]) & (v > 25)).astype(float)
    tree = mean_tree({name: item, "v": v}, target, categorical=[name], continuous=["v"], min_samples=5,
                     threshold=0.9, max_depth=3)
    tree.build_decision_tree()
    frame = pd.DataFrame({name: item, "v": v})
    segments = tree.get_all_segments(include_segments_below_min=True)
    raw = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    # one key per node: no two segments fall on one name
    assert len(segments) == len(raw) == len(tree.nodes)
    for key, summary in segments.items():
        if key == "all":
            continue
        # the simplified rule evaluates to the node's rows, and simplifies to itself
        rows = frame.eval(key.replace("  ==", " =="), local_dict={}, global_dict={}).to_numpy()
        assert rows.sum() == summary.number_of_samples and (rows == summary.business_rule_or_mask).all(), key
        # the stored rule, read back as text, simplifies to the same name
        assert tree.simplify_segment_name(summary.raw_business_rule) == key
    # the segment of the planted rows names both conditions
    planted = [key for key, s in segments.items() if s.number_of_samples >= 40 and s.score == 1.0]
    assert len(planted) == 1 and "== \"12\\x22 pipe\" and `v` > 25." in planted[0]
