import logging
import unicodedata
from abc import ABCMeta, abstractmethod
from collections import Counter, defaultdict
from typing import Dict, List, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.core.algorithms import _issue_native
from vemo_ostrel.core.datasets.utils import guess_cont_cat_col
from vemo_ostrel.core.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial  # noqa: F401 (Measure: the scores' record type)


def _numeric_text(text: str) -> bool:
    return bool(text) and all(unicodedata.numeric(ch, None) is not None for ch in text)


def _member(name, names) -> bool:
    return names is not None and any(name == n for n in list(names))


def _supplied(names) -> bool:
    return names is not None and any(bool(n) for n in list(names))


def _take(values: set, without=()):
    remaining = [v for v in values if not any(v is w or v == w for w in without)]
    if not remaining:
        raise KeyError("pop from an empty set")
    return remaining[0]


def _in_group(values: np.ndarray, group) -> np.ndarray:
    """Rows whose value is one of the group's values; a group may be one value or several."""
    if isinstance(group, (list, tuple, set, frozenset, np.ndarray, pd.Index, pd.Series)):
        wanted = list(group)
    else:
        wanted = [group]
    return pd.Series(values, dtype=object if values.dtype.kind == "O" else None).isin(wanted).to_numpy()


def _distinct(values: np.ndarray) -> list:
    """Distinct values in order of first appearance; all missing values form one."""
    return list(pd.unique(values))


def _debug_on() -> bool:
    return logging.getLogger().isEnabledFor(logging.DEBUG)


