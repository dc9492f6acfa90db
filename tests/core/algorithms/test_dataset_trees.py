"""Segment trees that read rows through the dataset interface: on pandas datasets and on a small
column dataset of these tests that evaluates conditions with its own parser."""
import ast
import logging
import operator
import re

import numpy as np
import pandas as pd
import pydot
import pytest

from vemo_ostrel.core.algorithms import VemoDriftDecisionTreeDataset, VemoMetricDecisionTreeDataset
from vemo_ostrel.core.algorithms.abstract_dataset_decision_tree import (
    BaseDecisionTree,
    SplitMode,
    TreeNode,
    VemoBaseDecisionTree,
    condition_clause,
)
from vemo_ostrel.core.datasets.abstract_dataset import DatasetSegment
from vemo_ostrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vemo_ostrel.core.utils import load_sample

NAN = float("nan")
_CLAUSE = re.compile(r"(not )?`([^`]*)` (==|!=|<=|>) ('(?:[^'\\]|\\.)*'|\S+)")
_OPS = {"==": operator.eq, "!=": operator.ne, "<=": operator.le, ">": operator.gt}


def _missing(values):
    return np.array([v is None or v != v for v in values], dtype=bool)


class ColumnCache:
    def __init__(self, dataset, table, prediction_name):
        self.dataset, self.table, self.prediction_name = dataset, table, prediction_name

    def _rows(self, condition):
        return self.dataset.rows(condition, self.table)

    def get_data(self, condition=""):
        rows = self._rows(condition)
        return {name: values[rows] for name, values in self.table.items()}

    def get_predicted(self, condition=""):
        return pd.Series(self.table[self.prediction_name][self._rows(condition)], name=self.prediction_name)

    def get_target(self, condition=""):
        return self.table[self.dataset.target_name][self._rows(condition)]

    def get_protected(self, condition=""):
        return None


