import logging
import math
import operator
import re
from abc import ABC, abstractmethod
from collections import OrderedDict
from functools import wraps
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core._factorize import sorted_values
from vemo_ostrel.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vemo_ostrel.core.utils import guess_cont_cat_col


def missing_values(values: np.ndarray) -> np.ndarray:
    """Element-wise: the value is missing (NaN, None, NaT, pd.NA)."""
    kind = values.dtype.kind
    if kind in "fc":
        return np.isnan(values)
    if kind in "biuSU":
        return np.zeros(len(values), dtype=bool)
    return np.asarray(pd.isna(values), dtype=bool)


def category_candidates(values: np.ndarray) -> list:
    """Distinct values ascending; missing values (which never order against text) come last."""
    if values.dtype.kind in "biufcmMSU":
        return list(np.unique(values))
    distinct = pd.unique(values)
    absent = missing_values(distinct)
    return sorted_values(distinct[~absent]) + list(distinct[absent])


def quantile_levels(min_samples: int, n: int) -> List[float]:
    step = max(min_samples / n, 0.01)
    k = math.floor(1 / step)
    return step, [step * i for i in range(1, k)]


def sorted_quantiles(lower: np.ndarray, upper: np.ndarray, n: int, levels: List[float]) -> np.ndarray:
    """numpy.quantile's linear interpolation of n sorted values, given the values at floor((n - 1) * q)
    and the next rank: the same operations in the same order, so the same numbers."""
    q = np.asanyarray(levels)
    virtual = (n - 1) * q
    previous = np.floor(virtual)
    previous[virtual >= n - 1] = -1
    previous[virtual < 0] = 0
    gamma = np.asanyarray(virtual - previous.astype(np.intp))
    # infinite values make NaN quantiles (inf - inf), as in numpy
    with np.errstate(invalid="ignore"):
        diff = np.subtract(upper, lower)
        result = np.asanyarray(np.add(lower, diff * gamma))
        np.subtract(upper, diff * (1 - gamma), out=result, where=gamma >= 0.5, casting="unsafe",
                    dtype=result.dtype)
    return result