class BaseDecisionTree(metaclass=ABCMeta):
    """Abstract decision tree"""

    def __init__(self, x, y, mask=np.array([]), depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", **kwargs):
        self.x = x
        self.y = y
        mask = np.asarray(mask)
        # a node keeps its rows as positions; the boolean mask is made when asked for
        self._n_total = len(x)
        self._rows = np.arange(self._n_total) if len(mask) == 0 else np.flatnonzero(mask.astype(bool))
        self.children = []
        self.score = np.nan
        self.split_column = None
        self.split_items = []
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.number_of_samples = int(len(self._rows))
        self.number_of_features = x.shape[1]
        self.segment_name = segment_name
        self.initialize_score_measure()
        self.score = self.calculate_score()
        if build:
            self._log_expanding()
            self.build_decision_tree()

    @property
    def mask(self) -> np.ndarray:
        mask = np.zeros(self._n_total, dtype=bool)
        mask[self._rows] = True
        return mask

    @property
    def x_mask(self) -> pd.DataFrame:
        return self.x.iloc[self._rows]

    @property
    def y_mask(self) -> np.ndarray:
        return np.asarray(self.y)[self._rows]

    def _column(self, idx: int) -> np.ndarray:
        return self.x.iloc[:, idx].to_numpy()

    def _node_column(self, idx: int) -> np.ndarray:
        return self._column(idx)[self._rows]

    @abstractmethod
    def calculate_score(self) -> float:
        return 0.0

    @abstractmethod
    def find_best_split(self):
        pass

    @abstractmethod
    def initialize_score_measure(self):
        pass

    def is_valid_segment(self) -> bool:
        return self.isleaf()

    def isleaf(self) -> bool:
        return self.number_of_samples < self.min_samples

    def stop_split(self) -> bool:
        if self.min_samples > 0 and self.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and self.depth >= self.max_depth:
            return True
        return self.score == np.inf

    def _log_expanding(self):
        if self.segment_name:
            logging.debug(f"Expanding node for {self.segment_name} with {self.number_of_samples} samples and "
                          f"score = {self.score}")
        else:
            logging.debug(f"Expanding root with {self.number_of_samples} samples and score = {self.score}")

    def build_decision_tree(self):
        # depth first without one Python call level per tree level: each entry is a node still creating children
        stack = [self._children_to_create()]
        while stack:
            child = next(stack[-1], None)
            if child is None:
                stack.pop()
            elif child.__dict__.pop("_grow_flag"):
                child._log_expanding()
                stack.append(child._children_to_create())

    def _children_to_create(self):
        """Yields the node's children one by one, each scored but not yet grown."""
        self.children = []
        if self.isleaf():
            return
        split_score, self.split_column, self.split_items = self.find_best_split()
        name = self.x.columns[self.split_column] if self.split_column is not None else None
        logging.debug(f"Best split is for feature {name} for values {list(self.split_items)} with score {split_score}")
        if self.stop_split() or split_score == 0.0:
            return
        cls = type(self)
        if len(self.split_items) == 1:
            value = self.split_items[0]
            yield self._create_split_node(np.less_equal, value, "<=", cls, name)
            yield self._create_split_node(np.greater, value, ">", cls, name)
        else:
            for value in self.split_items:
                yield self._create_split_node(np.equal, value, "==", cls, name, True)

    def _value_text(self, column_name, value, quote_val: bool) -> str:
        text = str(value)
        encoders = self.config.get("encoders")
        if encoders and column_name in encoders:
            text = str(encoders[column_name].inverse_transform([int(value)])[0])
        if quote_val and not _numeric_text(text):
            text = f'"{text}"'
        return text

    def _create_split_node(self, splitfunc, asplit_value, split_symbol, current_cls, column_name, quote_val=False):
        text = self._value_text(column_name, asplit_value, quote_val)
        chosen = _compare(self._node_column(self.split_column), splitfunc, asplit_value)
        child_mask = np.zeros(self._n_total, dtype=bool)
        child_mask[self._rows[chosen]] = True
        clause = f"`{column_name}` {split_symbol} {text}"
        name = f"{self.segment_name} and {clause}" if self.segment_name else clause
        logging.debug(f"Creating split {name}")
        grow = int(chosen.sum()) >= self.min_samples
        child = current_cls(x=self.x, y=self.y, mask=child_mask, depth=self.depth + 1, min_samples=self.min_samples,
                            max_depth=self.max_depth, segment_name=name, build=False, **self._child_options())
        child._grow_flag = grow
        self.children.append(child)
        return child

    def _child_options(self) -> dict:
        return dict(self.config)

    def get_segments(self) -> Dict[str, List[int]]:
        return self._collect(lambda node: node.is_valid_segment())

    def get_all_segments(self) -> Dict[str, List[int]]:
        return self._collect(lambda node: not node.children)

    def _collect(self, taken) -> dict:
        found = {}
        stack = [self]
        while stack:
            node = stack.pop()
            if taken(node):
                found[node.segment_name or "all"] = node.mask
            else:
                stack.extend(reversed(node.children))
        return found


def _compare(values: np.ndarray, splitfunc, value) -> np.ndarray:
    """The comparison row by row; a missing value on either side compares false."""
    if values.dtype.kind == "O" or (isinstance(value, str) and values.dtype.kind in "fiub"):
        series = pd.Series(values, dtype=object)
        op = {np.equal: series.eq, np.less_equal: series.le, np.greater: series.gt}[splitfunc]
        if pd.isna(value) if np.ndim(value) == 0 else False:
            return np.zeros(len(values), dtype=bool)
        return op(value).fillna(False).to_numpy(dtype=bool)
    with np.errstate(invalid="ignore"):
        return np.asarray(splitfunc(values, value), dtype=bool)


_MEASURE_DEFAULTS = (("cont_cont_measure", pearsons), ("cat_cat_measure", cramersv),
                     ("cat_cont_measure", rankbiserial), ("binary_cont_measure", pointbiserial))


class VemoBaseDecisionTree(BaseDecisionTree):
    """Abstract decision tree for vemo segmentation"""

    # the built-in trees score split candidates in the compiled kernels; False keeps every hook call in Python
    native_splits = True

    def __init__(self, x, y, mask=np.array([]), depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", **kwargs):
        self.config = dict(kwargs)
        config = self.config
        self.continuous = config.get("continuous", [])
        self.categorical = config.get("categorical", [])
        for key, default in _MEASURE_DEFAULTS:
            setattr(self, key, config.get(key, default))
            config[key] = getattr(self, key)
        self._resolve_kinds(x)
        self.threshold = config["threshold"] = config.get("threshold", 0.5)
        self.score_feature = config["score_feature"] = config.get("score_feature")
        first = x.columns[0]
        self.protected = config["protected"] = config.get("protected", first)
        self.privileged, self.unprivileged = self._resolve_pair(
            "privileged", "unprivileged", lambda: set(x[self.protected]))
        self.positive_class, self.negative_class = self._resolve_pair(
            "positive_class", "negative_class", lambda: set(np.asarray(y).tolist()))
        super().__init__(x, y, mask, depth, min_samples, max_depth, build, segment_name, **config)

    def _resolve_kinds(self, x):
        cat_given, cont_given = _supplied(self.categorical), _supplied(self.continuous)
        if cat_given and cont_given:
            return
        columns = list(x.columns)
        if cont_given:
            self.categorical = [c for c in columns if not _member(c, self.continuous)]
        elif cat_given:
            self.continuous = [c for c in columns if not _member(c, self.categorical)]
        else:
            self.categorical, self.continuous = guess_cont_cat_col(x, columns)
        self.config["continuous"], self.config["categorical"] = self.continuous, self.categorical

    def _resolve_pair(self, first_key, second_key, distinct):
        # 0, False and "" are values a caller may choose; only an absent value (None) is inferred
        first, second = self.config.get(first_key), self.config.get(second_key)
        if first is None or second is None:
            values = distinct()
            if second is None and first is not None:
                second = _take(values, [first])
            elif first is None and second is not None:
                first = _take(values, [second])
            else:
                second = _take(values)
                first = _take(values, [second])
            self.config[first_key], self.config[second_key] = first, second
        return first, second

    def initialize_score_measure(self):
        if _member(self.score_feature, self.x.columns):
            self.score_feature_idx = list(self.x.columns).index(self.score_feature)
            self.score_measure = self.get_measure(self.score_feature_idx)
            logging.debug(f"Scoring for feature {self.score_feature} with index {self.score_feature_idx} "
                          f"using measure {self.score_measure.__name__}")
        else:
            self.score_measure = None

    def isleaf(self) -> bool:
        return super().isleaf() or self.score > self.threshold

    def is_valid_segment(self) -> bool:
        return self.score > self.threshold and self.number_of_samples >= self.min_samples

    def find_best_split(self) -> Tuple[float, int, list]:
        split_column, split_items, split_score = None, [], -np.inf
        skipped = (self.protected, self.score_feature)
        for col in range(self.number_of_features):
            name = self.x.columns[col]
            if name in skipped:
                continue
            if _member(name, self.categorical):
                logging.debug(f"Testing split on categorical colummn {name}")
                cat_items = _distinct(self._node_column(col))
                if len(cat_items) > 1:
                    score = self._categorical_score(col, cat_items)
                    logging.debug(f"Split Score = {score}")
                    if score > split_score:
                        split_column, split_score, split_items = col, score, cat_items
                else:
                    logging.debug("No split")
            elif _member(name, self.continuous):
                logging.debug(f"Testing split on continuous colummn {name}")
                values = self._node_column(col)
                present = values[~pd.isna(values)] if values.dtype.kind in "fO" else values
                # missing values take no part in the cut values; they join no side anyway
                if len(_distinct(present)) < 2:
                    logging.debug("No split")
                    continue
                row_values = _cut_values(present.astype(float), self.min_samples, self.number_of_samples)
                logging.debug(f"{name} split values =  {row_values}")
                native = self._continuous_scores(col, row_values)
                debug = native is None or _debug_on()
                for k, row_value in enumerate(row_values):
                    if native is None:
                        score = self.score_split_continuous(row_value, col)
                    else:
                        score = float(native[0][k])
                        for line in native[1][k] if native[1] is not None else ():
                            logging.debug(line)
                    if debug:
                        logging.debug(f"Split Score = {score}")
                    if score > split_score:
                        split_column, split_score, split_items = col, score, [row_value]
        return split_score, split_column, split_items

    def _native_ready(self, *hooks) -> bool:
        own = next((c for c in type(self).__mro__ if c in _NATIVE_TREES), None)
        if not self.native_splits or own is None:
            return False
        return all(getattr(type(self), h) is getattr(own, h) for h in hooks)

    def _categorical_score(self, col: int, items: list) -> float:
        if self._native_ready("score_split_categorical"):
            score = _issue_native.categorical_split_score(self, col)
            if score is not None:
                return score
        return self.score_split_categorical(col)

    def _continuous_scores(self, col: int, row_values: list):
        if self._native_ready("score_split_continuous"):
            return _issue_native.continuous_split_scores(self, col, np.asarray(row_values, dtype=float))
        return None

    @abstractmethod
    def score_split_categorical(self, split_col_idx) -> float:
        return 0.0

    @abstractmethod
    def score_split_continuous(self, split_value, split_col_idx) -> float:
        return 0.0

    @abstractmethod
    def score_segment(self, acol, segment) -> float:
        return 0.0

    def get_issue_segments_by_feature(self) -> Dict[str, list]:
        found = defaultdict(list)
        for name, segment in self.get_segments().items():
            for acol in range(self.number_of_features):
                if self.score_segment(acol, segment) > self.threshold:
                    found[self.x.columns[acol]].append(name)
        return found

    def get_measure(self, col1):
        return None

    # helpers shared by the measure trees
    def _oriented(self, name, column_values, other_values, measure=None) -> float:
        measure = self.score_measure if measure is None else measure
        if _member(name, self.categorical):
            return measure(list(column_values), list(other_values)).value
        return measure(list(other_values), list(column_values)).value

    def _y_all(self) -> np.ndarray:
        return np.asarray(self.y)


def _cut_values(present: np.ndarray, min_samples: int, n: int) -> list:
    step = max(min_samples / n, 0.01)
    logging.debug(f"Quantile Step = {step}")
    probabilities = [k * step for k in range(1, int(np.floor(1 / step)))]
    if not probabilities:
        return [float(np.median(present))]
    return sorted(set(np.quantile(present, probabilities).tolist()))


class ProxyIssueDecisionTree(VemoBaseDecisionTree):
    """Proxy issue decision tree class."""

    def _feature_idx(self) -> int:
        columns = list(self.x.columns)
        return columns.index(self.score_feature) if self.score_feature in columns else -1

    def calculate_score(self) -> float:
        idx = self._feature_idx()
        return abs(self._oriented(self.x.columns[idx], self._node_column(idx), self.y_mask))

    def score_segment(self, acol, segment) -> float:
        segment = np.asarray(segment, dtype=bool)
        return abs(self._oriented(self.x.columns[acol], self._column(acol)[segment], self._y_all()[segment]))

    def _side_score(self, idx, side) -> float:
        return abs(self._oriented(self.x.columns[idx], self._node_column(idx)[side], self.y_mask[side]))

    def score_split_categorical(self, split_col_idx) -> float:
        split_score = 0.0
        values = self._node_column(split_col_idx)
        idx = self._feature_idx()
        for item in _distinct(values):
            side = _compare(values, np.equal, item)
            if side.sum() > self.min_samples:
                score = self._side_score(idx, side)
                if not np.isnan(score):
                    split_score = max(score, split_score)
        return split_score

    def score_split_continuous(self, split_value, split_col_idx) -> float:
        idx = self._feature_idx()
        values = self._node_column(split_col_idx)
        left, right = _compare(values, np.less_equal, split_value), _compare(values, np.greater, split_value)
        n_left, n_right = int(left.sum()), int(right.sum())
        logging.debug(f"LHS Split count = {n_left}, RHS Split count = {n_right}")
        if n_right < 2 or n_left < 2:
            return 0.0
        split_score = 0.0
        for side, count in ((left, n_left), (right, n_right)):
            if count > self.min_samples:
                score = self._side_score(idx, side)
                if not np.isnan(score):
                    split_score = max(score, split_score)
        return split_score

    def get_measure(self, col1):
        name = self.x.columns[col1]
        if _member(name, self.continuous):
            return self.binary_cont_measure if len(Counter(self._y_all().tolist())) == 2 else self.cat_cont_measure
        if _member(name, self.categorical):
            return self.cat_cat_measure
        return self.cont_cont_measure


class CorrelationIssueDecisionTree(VemoBaseDecisionTree):
    """Correlation Difference Decision Tree"""

    def __init__(self, x, y, mask=np.array([]), depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", target_continuous=False, **kwargs):
        self.target_continuous = target_continuous
        super().__init__(x, y, mask, depth, min_samples, max_depth, build, segment_name, **kwargs)

    def _child_options(self) -> dict:
        return dict(self.config, target_continuous=self.target_continuous)

    def get_measure(self, col1):
        name = self.x.columns[col1]
        if _member(name, self.continuous) and self.target_continuous:
            return self.cont_cont_measure
        if _member(name, self.categorical) and not self.target_continuous:
            return self.cat_cat_measure
        if not self.target_continuous and len(Counter(self._y_all().tolist())) == 2:
            return self.binary_cont_measure
        return self.cat_cont_measure

    def _diff(self, feature_values, target_values, amask1, amask2) -> float:
        name = self.score_feature
        first = self._oriented(name, feature_values[amask1], target_values[amask1])
        second = self._oriented(name, feature_values[amask2], target_values[amask2])
        return abs(first - second)

    def corr_diff_abs(self, amask1, amask2) -> float:
        return self._diff(self._node_column(self.score_feature_idx), self.y_mask,
                          np.asarray(amask1, dtype=bool), np.asarray(amask2, dtype=bool))

    def _groups(self, protected_values):
        return _in_group(protected_values, self.privileged), _in_group(protected_values, self.unprivileged)

    def calculate_score(self) -> float:
        priv, unpriv = self._groups(self._node_column(self._protected_idx()))
        return self.corr_diff_abs(priv, unpriv)

    def _protected_idx(self) -> int:
        return list(self.x.columns).index(self.protected)

    def score_segment(self, acol, segment) -> float:
        segment = np.asarray(segment, dtype=bool)
        priv, unpriv = self._groups(self._column(self._protected_idx()))
        return self._diff(self._column(acol), self._y_all(), segment & priv, segment & unpriv)

    def _side_score(self, side, priv, unpriv) -> float:
        score = self.corr_diff_abs(side & priv, side & unpriv)
        return score if not np.isnan(score) and side.sum() >= self.min_samples else None

    def score_split_categorical(self, split_col_idx) -> float:
        split_score = 0.0
        values = self._node_column(split_col_idx)
        priv, unpriv = self._groups(self._node_column(self._protected_idx()))
        for item in _distinct(values):
            score = self._side_score(_compare(values, np.equal, item), priv, unpriv)
            if score is not None:
                split_score = max(score, split_score)
        return split_score

    def score_split_continuous(self, row_value, split_col_idx) -> float:
        values = self._node_column(split_col_idx)
        left, right = _compare(values, np.less_equal, row_value), _compare(values, np.greater, row_value)
        if right.sum() < 2 or left.sum() < 2:
            return 0.0
        priv, unpriv = self._groups(self._node_column(self._protected_idx()))
        split_score = 0.0
        for side in (left, right):
            score = self._side_score(side, priv, unpriv)
            if score is not None:
                split_score = max(score, split_score)
        return split_score


class SkewIssueDecisionTree(VemoBaseDecisionTree):
    """Skew issue decision tree class."""

    def _skew(self, segment, protected_values, targets) -> float:
        mask_priv = segment & _in_group(protected_values, self.privileged)
        mask_unpriv = segment & _in_group(protected_values, self.unprivileged)
        mask_positive = np.asarray(targets == self.positive_class, dtype=bool)
        volume_unpriv_pos = int((mask_unpriv & mask_positive).sum())
        volume_unpriv = int(mask_unpriv.sum())
        volume_priv_pos = int((mask_priv & mask_positive).sum())
        volume_priv = int(mask_priv.sum())
        unpriv_pos_frac = volume_unpriv_pos / volume_unpriv if volume_unpriv > 0 else 0.0
        priv_pos_frac = volume_priv_pos / volume_priv if volume_priv > 0 else 0.0
        return abs(unpriv_pos_frac - priv_pos_frac)

    def _score_masked_segment(self, masked_segment) -> float:
        protected_values = self.x_mask[self.protected].to_numpy()
        return self._skew(np.asarray(masked_segment, dtype=bool), protected_values, self.y_mask)

    def score_segment(self, _, segment) -> float:
        return self._skew(np.asarray(segment, dtype=bool), self.x[self.protected].to_numpy(), self._y_all())

    def calculate_score(self) -> float:
        return self.score_segment(0, self.mask)

    def _side_line(self, split_col_idx, value, score):
        logging.debug(f"Scoring for split at feature {self.x.columns[split_col_idx]} at value {value} is {score}")

    def score_split_categorical(self, split_col_idx) -> float:
        split_score = 0.0
        values = self._node_column(split_col_idx)
        for item in _distinct(values):
            score = self._score_masked_segment(_compare(values, np.equal, item))
            self._side_line(split_col_idx, item, score)
            split_score = max(score, split_score)
        return split_score

    def score_split_continuous(self, split_value, split_col_idx) -> float:
        values = self._node_column(split_col_idx)
        split_score = 0.0
        for func in (np.less_equal, np.greater):
            score = self._score_masked_segment(_compare(values, func, split_value))
            self._side_line(split_col_idx, split_value, score)
            split_score = max(score, split_score)
        return split_score


_NATIVE_TREES = (ProxyIssueDecisionTree, CorrelationIssueDecisionTree, SkewIssueDecisionTree)
