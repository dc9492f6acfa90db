"""Segment-search trees that read their rows through the dataset interface only.

A node holds a query string instead of rows; the dataset evaluates it (with its own
grammar-checked evaluator) whenever a count, a statistic or a score is needed, so the same
tree runs on every back-end.
"""
import logging
import math
import re
from abc import ABC, abstractmethod
from enum import Enum
from numbers import Number
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

from vemo_ostrel.core.algorithms import abstract_decision_tree as _frame_trees
from vemo_ostrel.core.algorithms.abstract_decision_tree import quantile_levels
from vemo_ostrel.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment

# the operator of the left child, and of the right child that holds the remaining rows
_SIDES = {"==": "!=", "<=": ">"}
_LITERAL_ESCAPES = str.maketrans({"\\": "\\\\", "'": "\\'", "\n": "\\n", "\r": "\\r", "\t": "\\t"})


def is_number(value: Any) -> bool:
    return isinstance(value, (Number, np.bool_))


def is_missing(value: Any) -> bool:
    if value is None:
        return True
    try:
        return bool(value != value)
    except (TypeError, ValueError):
        return False


def condition_clause(feature: str, symbol: str, value: Any) -> str:
    """One clause of a query string: numbers bare, anything else one escaped text literal."""
    if is_number(value):
        literal = str(value)
    else:
        literal = "'" + str(value).translate(_LITERAL_ESCAPES) + "'"
    return f"`{feature}` {symbol} {literal}"


def conjunction(parent: Optional[str], clause: str) -> str:
    return f"{parent} and {clause}" if parent else clause


def side_conditions(parent: Optional[str], feature: str, symbol: str, value: Any) -> Tuple[str, str]:
    """The conditions of the rows a split sends left and right."""
    return (conjunction(parent, condition_clause(feature, symbol, value)),
            conjunction(parent, condition_clause(feature, _SIDES[symbol], value)))


def dot_text(text: Any) -> str:
    """Text made safe inside a double-quoted DOT string."""
    return str(text).replace("\\", "\\\\").replace('"', '\\"')


def _is_nan(score: Any) -> bool:
    return _frame_trees._is_nan(score)


class TreeNode:
    def __init__(self, x_dataset: AbstractDataset, x_mask: str = "", y_dataset: Optional[AbstractDataset] = None,
                 y_mask: Optional[str] = None, depth: int = 0, segment_name: str = "",
                 dataset_segment: DatasetSegment = DatasetSegment.ALL, number_of_samples: Optional[int] = None,
                 conditions: Tuple[Tuple[str, str, str], ...] = ()):
        self.x_dataset = x_dataset
        self.x_mask = x_mask
        self.y_dataset = y_dataset
        self.y_mask = y_mask
        self.parent_index = -1
        self.child_indices: List[int] = []
        self.score = None
        self.segment_name = segment_name
        # (column, operator, value as written) of every split on the way here: the name is built from these
        self.conditions = conditions
        if number_of_samples is None:
            number_of_samples = x_dataset.filter_count(x_mask, dataset_segment=dataset_segment)
        self.number_of_samples = number_of_samples
        self.depth = depth

    def isleaf(self) -> bool:
        return len(self.child_indices) == 0


class SplitMode(Enum):
    PERCENTILES = 0
    MEDIAN = 1


_SPLIT_COUNTS = {
    DatasetSegment.ALL: "number_of_samples",
    DatasetSegment.VALIDATION: "number_of_validation_samples",
    DatasetSegment.TRAINING: "number_of_training_samples",
    DatasetSegment.TESTING: "number_of_testing_samples",
}