class ColumnOrders:
    """Numeric columns sorted or coded once per table, by a key naming the table and the column, and
    shared by every tree grown on the same frames."""

    def __init__(self):
        self._orders: Dict[Any, np.ndarray] = {}
        self._codes: Dict[Any, Tuple[np.ndarray, np.ndarray]] = {}

    def rows(self, key, values: np.ndarray) -> np.ndarray:
        """The rows holding a value (not NaN), in ascending value order."""
        order = self._orders.get(key)
        if order is None:
            order = np.argsort(values, kind="stable")
            if values.dtype.kind == "f":
                order = order[: len(values) - int(np.count_nonzero(np.isnan(values)))]
            order = np.ascontiguousarray(order, dtype=np.int64)
            self._orders[key] = order
        return order

    def codes(self, key, values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """The column's distinct values ascending (NaN last, once) and each row's position among them."""
        coded = self._codes.get(key)
        if coded is None:
            uniques, inverse = np.unique(values, return_inverse=True)
            coded = (uniques, inverse.reshape(-1))
            self._codes[key] = coded
        return coded


def node_cache(maxsize: int = 32) -> Callable:
    """Remembers a method's results per tree for its last `maxsize` (node, arguments): a cache kept on the
    tree itself, so it goes with the tree instead of keeping trees alive."""
    def decorate(method: Callable) -> Callable:
        name = "_cache_" + method.__name__

        @wraps(method)
        def cached(self, anode, *args):
            cache = self.__dict__.get(name)
            if cache is None:
                cache = self.__dict__[name] = OrderedDict()
            key = (id(anode),) + args
            hit = cache.get(key)
            if hit is not None and hit[0] is anode:
                cache.move_to_end(key)
                return hit[1]
            value = method(self, anode, *args)
            cache[key] = (anode, value)  # the node is held, so its id is not reused meanwhile
            if len(cache) > maxsize:
                cache.popitem(last=False)
            return value

        return cached

    return decorate


def _equal(x, y):
    return x == y


def _not_equal(x, y):
    return x != y


def _ordered(compare, x, y):
    """An order comparison of a column with a threshold; a missing value (None in an object column,
    beside booleans or numbers) is on neither side, as NaN is in a float column."""
    if not isinstance(x, np.ndarray) or x.dtype.kind != "O":
        return compare(x, y)
    result = np.zeros(x.shape, dtype=bool)
    present = ~missing_values(x)
    result[present] = compare(x[present], y)
    return result


def _at_most(x, y):
    return _ordered(operator.le, x, y)


def _above(x, y):
    return _ordered(operator.gt, x, y)


SPLIT_FUNCTIONS = {"==": _equal, "!=": _not_equal, "<=": _at_most, ">": _above}
# the complement sides; rows whose split value is missing belong to neither side
_RIGHT_SIDES = ("!=", ">")


class SideScores(NamedTuple):
    """Both sides of every candidate of one column: base-row counts and scores (None for no score)."""

    num_lhs: Sequence[int]
    num_rhs: Sequence[int]
    left: Sequence[Any]
    right: Sequence[Any]


class _ColumnPlan(NamedTuple):
    column: Any
    values: np.ndarray
    categorical: bool
    candidates: list


class TreeNode:
    def __init__(self, x_mask: np.ndarray = None, y_mask: np.ndarray = None, depth: int = 0,
                 segment_name: str = "", conditions: Tuple[Tuple[str, str, str], ...] = (), **kwargs):
        self.x_mask = [] if x_mask is None else x_mask
        self.y_mask = self.x_mask if y_mask is None else y_mask
        # row positions, as index vectors: computed once, never re-scanned
        self.x_int_mask = np.flatnonzero(np.asarray(self.x_mask, dtype=bool))
        if self.y_mask is self.x_mask:
            self.y_int_mask = self.x_int_mask
        else:
            self.y_int_mask = np.flatnonzero(np.asarray(self.y_mask, dtype=bool))
        self.child_indices: List[int] = []
        self.parent_index = -1
        self.score = None
        self.segment_name = segment_name
        # (column, operator, value as written) of every split on the way here: the name is built from these
        self.conditions = conditions
        self.number_of_samples = len(self.x_int_mask)
        self.depth = depth

    def isleaf(self) -> bool:
        return len(self.child_indices) == 0


class BaseDecisionTree(ABC):
    """Abstract decision tree"""

    def __init__(self, x: pd.DataFrame, y: pd.DataFrame, min_samples: int = 2, max_depth: int = -1,
                 disjoint_mask: bool = False, **kwargs):
        # the whole tables as arrays only when asked for: a tree reads them column by column
        self._x_frame, self._y_frame = x, y
        self.x_columns = list(x.columns)
        self.y_columns = list(y.columns)
        # each column in its own dtype: the split search reads one column at a time
        self._x_values = [x.iloc[:, j].to_numpy() for j in range(x.shape[1])]
        self._y_values = [y.iloc[:, j].to_numpy() for j in range(y.shape[1])]
        self.nodes: List[TreeNode] = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.number_of_samples = x.shape[0]
        self.number_of_features = x.shape[1]
        self.logger = logging.getLogger(type(self).__name__)
        # a caller growing several trees on the same frame may hand them one shared instance
        self.column_orders = ColumnOrders()

    @property
    def x(self) -> np.ndarray:
        array = self.__dict__.get("_x_array")
        if array is None:
            array = self._x_array = self._x_frame.to_numpy()
        return array

    @x.setter
    def x(self, value) -> None:
        self._x_array = value

    @property
    def y(self) -> np.ndarray:
        array = self.__dict__.get("_y_array")
        if array is None:
            array = self._y_array = self._y_frame.to_numpy()
        return array

    @y.setter
    def y(self, value) -> None:
        self._y_array = value

    @abstractmethod
    def is_categorical(self, acolumn: str) -> bool:
        return False

    @abstractmethod
    def is_continuous(self, acolumn: str) -> bool:
        return True

    def is_split_feature(self, acolumn: str) -> bool:
        return True

    @abstractmethod
    def calculate_score(self, anode: TreeNode) -> Any:
        return None

    @abstractmethod
    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        return ascore1 > ascore2

    @abstractmethod
    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        return None

    @abstractmethod
    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        return None

    # -- best-split search ---------------------------------------------------------------------

    def _plan_column(self, anode: TreeNode, column) -> Optional[_ColumnPlan]:
        debug = self.logger.isEnabledFor(logging.DEBUG)
        if not self.is_categorical(column) and self.is_continuous(column):
            self.logger.debug(f"Testing split on continuous colummn {column}")
            # read off the sorted column: the node's values are not gathered (the plan has none)
            ranked = self._ranked_thresholds(anode, column, debug)
            if ranked is not None:
                return _ColumnPlan(column, None, False, ranked)
        values = self.get_x_masked_feature(anode, column)
        if self.is_categorical(column):
            candidates = self._node_categories(anode, column, values)
            if debug:
                self.logger.debug(f'Testing split on categorical colummn "{column}"')
                self.logger.debug(f'"{column}" split values =  {candidates}')
            if len(candidates) < 2:
                self.logger.debug("No split")
                return _ColumnPlan(column, values, True, [])
            return _ColumnPlan(column, values, True, candidates)
        if not self.is_continuous(column) or values.dtype.kind in "mM":
            # dates and durations offer no threshold that a segment rule could state
            return _ColumnPlan(column, values, None, [])
        # thresholds come from the values that can be compared; missing ones stay in the parent
        present = values[~missing_values(values)]
        if present.dtype.kind == "b":
            present = present.astype(np.float64)  # booleans have no subtraction for the quantiles
        if present.dtype.kind in "biuf":
            single = present.size == 0 or present.min() == present.max()
        else:
            single = len(pd.unique(present)) < 2
        if single:
            self.logger.debug("No split")
            return _ColumnPlan(column, values, False, [])
        step, levels = quantile_levels(self.min_samples, anode.number_of_samples)
        if debug:
            self.logger.debug(f"Quantile Step = {step}")
            self.logger.debug(f"Quantiles = {levels}")
        if levels:
            # infinite values make NaN quantiles (inf - inf); such a threshold scores no split
            with np.errstate(invalid="ignore"):
                thresholds = list(np.unique(np.quantile(present, levels)))
        else:
            threshold = np.median(present)
            if threshold == np.max(present):
                if debug:
                    distinct, counts = np.unique(present, return_counts=True)
                    self.logger.debug(f"Split Issues on {column} = {dict(zip(distinct, counts))}")
                threshold = np.mean(present)
            thresholds = [threshold]
        if debug:
            self.logger.debug(f"{column} split values =  {thresholds} , {len(thresholds)}")
        return _ColumnPlan(column, values, False, thresholds)

    def _node_categories(self, anode: TreeNode, column, values: np.ndarray) -> list:
        """The node's distinct values ascending; a numeric column is coded once per table, so a node
        only counts its codes."""
        if values.dtype.kind not in "biuf":
            return category_candidates(values)
        column_values = self._x_values[self.x_columns.index(column)]
        uniques, inverse = self.column_orders.codes(("x", column), column_values)
        return list(uniques[np.bincount(inverse[anode.x_int_mask], minlength=len(uniques)) > 0])

    def _node_ranks(self, anode: TreeNode, levels: List[float]) -> Dict[Any, tuple]:
        """The ranked rows of every numeric split column of the node, in one kernel call (columns run in
        parallel), kept until the next node."""
        held = self.__dict__.get("_held_ranks")
        if held is not None and held[0] is anode:
            return held[1]
        numeric = [(c, v) for c, v in zip(self.x_columns, self._x_values)
                   if v.dtype.kind in "iuf" and self.is_split_feature(c) and self.is_continuous(c)
                   and not self.is_categorical(c)]
        columns = [c for c, _ in numeric]
        orders = [self.column_orders.rows(("x", c), v) for c, v in numeric]
        member = np.asarray(anode.x_mask, dtype=bool).view(np.uint8)
        ranks = dict(zip(columns, _native.node_ranked_rows(orders, member, np.asarray(levels))))
        self._held_ranks = (anode, ranks)
        return ranks

    def _ranked_thresholds(self, anode: TreeNode, column, debug: bool) -> Optional[list]:
        """The quantile thresholds of a numeric column, read off the column's rows sorted once per table
        (the same numbers numpy.quantile gives); None where the plain path must decide."""
        column_values = self._x_values[self.x_columns.index(column)]
        if column_values.dtype.kind not in "iuf":
            return None
        step, levels = quantile_levels(self.min_samples, anode.number_of_samples)
        if not levels:
            return None
        n, lower, upper, lowest, highest = self._node_ranks(anode, levels)[column]
        if n == 0 or column_values[lowest] == column_values[highest]:
            self.logger.debug("No split")
            return []
        if debug:
            self.logger.debug(f"Quantile Step = {step}")
            self.logger.debug(f"Quantiles = {levels}")
        thresholds = list(np.unique(sorted_quantiles(column_values[lower], column_values[upper], n, levels)))
        if debug:
            self.logger.debug(f"{column} split values =  {thresholds} , {len(thresholds)}")
        return thresholds

    def _kernel_split_scores(self, anode: TreeNode, plans: List[_ColumnPlan]) -> Dict[int, SideScores]:
        """Side scores of every candidate of the planned columns that a native kernel can score,
        by plan position; the others are scored one candidate at a time."""
        return {}

    def _scored_split(self, column, symbol: str, value, sides: SideScores, i: int) -> Any:
        raise NotImplementedError

    def find_best_split(self, anode: TreeNode) -> Optional[Tuple[str, Any, Any]]:
        best_split_score = None
        best_split = None
        plans = []
        for position in range(self.number_of_features):
            column = self.x_columns[position]
            if self.is_split_feature(column):
                plans.append(self._plan_column(anode, column))
        batch = self._kernel_split_scores(anode, [p if p.candidates else None for p in plans])
        for index, plan in enumerate(plans):
            sides = batch.get(index)
            for i, candidate in enumerate(plan.candidates):
                if sides is not None:
                    symbol = "==" if plan.categorical else "<="
                    score = self._scored_split(plan.column, symbol, candidate, sides, i)
                elif plan.categorical:
                    score = self.score_split_categorical(anode, candidate, plan.column)
                else:
                    score = self.score_split_continuous(anode, candidate, plan.column)
                # lazy formatting: these lines are written once per candidate
                if plan.categorical:
                    self.logger.debug("Split Score = %s", score)
                else:
                    self.logger.debug("Split Score at %s = %s", candidate, score)
                if self.better_split_score(score, best_split_score):
                    self.logger.debug('Previous Best Split "%s"', best_split)
                    best_split_score = score
                    best_split = (plan.column, candidate, score)
            self.logger.debug('Best Split "%s"', best_split)
        return best_split

    @abstractmethod
    def stop_split(self, anode: TreeNode) -> bool:
        return anode.number_of_samples < self.min_samples

    @abstractmethod
    def get_real_name(self, afeature: str, avalue: int) -> str:
        return str(avalue)

    @abstractmethod
    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        return anode.isleaf()

    def simplify_segment_name(self, asegment_name: str) -> str:
        return asegment_name

    def simplified_name(self, anode) -> str:
        """The node's simplified name, from the conditions it recorded (its text when it has none)."""
        return self.simplify_segment_name(anode.segment_name)

    def get_title(self) -> str:
        return "Abstract Decision Tree"

    # -- growth --------------------------------------------------------------------------------

    def _child_mask(self, parent_mask, parent_rows, column_values, splitfunc, split_value, split_symbol):
        node_values = column_values[parent_rows]
        hit = np.asarray(splitfunc(node_values, split_value), dtype=bool)
        if split_symbol in _RIGHT_SIDES:
            hit &= ~missing_values(node_values)
        mask = np.zeros(len(column_values), dtype=bool)
        mask[parent_rows[hit]] = True
        return mask

    def create_split_node(self, anode: TreeNode, splitfunc: Callable, split_value: Any, split_symbol: str,
                          column_name: str) -> TreeNode:
        val_real_name = self.get_real_name(column_name, split_value)
        x_position = self.x_columns.index(column_name)
        asplit_mask = self._child_mask(anode.x_mask, anode.x_int_mask, self._x_values[x_position], splitfunc,
                                       split_value, split_symbol)
        y_split_mask = None
        if self.disjoint_mask:
            y_position = self.y_columns.index(column_name)
            y_split_mask = self._child_mask(anode.y_mask, anode.y_int_mask, self._y_values[y_position],
                                            splitfunc, split_value, split_symbol)
        clause = f"`{column_name}` {split_symbol} {val_real_name}"
        asegment_name = f"{anode.segment_name} and {clause}" if anode.segment_name else clause
        self.logger.debug("Creating split " + asegment_name)
        return TreeNode(x_mask=asplit_mask, y_mask=y_split_mask, depth=anode.depth + 1, segment_name=asegment_name,
                        conditions=anode.conditions + ((column_name, split_symbol, val_real_name),))

    def build_decision_tree(self) -> None:
        self.nodes = []
        if self.disjoint_mask:
            root = TreeNode(x_mask=np.ones(self.number_of_samples, dtype=bool),
                            y_mask=np.ones(self._y_frame.shape[0], dtype=bool))
        else:
            root = TreeNode(x_mask=np.ones(self.number_of_samples, dtype=bool))
        self.nodes.append(root)
        positions = {id(root): 0}
        processing_nodes = [root]
        while processing_nodes:
            node = processing_nodes.pop()
            node.score = self.calculate_score(node)
            if self.stop_split(node):
                continue
            name = node.segment_name if node.segment_name else "root"
            self.logger.debug(f"Expanding node {name} with {node.number_of_samples} samples and score = {node.score}")
            best = self.find_best_split(node)
            if best is None:
                continue
            column, value, split_score = best
            self.logger.debug(f"Best split is for feature {column} for value {value} with score {split_score}")
            if self.is_categorical(column):
                symbols = ("==", "!=")
            else:
                symbols = ("<=", ">")
            left_node = self.create_split_node(anode=node, splitfunc=SPLIT_FUNCTIONS[symbols[0]], split_value=value,
                                               split_symbol=symbols[0], column_name=column)
            right_node = self.create_split_node(anode=node, splitfunc=SPLIT_FUNCTIONS[symbols[1]],
                                                split_value=value, split_symbol=symbols[1], column_name=column)
            position = positions[id(node)]
            for child in (left_node, right_node):
                child.parent_index = position
                node.child_indices.append(len(self.nodes))
                positions[id(child)] = len(self.nodes)
                self.nodes.append(child)
            processing_nodes.append(right_node)
            processing_nodes.append(left_node)

    # -- segments ------------------------------------------------------------------------------

    def _collect_segments(self, selected: Callable[[TreeNode], bool], simplify: bool) -> SegmentSummaryDict:
        result: SegmentSummaryDict = {}
        processing_nodes = [self.nodes[0]] if self.nodes else []
        while processing_nodes:
            node = processing_nodes.pop()
            if selected(node):
                if not node.segment_name:
                    key = "all"
                elif simplify:
                    key = self.simplified_name(node)
                else:
                    key = node.segment_name
                parent = None if node.parent_index == -1 else self.nodes[node.parent_index].segment_name
                result[key] = SegmentSummary(
                    business_rule_or_mask=node.x_mask,
                    raw_business_rule=node.segment_name,
                    score=node.score,
                    number_of_samples=node.number_of_samples,
                    total_number_of_samples=self.number_of_samples,
                    parent_business_rule=parent,
                )
            processing_nodes.extend(self.nodes[i] for i in node.child_indices)
        return result

    def get_segments(self, simplify: bool = True) -> SegmentSummaryDict:
        return self._collect_segments(self.is_node_segment_valid, simplify)

    def get_all_segments(self, simplify: bool = True, include_segments_below_min=False) -> SegmentSummaryDict:
        def selected(node: TreeNode) -> bool:
            return bool(include_segments_below_min) or node.number_of_samples > self.min_samples

        return self._collect_segments(selected, simplify)

    def as_dot(self) -> str:
        def quoted(text: str) -> str:
            return text.replace('"', '\\"')

        processing_nodes = [(0, self.nodes[0])] if self.nodes else []
        dot = 'labelloc="t"\n label="' + quoted(self.get_title()) + '"\n'
        while processing_nodes:
            position, node = processing_nodes.pop()
            colour = "red" if self.exceeds_threshold(node) else "blue"
            shape = "square" if node.number_of_samples < self.min_samples else "circle"
            if node.score is not None:
                dot += (f'{position} [label = "score = {node.score:.4f}\nsize = {node.number_of_samples}", '
                        f"color={colour}, shape={shape}]\n")
            else:
                dot += (f'{position} [label = "score = None\n size = {node.number_of_samples}", '
                        f"color = {colour},shape={shape}]\n")
            for child_position in node.child_indices:
                child = self.nodes[child_position]
                rule = child.segment_name.split(" and ")[-1].strip()
                dot += f'{position} -> {child_position} [label = "{quoted(rule)}"]\n'
                processing_nodes.append((child_position, child))
        return "digraph {\n " + dot + "\n}"

    # -- rows of a node ------------------------------------------------------------------------

    @staticmethod
    def _column_rows(values: List[np.ndarray], columns: list, rows: np.ndarray, afeature) -> np.ndarray:
        return values[0 if afeature is None else columns.index(afeature)][rows]

    @node_cache()
    def get_x_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None) -> np.ndarray:
        return self._column_rows(self._x_values, self.x_columns, anode.x_int_mask, afeature)

    @node_cache()
    def get_x_masked(self, anode: TreeNode) -> np.ndarray:
        return self.x[anode.x_int_mask]

    @node_cache()
    def get_y_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None) -> np.ndarray:
        return self._column_rows(self._y_values, self.y_columns, anode.y_int_mask, afeature)

    @node_cache()
    def get_y_masked(self, anode: TreeNode) -> np.ndarray:
        return self.y[anode.y_int_mask]

    @abstractmethod
    def exceeds_threshold(self, anode: TreeNode) -> bool:
        return True