class ColumnDataset:
    """Columns as NumPy arrays, every row in every split; conditions are parsed clause by clause,
    not handed to pandas."""

    def __init__(self, frame, target, categorical, continuous):
        self.columns = {name: frame[name].to_numpy() for name in frame.columns}
        self.target_name = target
        self.categorical_features = tuple(categorical)
        self.continuous_features = tuple(continuous)
        self.all_feature_names = tuple(name for name in frame.columns if name != target)
        self.feature_names = self.all_feature_names
        self.number_of_samples = len(frame)
        self.number_of_validation_samples = len(frame)
        self.number_of_training_samples = len(frame)
        self.number_of_testing_samples = 0
        self.has_predictions = False
        self.cache = None
        self.count_calls = []

    def rows(self, condition, table=None):
        table = self.columns if table is None else table
        n = len(next(iter(table.values())))
        selected = np.ones(n, dtype=bool)
        position = 0
        while position < len(condition):
            match = _CLAUSE.match(condition, position)
            assert match, condition[position:]
            negate, name, op, literal = match.groups()
            value = ast.literal_eval(literal)
            # NumPy's element-wise comparison: a missing value is "!=" everything and nothing else
            hit = np.asarray(_OPS[op](table[name], value), dtype=bool)
            selected &= ~hit if negate else hit
            position = match.end()
            if position < len(condition):
                assert condition.startswith(" and ", position), condition[position:]
                position += 5
        return selected

    def values(self, name, mask=""):
        return self.columns[name][self.rows(mask)]

    def filter_count(self, condition, dataset_segment=DatasetSegment.ALL):
        self.count_calls.append(condition)
        return int(self.rows(condition).sum())

    def is_numerical(self, name):
        return self.columns[name].dtype.kind in "biuf"

    def is_categorical_feature(self, name):
        return name in self.categorical_features

    def is_continuous_feature(self, name):
        return name in self.continuous_features

    def get_feature_categories(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        if name not in self.columns:
            return ()
        values = self.values(name, mask)
        present = values[~_missing(values)]
        return tuple(sorted(set(present.tolist()))) + ((None,) if len(present) < len(values) else ())

    def all_identical(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return len(self.get_feature_categories(name, mask=mask)) == 1

    def _numbers(self, name, mask):
        values = self.values(name, mask).astype(float)
        return values[~np.isnan(values)]

    def quantiles(self, name, quantile_vals, dataset_segment=DatasetSegment.ALL, mask=""):
        return list(np.quantile(self._numbers(name, mask), quantile_vals)) if quantile_vals else []

    def median(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return float(np.median(self._numbers(name, mask)))

    def mean(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return float(np.mean(self._numbers(name, mask)))

    def feature_max(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return float(np.max(self._numbers(name, mask)))

    def get_segment_data(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        return self.values(name, mask)

    @property
    def features_validation(self):
        return {name: self.columns[name] for name in self.feature_names}

    def get_metric_calculation_params(self, mask=""):
        rows = self.rows(mask)
        return ({name: self.columns[name][rows] for name in self.feature_names}, None,
                self.columns[self.target_name][rows], None)

    def cache_predictions(self, predictions, prediction_name, condition):
        self.cache = ColumnCache(self, predictions, prediction_name)

    def get_predictions_cache(self):
        return self.cache


class FixedModel:
    def __init__(self, predictions):
        self.predictions = np.asarray(predictions)
        self.calls = 0

    def predict(self, table):
        self.calls += 1
        return self.predictions


def pandas_dataset(frame, target, categorical, continuous, valid=None):
    features = [c for c in frame.columns if c != target]
    splits = {} if valid is None else {"x_valid": valid[features], "y_valid": valid[target]}
    return SimplePandasDataset(x_train=frame[features], y_train=frame[target], feature_names=features,
                               categorical_features=categorical, continuous_features=continuous, target_name=target,
                               **splits)


def column_dataset(frame, target, categorical, continuous, valid=None):
    return ColumnDataset(frame if valid is None else valid, target, categorical, continuous)


BACKENDS = pytest.mark.parametrize("make", [pandas_dataset, column_dataset], ids=["pandas", "columns"])

CREDIT_CATEGORICAL = ["gender", "employment", "housing", "credit_history", "purpose"]
CREDIT_CONTINUOUS = ["age", "income", "loan_amount", "duration_months", "existing_loans"]


class MeanTree(VemoBaseDecisionTree):
    """Scores a condition by the mean target of its rows."""

    def calculate_score(self, anode):
        return self.score_condition(anode.x_mask)

    def score_condition(self, condition):
        values = self.x.get_segment_data(name="t", mask=condition, dataset_segment=self.dataset_segment)
        return float(np.mean(values)) if len(values) else None

    def score_split(self, anode, split_value, split_feature, split_symbol):
        return self._score_sides(anode, split_value, split_feature, split_symbol)

    def _side_lines(self, text, left, right):
        return []

    def get_title(self):
        return 'mean of "t"'


SMALL = pd.DataFrame({
    "a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, NAN],
    "c": ["x", "x", "y", "y", "O'B\\r", "O'B\\r", "z", "z"],
    "t": [0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0],
})


def small_tree(make, **kwargs):
    return MeanTree(x=make(SMALL, "t", ["c"], ["a"]), **kwargs)


# -- rules of the concrete tree -----------------------------------------------------------------


@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.parametrize("score1, score2, split1, split2, expected", [
    (None, None, None, None, False),
    (0.5, None, None, None, True),
    (None, 0.5, None, None, False),
    (0.5, 0.5, (10, 10), (15, 5), True),
    (0.5, 0.5, (15, 5), (10, 10), False),
    (0.5, 0.5, (12, 8), (8, 12), False),
    (0.5, 0.5, None, (10, 10), False),
    (NAN, 0.5, (10, 10), (10, 10), False),
    # NaN never blocks the candidates after it
    (0.5, NAN, (10, 10), (10, 10), True),
])
def test_better_split_score_ties_none_and_nan(maximize, score1, score2, split1, split2, expected):
    tree = small_tree(column_dataset, maximize=maximize)
    assert tree.better_split_score(score1, score2, split1, split2) is expected


@pytest.mark.parametrize("maximize, score1, score2, expected", [
    (True, 0.6, 0.5, True), (True, 0.4, 0.5, False), (False, 0.6, 0.5, False), (False, 0.4, 0.5, True)])
def test_better_split_score_follows_the_direction(maximize, score1, score2, expected):
    assert small_tree(column_dataset, maximize=maximize).better_split_score(score1, score2) is expected


@pytest.mark.parametrize("settings, score, rows, depth, stops", [
    ({}, None, 100, 0, True),
    ({"stop_max_threshold": 1.0}, 1.0, 100, 0, True),
    ({"stop_min_threshold": 0.0}, 0.0, 100, 0, True),
    ({"stop_min_threshold": 0.0}, -0.1, 100, 0, False),
    ({"min_samples": 2}, 0.1, 2, 0, False),
    ({"min_samples": 2}, 0.1, 1, 0, True),
    ({"min_samples": 0}, 0.1, 0, 0, False),
    ({"max_depth": 3}, 0.1, 100, 3, True),
    ({"max_depth": 0}, 0.1, 100, 30, False),
    ({}, float("inf"), 100, 0, True),
    ({}, -float("inf"), 100, 0, False),
    ({}, NAN, 100, 0, True),
    ({}, 0.7, 100, 0, True),
    ({"find_most_granular": True}, 0.7, 100, 0, False),
    ({}, 0.5, 100, 0, False),
    ({"maximize": False}, 0.3, 100, 0, True),
])
def test_stop_rule(settings, score, rows, depth, stops):
    tree = small_tree(column_dataset, **settings)
    node = TreeNode(tree.x, depth=depth, number_of_samples=rows)
    node.score = score
    assert tree.stop_split(node) is stops


@pytest.mark.parametrize("score, rows, expected", [(0.7, 2, True), (0.7, 1, False), (0.5, 2, False), (None, 9, False)])
def test_exceeds_threshold(score, rows, expected):
    tree = small_tree(column_dataset)
    node = TreeNode(tree.x, number_of_samples=rows)
    node.score = score
    assert tree.exceeds_threshold(node) is expected


def test_constructor_defaults_and_errors():
    data = column_dataset(SMALL, "t", ["c"], ["a"])
    tree = MeanTree(x=data)
    assert (tree.config, tree.cat_sets, tree.disjoint_mask) == ({}, {}, False)
    assert tree.split_on_features == ("a", "c") and tree.num_dtypes == ["a"]
    assert MeanTree(x=data, split_on_features=[]).split_on_features == []
    assert tree.logger.name == "MeanTree" and tree.continuous_split_mode == SplitMode.PERCENTILES
    with pytest.raises(ValueError, match="Unknown segment 1"):
        MeanTree(x=data, dataset_segment=1)
    with pytest.raises(TypeError):
        VemoBaseDecisionTree(x=data)


class Encoder:
    def inverse_transform(self, codes):
        return [{1: "low", 2: "mid", 3: "high"}[c] for c in codes]


@pytest.mark.parametrize("feature, value, expected", [
    ("g", 3, "3"), ("a", 30.0, "30.0"), ("c", "Paris", '"Paris"'), ("e", 2, '"mid"'),
    # a value holding a double quote or a backtick is escaped (its backslashes too); others are kept as they are
    ("c", 'say "hi"', r'"say \x22hi\x22"'), ("c", "a`b\\c", r'"a\x60b\\c"'), ("c", "a\\b", r'"a\b"')])
def test_display_values(feature, value, expected):
    frame = pd.DataFrame({"g": [1, 2, 3], "a": [1.0, 2.0, 3.0], "c": ["p", "q", "r"], "e": [1, 2, 3], "t": [0, 1, 0]})
    tree = MeanTree(x=column_dataset(frame, "t", ["g", "e"], ["a"]), encoders={"e": Encoder()})
    assert tree.get_real_name(feature, value) == expected
    assert tree.cat_sets == {"g": {1, 2, 3}, "e": {"low", "mid", "high"}}


# -- shortening of segment names ------------------------------------------------------------------


@pytest.mark.parametrize("name, expected", [
    ("`age` > 20.5 and `age` <= 60.0 and `age` <= 45.25", "20.5 < `age` <= 45.25"),
    ("`age` <= 30", "`age` <= 30.0"),
    ('`city` != "Rome" and `city` != "Paris"', 'not `city` in ["Paris", "Rome"]'),
    ('`city` != "Rome"', '`city` != "Rome"'),
    ('`city` != "Rome" and `city` == "Paris"', '`city`  == "Paris"'),
    ("`grade` != 1 and `grade` != 2", "`grade` == 3"),
    ('`age` > 20.5 and `city` != "Rome" and `age` <= 45.25', '20.5 < `age` <= 45.25 and `city` != "Rome"'),
    ('`city` == "Rand and Co" and `other` == 1', '`city`  == "Rand and Co"'),
    # values keep their quotes
    ('`city` != "O\'Brien" and `city` != "Rome"', 'not `city` in ["O\'Brien", "Rome"]'),
])
def test_simplify_segment_name(name, expected):
    frame = pd.DataFrame({"age": [1.0, 2.0, 3.0], "city": ["Rome", "Paris", "Nice"], "grade": [1, 2, 3],
                          "t": [0, 1, 0]})
    tree = MeanTree(x=column_dataset(frame, "t", ["city", "grade"], ["age"]))
    tree.cat_sets = {"grade": {1, 2, 3}}
    assert tree.simplify_segment_name(name) == expected
    assert tree.simplify_segment_name(name, quote_cat=True) == expected


# -- conditions, growth and segments --------------------------------------------------------------


@pytest.mark.parametrize("feature, symbol, value, expected", [
    ("a", "<=", 42.5, "`a` <= 42.5"),
    ("c", "==", "Leeds", "`c` == 'Leeds'"),
    ("c", "==", np.int64(3), "`c` == 3"),
    ("c", "!=", True, "`c` != True"),
    ("c", "==", "O'B\\r", "`c` == 'O\\'B\\\\r'"),
])
def test_condition_clause(feature, symbol, value, expected):
    assert condition_clause(feature, symbol, value) == expected


@BACKENDS
def test_escaped_values_select_their_rows(make):
    tree = small_tree(make)
    root = TreeNode(tree.x, dataset_segment=tree.dataset_segment)
    left, right = (tree.create_split_node(root, "O'B\\r", symbol, "c") for symbol in ("==", "!="))
    assert (left.number_of_samples, right.number_of_samples) == (2, 6)
    assert left.segment_name == '`c` == "O\'B\\r"'
    assert tree.score_condition(left.x_mask) == 1.0


@BACKENDS
def test_growth_positions_masks_and_segments(make):
    tree = small_tree(make, threshold=0.9, min_samples=2)
    tree.build_decision_tree()
    nodes = tree.nodes
    assert nodes[0].child_indices == [1, 2] and nodes[0].parent_index == -1
    assert [n.parent_index for n in nodes[1:3]] == [0, 0]
    for node in nodes[1:]:
        parent = nodes[node.parent_index]
        assert node.depth == parent.depth + 1 and node.x_mask.startswith(parent.x_mask)
        # a child's score and count are its own rows'
        assert node.number_of_samples == tree.x.filter_count(node.x_mask)
        assert node.score == tree.score_condition(node.x_mask)
    segments = tree.get_segments()
    assert list(segments) == ['`c`  == "O\'B\\r"']
    found = segments['`c`  == "O\'B\\r"']
    assert (found.score, found.number_of_samples, found.total_number_of_samples) == (1.0, 2, 8)
    assert found.business_rule_or_mask is None and found.raw_business_rule == '`c` == "O\'B\\r"'
    everything = tree.get_all_segments(include_segments_below_min=True)
    assert everything["all"].parent_business_rule is None and everything["all"].raw_business_rule == ""
    assert len(everything) == len({tree.simplify_segment_name(n.segment_name) for n in nodes[1:]}) + 1
    assert all(s.number_of_samples > 2 for s in tree.get_all_segments().values())
    regrown = [n.x_mask for n in nodes]
    tree.build_decision_tree()
    assert [n.x_mask for n in tree.nodes] == regrown


@BACKENDS
def test_right_side_is_the_child_rows_when_values_are_missing(make):
    # the NaN row is on neither side of a threshold; "not <=" would count it on the right
    tree = small_tree(make)
    root = TreeNode(tree.x, dataset_segment=tree.dataset_segment)
    counts, _, (left, right), score = tree.score_split_continuous(root, 4.0, "a")
    assert counts == (4, 3)
    assert right == pytest.approx(2 / 3) and left == 0.0 and score == right


def test_a_side_below_the_minimum_is_scored_on_its_own_rows():
    tree = small_tree(column_dataset, min_samples=3, threshold=0.9)
    root = TreeNode(tree.x)
    counts, _, sides, score = tree.score_split_categorical(root, "z", "c")
    assert counts == (2, 6) and sides == (None, 1 / 3) and score == 1 / 3
    tree.build_decision_tree()
    assert all(node.score is not None for node in tree.nodes)


def test_split_search_edges():
    frame = pd.DataFrame({"one": ["k"] * 10, "same": [2.0] * 10, "skew": [0.0] * 4 + [1.0] * 6, "t": [0.0] * 10})
    tree = MeanTree(x=column_dataset(frame, "t", ["one"], ["same", "skew"]), min_samples=6)
    root = TreeNode(tree.x)
    # one category, identical values: no candidates; the median rule with median == max gives the mean
    assert tree._categorical_candidates(root, "one") == []
    assert tree._continuous_candidates(root, "same") == []
    assert tree._continuous_candidates(root, "skew") == [0.6]
    median_tree = MeanTree(x=tree.x, cont_split_mode=SplitMode.MEDIAN)
    assert median_tree._continuous_candidates(root, "skew") == [0.6]
    reject = MeanTree(x=tree.x, split_on_features=[])
    assert reject.find_best_split(root) is None


def test_nan_scores_do_not_block_later_candidates():
    tree = small_tree(column_dataset)
    results = {1.0: ((3, 3), None, (NAN, NAN), NAN), 2.0: ((3, 3), None, (0.2, 0.1), 0.2)}
    tree.score_split_continuous = lambda node, value, feature: results.get(value, ((3, 3), None, (None, None), None))
    tree._continuous_candidates = lambda node, feature: [1.0, 2.0]
    tree._categorical_candidates = lambda node, feature: []
    best = tree.find_best_split(TreeNode(tree.x))
    assert best[2:5] == ("a", 2.0, 0.2)


def test_dot_is_valid_and_escaped():
    tree = small_tree(column_dataset, threshold=0.9)
    tree.build_decision_tree()
    dot = tree.as_dot()
    assert dot.startswith('digraph {\n labelloc="t"\n label="mean of \\"t\\""\n0 [label = "score = 0.3750\nsize = 8"')
    assert dot.endswith("\n\n}")
    graphs = pydot.graph_from_dot_data(dot)
    assert graphs and len(graphs[0].get_edges()) == len(tree.nodes) - 1
    assert tree.has_valid_children(tree.nodes[0]) and not tree.has_valid_children(tree.nodes[-1])
    empty = small_tree(column_dataset)
    assert empty.as_dot() == 'digraph {\n labelloc="t"\n label="mean of \\"t\\""\n\n}'


def test_base_rules():
    class Plain(BaseDecisionTree):
        def calculate_score(self, anode):
            return None

        def score_split_categorical(self, anode, split_value, split_feature):
            return None

        def score_split_continuous(self, anode, split_value, split_feature):
            return None

        def better_split_score(self, *args):
            return super().better_split_score(*args)

        def get_real_name(self, afeature, avalue):
            return super().get_real_name(afeature, avalue)

        def is_node_segment_valid(self, anode):
            return super().is_node_segment_valid(anode)

        def exceeds_threshold(self, anode):
            return super().exceeds_threshold(anode)

    tree = Plain(column_dataset(SMALL, "t", ["c"], ["a"]), min_samples=8, unknown=1)
    assert tree.stop_split(TreeNode(tree.x)) and not tree.better_split_score(0.5, 0.5)
    assert (tree.get_real_name("a", 3), tree.simplify_segment_name("x"), tree.get_title()) == \
        ("3", "x", "Abstract Decision Tree")


# -- drift and metric trees on the credit samples -------------------------------------------------


def drifted_credit():
    base = load_sample("credit").drop(columns=["prediction"])
    comparison = load_sample("credit_drifted").drop(columns=["prediction"]).copy()
    rent = comparison["housing"] == "rent"
    comparison.loc[rent, "loan_amount"] = comparison.loc[rent, "loan_amount"] * 3
    return base, comparison


@BACKENDS
def test_drift_tree_finds_the_drifted_segment(make):
    base, comparison = drifted_credit()
    tree = VemoDriftDecisionTreeDataset(
        make(base, "target", CREDIT_CATEGORICAL, CREDIT_CONTINUOUS),
        make(comparison, "target", CREDIT_CATEGORICAL, CREDIT_CONTINUOUS), score_feature="loan_amount",
        threshold=1.0, min_samples=200, split_on_features=["gender", "employment", "housing", "purpose"])
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert list(segments) == ['`housing`  == "rent"']
    assert segments['`housing`  == "rent"'].number_of_samples == int((base["housing"] == "rent").sum())
    assert tree.get_title() == "Feature [loan_amount] Drift RCA Decision Tree"


def test_drift_tree_contract(caplog):
    data = column_dataset(SMALL, "t", ["c"], ["a"])
    calls = []

    def measure(base, comparison, **kwargs):
        calls.append((len(base), len(comparison), kwargs))
        return type("Drift", (), {"value": float(len(base))})()

    tree = VemoDriftDecisionTreeDataset(data, data, score_feature="a", measure=measure, bins=3)
    assert not tree.is_split_feature("a") and tree.is_split_feature("c") and tree.disjoint_mask
    root = TreeNode(tree.x, y_dataset=tree.y)
    with caplog.at_level(logging.DEBUG, logger="VemoDriftDecisionTree"):
        assert tree.score_split_categorical(root, "x", "c") == ((2, 6), None, (2.0, 6.0), 6.0)
    assert calls[-1] == (6, 6, {"bins": 3})
    assert [r.getMessage() for r in caplog.records] == [
        "c == x = 2 members not c == x = 6 members",
        "Score where c == x is 2.0", "Filter = `c` == 'x'",
        "Score where not (c == x) is 6.0", "Filter = `c` != 'x'",
    ]
    empty = column_dataset(SMALL.iloc[:0], "t", ["c"], ["a"])
    with pytest.raises(ValueError, match="no data to use for drift"):
        VemoDriftDecisionTreeDataset(empty, data, score_feature="a")


def planted_credit():
    credit = load_sample("credit").drop(columns=["prediction"])
    label = credit["target"].to_numpy()
    predictions = label.copy()
    noise = np.random.default_rng(0).random(len(label)) < 0.1
    predictions[noise] = 1 - predictions[noise]
    planted = ((credit["employment"] == "unemployed") & (credit["housing"] == "rent")).to_numpy()
    predictions[planted] = 1 - label[planted]
    return credit, predictions, planted


@BACKENDS
def test_metric_tree_finds_the_segment_a_model_gets_wrong(make):
    credit, predictions, planted = planted_credit()
    dataset = make(credit.head(100), "target", CREDIT_CATEGORICAL, CREDIT_CONTINUOUS, valid=credit)
    model = FixedModel(predictions)
    tree = VemoMetricDecisionTreeDataset(x=dataset, model=model, maximize=False, threshold=0.2, min_samples=20,
                                         split_on_features=["gender", "employment", "housing", "purpose"])
    tree.build_decision_tree()
    segments = tree.get_segments()
    rule = '`employment`  == "unemployed" and `housing`  == "rent"'
    assert rule in segments
    found = segments[rule]
    assert found.score == 0.0 and found.number_of_samples == int(planted.sum())
    # shares are counted over the validation rows the tree scored
    assert found.total_number_of_samples == len(credit)
    assert model.calls == 1 and tree.get_title() == "accuracy metric RCA Decision Tree"
    assert re.fullmatch(r"prediction_[0-9a-f-]{36}", tree.pred_label)


@BACKENDS
def test_metric_trees_on_one_dataset_score_their_own_predictions(make):
    credit, predictions, _ = planted_credit()
    dataset = make(credit, "target", CREDIT_CATEGORICAL, CREDIT_CONTINUOUS, valid=credit)
    right = VemoMetricDecisionTreeDataset(x=dataset, model=FixedModel(credit["target"].to_numpy()))
    wrong = VemoMetricDecisionTreeDataset(x=dataset, model=FixedModel(1 - credit["target"].to_numpy()))
    assert right.pred_label != wrong.pred_label
    assert right.score_condition("") == 1.0
    assert wrong.score_condition("`housing` == 'rent'") == 0.0
    assert right.score_condition("`housing` == 'rent'") == 1.0


def test_metric_tree_contract(caplog):
    data = column_dataset(SMALL, "t", ["c"], ["a"])
    model = FixedModel((SMALL["t"] > 0).astype(float).to_numpy())
    tree = VemoMetricDecisionTreeDataset(x=data, model=model, min_samples=3)
    assert tree.dataset_segment == DatasetSegment.VALIDATION and tree.protected is None
    assert tree.privileged is None and tree.handler is None
    root = TreeNode(tree.x, dataset_segment=tree.dataset_segment)
    with caplog.at_level(logging.DEBUG, logger="VemoMetricDecisionTree"):
        result = tree.score_split_categorical(root, "z", "c")
    assert result == ((2, 6), None, (None, 1.0), 1.0)
    assert [r.getMessage() for r in caplog.records] == [
        "c == z = 2 members not c == z = 6 members", "Score where not (c == z is 1.0"]
    empty = column_dataset(SMALL.iloc[:0], "t", ["c"], ["a"])
    with pytest.raises(ValueError, match="no validation data"):
        VemoMetricDecisionTreeDataset(x=empty, model=model)
    assert empty.cache is None
    with pytest.raises(ValueError):
        VemoMetricDecisionTreeDataset(x=data, model=None)


def test_package_exports_the_dataset_trees():
    from vemo_ostrel.core.algorithms import drift_dataset_decision_tree, metric_dataset_decision_tree

    assert VemoDriftDecisionTreeDataset is drift_dataset_decision_tree.VemoDriftDecisionTree
    assert VemoMetricDecisionTreeDataset is metric_dataset_decision_tree.VemoMetricDecisionTree