class BaseDecisionTree(ABC):
    """Abstract decision tree"""

    def __init__(self, x: AbstractDataset, y: Optional[AbstractDataset] = None, min_samples: int = 2,
                 max_depth: int = -1, disjoint_mask: bool = False,
                 dataset_segment: DatasetSegment = DatasetSegment.ALL,
                 cont_split_mode: SplitMode = SplitMode.PERCENTILES, **kwargs):
        self.x = x
        self.y = y
        self.nodes: List[TreeNode] = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.dataset_segment = dataset_segment
        self.continuous_split_mode = cont_split_mode
        count = next((name for member, name in _SPLIT_COUNTS.items() if dataset_segment == member), None)
        if count is None:
            raise ValueError("Unknown segment " + str(dataset_segment))
        self.number_of_samples = getattr(x, count)
        self.logger = logging.getLogger(type(self).__name__)

    def is_split_feature(self, acolumn: str) -> bool:
        return True

    @abstractmethod
    def calculate_score(self, anode: TreeNode) -> Any:
        pass

    @abstractmethod
    def better_split_score(self, ascore1: Any, ascore2: Any, split1: Optional[Tuple[int, int]] = None,
                           split2: Optional[Tuple[int, int]] = None) -> bool:
        return ascore1 > ascore2

    @abstractmethod
    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        pass

    @abstractmethod
    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        pass

    # -- best-split search ---------------------------------------------------------------------

    def _categorical_candidates(self, anode: TreeNode, feature: str) -> list:
        dataset, mask = anode.x_dataset, anode.x_mask
        cat_items = dataset.get_feature_categories(name=feature, dataset_segment=self.dataset_segment, mask=mask)
        self.logger.debug('Testing split on categorical column "%s"', feature)
        self.logger.debug("'%s' split values = %s", feature, cat_items)
        if len(cat_items) <= 1:
            self.logger.debug("No split")
            return []
        # a missing value cannot be written as a clause; its rows stay on the "!=" side
        return [value for value in cat_items if not is_missing(value)]

    def _continuous_candidates(self, anode: TreeNode, feature: str) -> list:
        dataset, mask, segment = anode.x_dataset, anode.x_mask, self.dataset_segment
        self.logger.debug("Testing split on continuous column %s using %s", feature, self.continuous_split_mode)
        if dataset.all_identical(feature, segment, mask=mask):
            self.logger.debug("No split")
            return []
        row_values: list = []
        if self.continuous_split_mode == SplitMode.PERCENTILES:
            if anode.number_of_samples == 0:
                return []
            quantile_step, c_quantiles = quantile_levels(self.min_samples, float(anode.number_of_samples))
            self.logger.debug("Quantile Step = %s", quantile_step)
            found = np.asarray(dataset.quantiles(feature, c_quantiles, segment, mask=mask), dtype=float)
            # a NaN threshold selects no row on either side
            row_values = list(np.unique(found[~np.isnan(found)]))
        else:
            c_quantiles = [0.5]
        self.logger.debug("Quantiles = %s", c_quantiles)
        if not row_values:
            split_value = dataset.median(feature, segment, mask=mask)
            if split_value == dataset.feature_max(feature, segment, mask=mask):
                split_value = dataset.mean(feature, segment, mask=mask)
            row_values = [] if is_missing(split_value) else [split_value]
        self.logger.debug("%s split values = %s , %s", feature, row_values, len(row_values))
        return row_values

    def prepare_splits(self, anode: TreeNode, splits: List[Tuple[str, str, Any]]) -> None:
        """Told every (feature, symbol, value) of a node before any is scored, so that a back-end can
        count and score all of them at once."""

    def side_count(self, anode: TreeNode, condition: str) -> int:
        return anode.x_dataset.filter_count(condition, self.dataset_segment)

    def find_best_split(self, anode: TreeNode) -> Optional[tuple]:
        best_split_score = None
        best_split = None
        plan = []
        for feature in self.x.feature_names:
            if not self.is_split_feature(feature):
                continue
            if self.x.is_categorical_feature(feature):
                categorical, candidates = True, self._categorical_candidates(anode, feature)
            elif self.x.is_continuous_feature(feature):
                categorical, candidates = False, self._continuous_candidates(anode, feature)
            else:
                categorical, candidates = None, []
            plan.append((feature, categorical, candidates))
        self.prepare_splits(anode, [(feature, "==" if categorical else "<=", value)
                                    for feature, categorical, candidates in plan for value in candidates])
        for feature, categorical, candidates in plan:
            for value in candidates:
                if categorical:
                    result = self.score_split_categorical(anode, value, feature)
                else:
                    result = self.score_split_continuous(anode, value, feature)
                split_datasets1, split_datasets2, (left_score, right_score), ascore = result
                if categorical:
                    self.logger.debug("Split Score = %s", ascore)
                else:
                    self.logger.debug("Split Score at %s = %s", value, ascore)
                best_dataset_split = None if best_split is None else best_split[0]
                if self.better_split_score(ascore, best_split_score, split_datasets1, best_dataset_split):
                    self.logger.debug('Previous Best Split "%s"', best_split)
                    best_split_score = ascore
                    best_split = (split_datasets1, split_datasets2, feature, value, ascore, (left_score, right_score))
            self.logger.debug("Best Split '%s'", best_split)
        return best_split

    def stop_split(self, anode: TreeNode) -> bool:
        return anode.number_of_samples <= self.min_samples

    # the frame trees' contract: abstract with a default body, or plain defaults
    get_real_name = _frame_trees.BaseDecisionTree.get_real_name
    is_node_segment_valid = _frame_trees.BaseDecisionTree.is_node_segment_valid
    simplify_segment_name = _frame_trees.BaseDecisionTree.simplify_segment_name
    get_title = _frame_trees.BaseDecisionTree.get_title

    # -- growth --------------------------------------------------------------------------------

    def create_split_node(self, anode: TreeNode, asplit_value: Any, split_symbol: str, column_name: str) -> TreeNode:
        val_real_name = self.get_real_name(column_name, asplit_value)
        asplit_mask = conjunction(anode.x_mask or "", condition_clause(column_name, split_symbol, asplit_value))
        y_split_mask = asplit_mask if self.disjoint_mask else None
        asegment_name = conjunction(anode.segment_name, f"`{column_name}` {split_symbol} {val_real_name}")
        self.logger.debug("Creating split %s", asegment_name)
        return TreeNode(x_dataset=self.x, x_mask=asplit_mask, y_dataset=self.y, y_mask=y_split_mask,
                        depth=anode.depth + 1, segment_name=asegment_name, dataset_segment=self.dataset_segment,
                        conditions=anode.conditions + ((column_name, split_symbol, val_real_name),))

    def _child_score(self, child: TreeNode, side_score: Any) -> Any:
        return side_score

    def build_decision_tree(self) -> None:
        self.nodes = []
        root = TreeNode(x_dataset=self.x, y_dataset=self.y if self.disjoint_mask else None,
                        dataset_segment=self.dataset_segment)
        self.nodes.append(root)
        root.score = self.calculate_score(root)
        # positions by identity: a node's position is fixed once it is appended
        positions = {id(root): 0}
        processing_nodes = [root]
        while processing_nodes:
            current_node = processing_nodes.pop()
            if self.stop_split(current_node):
                continue
            self.logger.debug("Expanding node %s with %s samples and score = %s",
                              current_node.segment_name or "root", current_node.number_of_samples,
                              current_node.score)
            best = self.find_best_split(current_node)
            if best is None:
                continue
            _, _, split_column_name, split_value, split_score, split_scores = best
            self.logger.debug("Best split is for feature %s for value %s with score %s", split_column_name,
                              split_value, split_score)
            if self.x.is_categorical_feature(split_column_name):
                symbols = ("==", "!=")
            elif self.x.is_continuous_feature(split_column_name):
                symbols = ("<=", ">")
            else:
                continue
            left_node = self.create_split_node(current_node, split_value, symbols[0], split_column_name)
            right_node = self.create_split_node(current_node, split_value, symbols[1], split_column_name)
            parent_node_idx = positions[id(current_node)]
            for child, side_score in ((left_node, split_scores[0]), (right_node, split_scores[1])):
                if child is None:
                    continue
                child.score = self._child_score(child, side_score)
                child.parent_index = parent_node_idx
                current_node.child_indices.append(len(self.nodes))
                positions[id(child)] = len(self.nodes)
                self.nodes.append(child)
            for child in (right_node, left_node):
                if child is not None:
                    processing_nodes.append(child)

    # -- segments ------------------------------------------------------------------------------

    def _segments(self, selected: Callable[[TreeNode], bool], prune: bool, simplify: bool) -> SegmentSummaryDict:
        adict: SegmentSummaryDict = {}
        processing_nodes = [self.nodes[0]] if self.nodes else []
        while processing_nodes:
            current_node = processing_nodes.pop()
            if selected(current_node):
                if not current_node.segment_name:
                    node_name = "all"
                elif simplify:
                    node_name = self.simplified_name(current_node)
                else:
                    node_name = current_node.segment_name
                parent = current_node.parent_index
                adict[node_name] = SegmentSummary(
                    business_rule_or_mask=None,
                    score=current_node.score,
                    number_of_samples=current_node.number_of_samples,
                    # shares are counted over the rows the tree scored (its split), not the whole data
                    total_number_of_samples=self.number_of_samples,
                    raw_business_rule=current_node.segment_name,
                    parent_business_rule=None if parent < 0 else self.nodes[parent].segment_name,
                )
            elif prune:
                continue
            processing_nodes.extend(self.nodes[i] for i in current_node.child_indices)
        return adict

    def get_segments(self, simplify: bool = True) -> SegmentSummaryDict:
        return self._segments(lambda node: bool(self.is_node_segment_valid(node)), False, simplify)

    def get_all_segments(self, simplify: bool = True, include_segments_below_min: bool = False) -> SegmentSummaryDict:
        def selected(node: TreeNode) -> bool:
            return bool(include_segments_below_min) or node.number_of_samples > self.min_samples

        return self._segments(selected, True, simplify)

    def as_dot(self) -> str:
        processing_nodes = [(0, self.nodes[0])] if self.nodes else []
        dot = 'labelloc="t"\n label="' + dot_text(self.get_title()) + '"\n'
        while processing_nodes:
            number, node = processing_nodes.pop()
            colour = "red" if self.exceeds_threshold(node) else "blue"
            shape = "square" if node.number_of_samples < self.min_samples else "circle"
            score = "None" if node.score is None else format(node.score, "0.4f")
            dot += (f'{number} [label = "score = {score}\nsize = {node.number_of_samples}", '
                    f"color = {colour}, shape={shape}]\n")
            for child_number in node.child_indices:
                child = self.nodes[child_number]
                rule = child.segment_name.split(" and ")[-1].strip()
                dot += f'{number} -> {child_number} [label = "{dot_text(rule)}"]\n'
                processing_nodes.append((child_number, child))
        return "digraph {\n " + dot + "\n}"

    exceeds_threshold = _frame_trees.BaseDecisionTree.exceeds_threshold