def _is_nan(score) -> bool:
    try:
        return score != score
    except (TypeError, ValueError):
        return False


def _present(names) -> bool:
    return names is not None and any(bool(name) for name in names)


_ESCAPED_IN_VALUES = str.maketrans({"\\": "\\\\", '"': "\\x22", "`": "\\x60"})


def quoted_value(value: Any) -> str:
    """A text value as a segment rule writes it: in double quotes, as it is, unless it holds a double
    quote or a backtick, which would end the literal or a column name: then those (and backslashes)
    are escaped, so the rule still evaluates as a query and splits into its clauses. A boolean is
    written bare, as the query compares it with a column of booleans ("True" would match no row)."""
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    text = str(value)
    if '"' in text or "`" in text:
        text = text.translate(_ESCAPED_IN_VALUES)
    return f'"{text}"'


def recorded_statements(conditions) -> List[List[str]]:
    """[`column`, operator, value as written] of each recorded condition, as the name's clauses split."""
    return [[f"`{column}`", symbol, value] for column, symbol, value in conditions]


def _list_text(values) -> str:
    # the values as written in the clauses, so quotes and backslashes inside them survive
    return "[" + ", ".join(sorted(values)) + "]"


class VemoBaseDecisionTree(BaseDecisionTree):
    # the drift and metric trees score whole columns in the native core when their measure allows
    use_native_splits = True

    def __init__(self, x: pd.DataFrame, y: pd.DataFrame, continuous: Optional[List[str]] = None,
                 categorical: Optional[List[str]] = None, threshold: float = 0.5, min_samples: int = 2,
                 max_depth: int = -1, maximize: bool = True, find_most_granular: bool = False,
                 split_on_features: Optional[Sequence[str]] = None, **kwargs):
        self.config = dict(kwargs)
        self.continuous = [] if continuous is None else continuous
        self.categorical = [] if categorical is None else categorical
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        self.num_dtypes = list(x.select_dtypes(include=np.number).columns)
        self.split_on_features = list(x.columns) if split_on_features is None else split_on_features
        has_categorical, has_continuous = _present(self.categorical), _present(self.continuous)
        if has_categorical and has_continuous:
            pass
        elif has_continuous:
            self.categorical = [c for c in x.columns if c not in self.continuous]
        elif has_categorical:
            self.continuous = [c for c in x.columns if c not in self.categorical]
        else:
            self.categorical, self.continuous = type(self).guess_categorical_continuous(x, list(x.columns))
        self.threshold = threshold
        self.cat_sets: Dict[Any, set] = {}
        encoders = self.config.get("encoders") or {}
        for name in self.categorical:
            if name not in x.columns:
                continue
            # distinct values first: the sets are built from a handful of values, not from every row
            if name in encoders:
                self.cat_sets[name] = set(encoders[name].inverse_transform(np.unique(x[name].astype(int))))
            else:
                self.cat_sets[name] = set(pd.unique(x[name]))
        self.and_splitter = re.compile(r'\s*and\s*(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$)')
        self.whitespace_splitter = re.compile(r'\s+(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$)')
        super().__init__(x=x, y=y, min_samples=min_samples, max_depth=max_depth, **self.config)

    def is_split_feature(self, acolumn: str) -> bool:
        return acolumn in self.split_on_features

    def is_categorical(self, acolumn: str) -> bool:
        return acolumn in self.categorical

    def is_continuous(self, acolumn: str) -> bool:
        return acolumn in self.continuous

    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        if ascore1 is None:
            return False
        if ascore2 is None:
            return True
        # NaN never beats a number, and a number always beats NaN
        if _is_nan(ascore1):
            return False
        if _is_nan(ascore2):
            return True
        if self.maximize:
            return ascore1 > ascore2
        return ascore1 < ascore2

    def get_real_name(self, afeature: str, avalue: Any) -> str:
        text = str(avalue)
        encoders = self.config.get("encoders")
        if encoders and afeature in encoders:
            decoded = encoders[afeature].inverse_transform([int(avalue)])[0]
            return quoted_value(decoded)
        if afeature in self.num_dtypes or (self.is_continuous(afeature) and isinstance(avalue, (float, np.floating))):
            return text  # a threshold on numbers (booleans among them) is a number
        return quoted_value(avalue if isinstance(avalue, (bool, np.bool_)) else text)

    def simplify_segment_name(self, asegment_name: str, quote_cat: bool = False) -> str:
        clauses = self.and_splitter.split(asegment_name)
        return self._simplified([self.whitespace_splitter.split(clause.strip()) for clause in clauses])

    def simplified_name(self, anode) -> str:
        if not anode.conditions:
            return self.simplify_segment_name(anode.segment_name)
        return self._simplified(recorded_statements(anode.conditions))

    def _simplified(self, statements: List[List[str]]) -> str:
        cats = sorted({statement[0] for statement in statements})

        def values_of(token: str, op: str) -> List[str]:
            return [s[2] for s in statements if s[0].strip() == token and s[1] == op]

        def join(left: str, right: Optional[str]) -> str:
            return " and ".join(part for part in (left, right) if part)

        categorical = {f"`{name}`" for name in self.categorical}
        continuous = {f"`{name}`" for name in self.continuous}
        translated = ""
        for token in cats:
            if token in categorical:
                translated = join(translated, self._categorical_condition(token, values_of))
            if token in continuous:
                translated = join(translated, self._continuous_condition(token, values_of))
        return translated

    def _known_texts(self, token: str) -> Optional[set]:
        """The known values of the token's feature, written as get_real_name writes clause values."""
        bare = token.replace("`", "")
        encoders = self.config.get("encoders") or {}
        for name, known in self.cat_sets.items():
            if str(name) == bare:
                if name in encoders or name not in self.num_dtypes:
                    return {quoted_value(value) for value in known}
                return {str(value) for value in known}
        return None

    def _categorical_condition(self, token: str, values_of) -> str:
        eq_cat = values_of(token, "==")
        if eq_cat:
            return f"{token}  == {eq_cat[0]}"
        neq_values = values_of(token, "!=")
        neq_cat = set(neq_values)
        if len(neq_cat) > 1:
            condition = f"not {token} in {_list_text(neq_cat)}"
        else:
            condition = f"{token} != {neq_values[0]}"
        known = self._known_texts(token)
        if known is not None:
            simp_set = known - neq_cat
            if len(simp_set) == 1:
                condition = f"{token} == {next(iter(simp_set))}"
            elif len(simp_set) < len(neq_cat):
                condition = f"{token} in {_list_text(simp_set)}"
        return condition

    def _continuous_condition(self, token: str, values_of) -> Optional[str]:
        leq_cat = [float(v) for v in values_of(token, "<=")]
        gr_cat = [float(v) for v in values_of(token, ">")]
        leq_string = repr(min(leq_cat)) if leq_cat else ""
        gr_string = repr(max(gr_cat)) if gr_cat else ""
        if leq_string and gr_string:
            return f"{gr_string} < {token} <= {leq_string}"
        if leq_string:
            return f"{token} <= {leq_string}"
        if gr_string:
            return f"{token} > {gr_string}"
        return None

    def stop_split(self, anode: TreeNode) -> bool:
        score = anode.score
        if score is None:
            return True
        if self.min_samples > 0 and anode.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and anode.depth >= self.max_depth:
            return True
        if score == float("inf"):
            return True
        if _is_nan(score):
            return True
        if self._crosses(score) and not self.find_most_granular:
            return True
        return False

    def _crosses(self, score) -> bool:
        return score > self.threshold if self.maximize else score < self.threshold

    @abstractmethod
    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        pass

    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        return self.score_split(anode=anode, split_feature=split_feature, split_function=_equal,
                                split_value=split_value, split_symbol="==")

    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        return self.score_split(anode=anode, split_feature=split_feature, split_function=_at_most,
                                split_value=split_value, split_symbol="<=")

    def exceeds_threshold(self, anode: TreeNode) -> bool:
        if anode.score is None:
            return False
        return self._crosses(anode.score) and anode.number_of_samples >= self.min_samples

    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        return self.exceeds_threshold(anode)

    def has_valid_children(self, anode: TreeNode) -> bool:
        if anode.isleaf():
            return False
        stack = [self.nodes[i] for i in anode.child_indices]
        while stack:
            node = stack.pop()
            if self.exceeds_threshold(node):
                return True
            stack.extend(self.nodes[i] for i in node.child_indices)
        return False

    @staticmethod
    def guess_categorical_continuous(data, acolumns):
        return guess_cont_cat_col(data, acolumns)

    # -- sides of a split, shared by the trees' own scoring and the native kernels -------------

    def _split_sides(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                     table: str = "x") -> Tuple[np.ndarray, np.ndarray]:
        """Left and right side of a split over a node's rows; a missing split value is on neither."""
        getter = self.get_x_masked_feature if table == "x" else self.get_y_masked_feature
        values = getter(anode, split_feature)
        left = np.asarray(split_function(values, split_value), dtype=bool)
        right = ~left & ~missing_values(values)
        return left, right

    def _split_log_lines(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                         right_score) -> List[str]:
        return []

    def _combine_sides(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score,
                       right_score) -> Any:
        """The split's score from its two sides, after the per-candidate debug lines."""
        if self.logger.isEnabledFor(logging.DEBUG):
            for line in self._split_log_lines(split_feature, split_symbol, split_value, num_lhs, num_rhs,
                                              left_score, right_score):
                self.logger.debug(line)
        min_samples = self.min_samples
        if (num_lhs >= min_samples) == (num_rhs >= min_samples):
            # a side without a number never stands in for one that has a number
            if left_score is None or (_is_nan(left_score) and right_score is not None):
                return right_score
            if right_score is None or _is_nan(right_score):
                return left_score
            if self.maximize:
                return right_score if right_score > left_score else left_score
            return right_score if right_score < left_score else left_score
        return left_score if num_lhs >= min_samples else right_score

    def _scored_split(self, column, symbol: str, value, sides: SideScores, i: int) -> Any:
        num_lhs, num_rhs = int(sides.num_lhs[i]), int(sides.num_rhs[i])
        if num_lhs < 2 or num_rhs < 2:
            return None
        return self._combine_sides(column, symbol, value, num_lhs, num_rhs, sides.left[i], sides.right[i])