class VemoBaseDecisionTree(BaseDecisionTree):
    def __init__(self, x: AbstractDataset, y: Optional[AbstractDataset] = None, threshold: float = 0.5,
                 stop_min_threshold: Optional[float] = None, stop_max_threshold: Optional[float] = None,
                 min_samples: int = 2, max_depth: int = -1, maximize: bool = True, find_most_granular: bool = False,
                 dataset_segment: DatasetSegment = DatasetSegment.ALL,
                 cont_split_mode: SplitMode = SplitMode.PERCENTILES,
                 split_on_features: Optional[Sequence[str]] = None, **kwargs):
        self.config = dict(kwargs)
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        self.threshold = threshold
        self.stop_min_threshold = stop_min_threshold
        self.stop_max_threshold = stop_max_threshold
        self.num_dtypes = [name for name in x.all_feature_names if x.is_numerical(name)]
        self.split_on_features = x.feature_names if split_on_features is None else split_on_features
        self.cat_sets = {}
        if "encoders" in self.config:
            encoders = self.config["encoders"]
            for name in x.categorical_features:
                codes = [int(value) for value in x.get_feature_categories(name)]
                if name in encoders:
                    self.cat_sets[name] = set(encoders[name].inverse_transform(codes))
                else:
                    self.cat_sets[name] = set(codes)
        self.and_splitter = re.compile(r'\s*and\s*(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$)')
        self.whitespace_splitter = re.compile(r'\s+(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$)')
        super().__init__(x=x, y=y, min_samples=min_samples, max_depth=max_depth, dataset_segment=dataset_segment,
                         cont_split_mode=cont_split_mode, **self.config)

    def is_split_feature(self, acolumn: str) -> bool:
        return acolumn in self.split_on_features

    def better_split_score(self, ascore1: Any, ascore2: Any, split1: Optional[Tuple[int, int]] = None,
                           split2: Optional[Tuple[int, int]] = None) -> bool:
        if ascore1 is None:
            return False
        if ascore2 is None:
            return True
        # NaN never beats a number and never blocks the candidates after it
        if _is_nan(ascore1):
            return False
        if _is_nan(ascore2):
            return True
        if ascore1 == ascore2:
            if split1 is None or split2 is None:
                return False
            (lhs1, rhs1), (lhs2, rhs2) = split1, split2
            return abs(lhs1 - rhs1) < abs(lhs2 - rhs2)
        return self._crosses_score(ascore1, ascore2)

    def _crosses_score(self, score: Any, bound: Any) -> bool:
        return score > bound if self.maximize else score < bound

    def get_real_name(self, afeature: str, avalue: Any) -> str:
        val_real_name = str(avalue)
        encoders = self.config.get("encoders")
        if encoders and afeature in encoders:
            return _frame_trees.quoted_value(encoders[afeature].inverse_transform([int(avalue)])[0])
        if afeature in self.num_dtypes or (afeature in self.x.continuous_features
                                           and isinstance(avalue, (float, np.floating))):
            return val_real_name  # a threshold on numbers (booleans among them) is a number
        return _frame_trees.quoted_value(avalue if isinstance(avalue, (bool, np.bool_)) else val_real_name)

    # the rule shortening of the frame trees, over this tree's dataset roles
    _categorical_condition = _frame_trees.VemoBaseDecisionTree._categorical_condition
    _continuous_condition = _frame_trees.VemoBaseDecisionTree._continuous_condition
    _known_texts = _frame_trees.VemoBaseDecisionTree._known_texts

    def simplify_segment_name(self, asegment_name: str, quote_cat: bool = False) -> str:
        return self._simplified([self.whitespace_splitter.split(clause.strip())
                                 for clause in self.and_splitter.split(asegment_name)])

    def simplified_name(self, anode: TreeNode) -> str:
        """The node's simplified name, from the conditions it recorded (its text when it has none)."""
        if not anode.conditions:
            return self.simplify_segment_name(anode.segment_name)
        return self._simplified(_frame_trees.recorded_statements(anode.conditions))

    def _simplified(self, statements: List[List[str]]) -> str:

        def values_of(token: str, op: str) -> List[str]:
            return [s[2] for s in statements if len(s) > 2 and s[0].strip() == token and s[1] == op]

        categorical = {f"`{name}`" for name in self.x.categorical_features}
        continuous = {f"`{name}`" for name in self.x.continuous_features}
        conditions = []
        for token in sorted({statement[0] for statement in statements}):
            if token in categorical and (values_of(token, "==") or values_of(token, "!=")):
                conditions.append(self._categorical_condition(token, values_of))
            if token in continuous:
                condition = self._continuous_condition(token, values_of)
                if condition:
                    conditions.append(condition)
        return " and ".join(conditions)

    def stop_split(self, anode: TreeNode) -> bool:
        score = anode.score
        if score is None:
            return True
        if self.stop_max_threshold is not None and score == self.stop_max_threshold:
            return True
        if self.stop_min_threshold is not None and score == self.stop_min_threshold:
            return True
        if self.min_samples > 0 and anode.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and anode.depth >= self.max_depth:
            return True
        if score == math.inf or _is_nan(score):
            return True
        return self._crosses(score) and not self.find_most_granular

    @abstractmethod
    def score_split(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> Any:
        """Score of splitting the node; ``split_symbol`` is the split operator, also used in the segment name."""

    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        return self.score_split(anode, split_feature=split_feature, split_value=split_value, split_symbol="==")

    def score_split_continuous(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        return self.score_split(anode, split_feature=split_feature, split_value=split_value, split_symbol="<=")

    # the same threshold and validity rules as the frame trees
    _crosses = _frame_trees.VemoBaseDecisionTree._crosses
    exceeds_threshold = _frame_trees.VemoBaseDecisionTree.exceeds_threshold
    is_node_segment_valid = _frame_trees.VemoBaseDecisionTree.is_node_segment_valid
    has_valid_children = _frame_trees.VemoBaseDecisionTree.has_valid_children

    # -- split scoring shared by the drift and metric trees ------------------------------------

    def score_condition(self, condition: str) -> Any:
        raise NotImplementedError

    def _child_score(self, child: TreeNode, side_score: Any) -> Any:
        # a side left unscored (below the minimum) is scored on the child's own rows
        return self.score_condition(child.x_mask) if side_score is None else side_score

    def _side_lines(self, text: str, left: Optional[Tuple[Any, str]], right: Optional[Tuple[Any, str]]) -> List[str]:
        raise NotImplementedError

    def _score_sides(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> tuple:
        """Counts and scores of both sides of a candidate; each side is exactly the rows of the child
        that the split would create, so a child's reported score and count describe its own rows."""
        full_left, full_right = side_conditions(anode.x_mask, split_feature, split_symbol, split_value)
        num_lhs = self.side_count(anode, full_left)
        num_rhs = self.side_count(anode, full_right)
        if num_lhs < 2 or num_rhs < 2:
            return (num_lhs, num_rhs), None, (None, None), None
        text = f"{split_feature} {split_symbol} {split_value}"
        self.logger.debug("%s = %s members not %s = %s members", text, num_lhs, text, num_rhs)
        m = self.min_samples
        left_score = right_score = None
        if (num_lhs >= m) == (num_rhs >= m):
            left_score = self.score_condition(full_left)
            right_score = self.score_condition(full_right)
            if right_score is None or left_score is None:
                score = right_score if left_score is None else left_score
            elif _is_nan(right_score) and not _is_nan(left_score):
                score = left_score
            elif _is_nan(left_score):
                score = right_score
            else:
                score = right_score if self._crosses_score(right_score, left_score) else left_score
        elif num_lhs >= m:
            score = left_score = self.score_condition(full_left)
        else:
            score = right_score = self.score_condition(full_right)
        if self.logger.isEnabledFor(logging.DEBUG):
            left = None if left_score is None else (left_score, full_left)
            right = None if right_score is None else (right_score, full_right)
            for line in self._side_lines(text, left, right):
                self.logger.debug(line)
        return (num_lhs, num_rhs), None, (left_score, right_score), score
