"""Exploratory segment tree: segments whose target values are distributed differently from the whole data."""
import logging
import shlex
from abc import ABCMeta, abstractmethod
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from vemo_ostrel import _native
from vemo_ostrel.core.algorithms.abstract_decision_tree import VemoBaseDecisionTree as _FrameTree
from vemo_ostrel.core.algorithms.decisiontree import BaseDecisionTree as _IssueTree
from vemo_ostrel.core.algorithms.decisiontree import _compare, _debug_on, _distinct, _member, _supplied
from vemo_ostrel.core.datasets.utils import guess_cont_cat_col

# one clause of a node's path: (column label, operator, value as shown to users)
Clause = Tuple[Any, str, Any]

_AT_MOST_CUT, _EQUAL_CODE = 0, 1
_NO_CODES = np.zeros(0, dtype=np.int64)
_EXACT_INT = 2 ** 53


def _value_text(value) -> str:
    """A split value as segment names write it: floats as the shortest text that reads back."""
    if isinstance(value, (bool, np.bool_)):
        return str(value)
    if isinstance(value, (float, np.floating)):
        return repr(float(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    return str(value)


def _list_text(values) -> str:
    return ("[" + ", ".join(f"'{_value_text(v)}'" for v in values) + "]").replace("'", '"')


def _same(a, b) -> bool:
    try:
        return a is b or bool(a == b)
    except (TypeError, ValueError):
        return False


def _distinct_values(values) -> list:
    values = list(values)
    try:
        return list(dict.fromkeys(values))
    except TypeError:  # unhashable values: compared one by one
        found: list = []
        for value in values:
            if not any(_same(value, seen) for seen in found):
                found.append(value)
        return found


def _without(values, excluded: list) -> list:
    try:
        dropped = set(excluded)
        return [v for v in values if v not in dropped]
    except TypeError:
        return [v for v in values if not any(_same(v, w) for w in excluded)]


def _at_most_one_value(values: np.ndarray) -> bool:
    """Whether the values hold at most one distinct value, a missing value counting as one."""
    if values.dtype.kind in "iub":
        return len(values) == 0 or bool(values.min() == values.max())
    if values.dtype.kind == "f":
        present = values[~np.isnan(values)]
        if len(present) < len(values):
            return len(present) == 0
        return len(present) == 0 or bool(present.min() == present.max())
    return len(_distinct(values)) <= 1


def _take(y, rows: np.ndarray):
    return y.iloc[rows] if isinstance(y, (pd.Series, pd.DataFrame)) else np.asarray(y)[rows]


def _equal(values, value):
    return _compare(values, np.equal, value)


def _not_equal(values, value):
    return ~_compare(values, np.equal, value)


def _at_most(values, value):
    return _compare(values, np.less_equal, value)


def _above(values, value):
    return _compare(values, np.greater, value)


def target_ranks(y: np.ndarray) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """(rank of every target value, share of the target ranked at most r) for the split kernel; an empty
    share array when the test answers NaN for every sample; None when the kernel cannot serve the target."""
    if y.ndim != 1 or y.dtype.kind not in "iuf" or len(y) == 0:
        return None
    if y.dtype.kind == "f":
        with np.errstate(all="ignore"):
            # the test treats a sample whose sum is NaN (a NaN, or both infinities) as holding a NaN
            if np.isnan(np.sum(y)):
                return np.zeros(len(y), dtype=np.int64), np.zeros(0)
            finite = np.abs(y[np.isfinite(y)])
            if finite.max(initial=0) * len(y) >= np.finfo(y.dtype).max / 4:
                return None  # a side's sum could overflow into NaN: the test itself decides
    _, inverse, counts = np.unique(y, return_inverse=True, return_counts=True)
    # divided as the test divides its search counts
    return inverse.astype(np.int64, copy=False), np.cumsum(counts) / len(y)


class _TreeState:
    """What every node of one tree shares: its columns as arrays and the ranks of the target."""

    def __init__(self, x: pd.DataFrame, y):
        self.x = x
        self._columns: Dict[int, np.ndarray] = {}
        self.y = np.asarray(y)
        ranked = target_ranks(self.y) if len(self.y) == len(x) else None
        self.ranks, self.ref_cdf = ranked if ranked is not None else (None, None)

    def column(self, col: int) -> np.ndarray:
        values = self._columns.get(col)
        if values is None:
            values = self._columns[col] = self.x.iloc[:, col].to_numpy()
        return values


class BaseEDADecisionTree(metaclass=ABCMeta):
    """Abstract exploratory tree: every node is a tree, grown by the root's constructor."""

    def __init__(self, x, y, mask=np.array([]), depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", **kwargs):
        self.x = x
        self.y = y
        mask = np.asarray(mask)
        self._n_total = len(x)
        if len(mask) == 0:
            self._rows = np.arange(self._n_total)
        elif len(mask) != self._n_total:
            raise IndexError(f"mask holds {len(mask)} entries for {self._n_total} rows")
        else:
            # a node keeps its rows as positions; full masks are made only when asked for
            self._rows = np.flatnonzero(mask.astype(bool))
        self._path: Optional[Tuple[Clause, ...]] = () if not segment_name else None
        self._ranked: Optional[np.ndarray] = None
        self._rank_data: Optional[Tuple[np.ndarray, np.ndarray]] = None
        self.children = []
        self.score = np.nan
        self.split_column = None
        self.split_item = None
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.number_of_samples = int(len(self._rows))
        self.number_of_features = x.shape[1]
        self.segment_name = segment_name
        scored = self.calculate_score()
        self.score, self.significance = scored[0], scored[1]
        if build:
            self._log_expanding()
            self.build_decision_tree()

    # the issue trees grow by the same recursive design: their node masks, stop rule, expansion message and
    # growth driver (which expands each child, marked by _grow_flag, through _children_to_create) serve here
    mask = _IssueTree.mask
    x_mask = _IssueTree.x_mask
    stop_split = _IssueTree.stop_split
    _log_expanding = _IssueTree._log_expanding
    build_decision_tree = _IssueTree.build_decision_tree

    @property
    def y_mask(self):
        return _take(self.y, self._rows)

    def _state(self) -> _TreeState:
        state = self.__dict__.get("_shared")
        if state is None:
            state = self._shared = _TreeState(self.x, self.y)
        return state

    def _node_column(self, col: int) -> np.ndarray:
        return self._state().column(col)[self._rows]

    @abstractmethod
    def is_categorical(self, acolumn) -> bool:
        return False

    @abstractmethod
    def is_continuous(self, acolumn) -> bool:
        return False

    @abstractmethod
    def calculate_score(self) -> Tuple[float, float]:
        return np.nan, np.nan

    @abstractmethod
    def find_best_split(self) -> Tuple[float, Optional[int], Any]:
        return -np.inf, None, None

    def is_valid_segment(self) -> bool:
        return False

    def isleaf(self) -> bool:
        return not self.children

    def _children_to_create(self):
        """Yields the node's children one by one, each scored but not yet grown."""
        self.children = []
        if self.number_of_samples < self.min_samples:
            return
        try:
            split_score, self.split_column, self.split_item = self.find_best_split()
            if self.stop_split() or split_score == -np.inf:
                return
            name = self.x.columns[self.split_column]
            logging.debug(f"Best split is for feature {name} for value {self.split_item} with score {split_score}")
            cls = type(self)
            if self.is_categorical(name):
                yield self._create_split_node(_equal, self.split_item, "==", cls, name)
                yield self._create_split_node(_not_equal, self.split_item, "!=", cls, name)
            elif self.is_continuous(name):
                yield self._create_split_node(_at_most, self.split_item, "<=", cls, name)
                yield self._create_split_node(_above, self.split_item, ">", cls, name)
        finally:
            # the split search's row orders serve the node's children only
            self._ranked = self._rank_data = None

    def _create_split_node(self, splitfunc, asplit_value, split_symbol, current_cls, column_name):
        shown = asplit_value
        encoders = self.config.get("encoders")
        if encoders and column_name in encoders:
            shown = encoders[column_name].inverse_transform([asplit_value])[0]
        text = _value_text(shown)
        if self.is_categorical(column_name):
            text = f'"{text}"'
        chosen = splitfunc(self._node_column(self.split_column), asplit_value)
        child_mask = np.zeros(self._n_total, dtype=bool)
        child_mask[self._rows[chosen]] = True
        clause = f"{column_name} {split_symbol} {text}"
        name = f"{self.segment_name} and {clause}" if self.segment_name else clause
        logging.debug(f"Creating split {name}")
        child = current_cls(x=self.x, y=self.y, mask=child_mask, depth=self.depth + 1, min_samples=self.min_samples,
                            max_depth=self.max_depth, segment_name=name, build=False, **self.config)
        child._grow_flag = child.number_of_samples >= self.min_samples
        child._path = None if self._path is None else self._path + ((column_name, split_symbol, shown),)
        child._shared = self._state()
        if self._ranked is not None:
            child._ranked = self._ranked[child_mask[self._ranked]]
        self.children.append(child)
        return child

    def _segment_key(self, simplify: bool) -> str:
        if not self.segment_name:
            return "all"
        if not simplify:
            return self.segment_name
        if self._path is not None:
            return self._simplify_path(self._path)
        return self.simplify_segment_name(self.segment_name)

    def get_segments(self, simplify: bool = True) -> Dict[str, tuple]:
        found: Dict[str, tuple] = {}
        stack = [(self, simplify)]
        while stack:
            node, simplified = stack.pop()
            if node.is_valid_segment():
                # a name met again keeps its first place and takes the later node's triple
                found[node._segment_key(simplified)] = (node.mask, node.score, node.significance)
            stack.extend((child, True) for child in reversed(node.children))
        return found

    # segment names

    def simplify_segment_name(self, asegment_name: str) -> str:
        """One clause per feature of a raw segment name (equality, exclusion or inclusion list, bounds)."""
        path = []
        for part in asegment_name.split(" and "):
            tokens = shlex.split(part.strip())
            feature = self._feature_label(tokens[0])
            known = self.is_categorical(feature) or self.is_continuous(feature)
            if known and len(tokens) < 3:
                raise ValueError(f"clause without operator or value: {part!r}")
            path.append((feature, tokens[1] if known else None, tokens[2] if known else None))
        return self._simplify_path(path)

    def _feature_label(self, token: str):
        if self.is_categorical(token) or self.is_continuous(token):
            return token
        for label in self.x.columns:
            if str(label) == token:
                return label
        return token

    def _simplify_path(self, path: Sequence[Clause]) -> str:
        by_feature: Dict[Any, list] = {}
        for feature, op, value in path:
            by_feature.setdefault(feature, []).append((op, value))
        cat_sets = self.config.get("cat_sets") or {}
        clauses = []
        for feature, ops in by_feature.items():
            if self.is_categorical(feature):
                clauses.append(self._categorical_clause(feature, ops, cat_sets))
            if self.is_continuous(feature):
                clauses.append(self._continuous_clause(feature, ops))
        return " and ".join(c for c in clauses if c is not None)

    @staticmethod
    def _categorical_clause(feature, ops, cat_sets) -> Optional[str]:
        equal = [value for op, value in ops if op == "=="]
        if equal:
            return f'{feature} == "{_value_text(equal[0])}"'
        excluded = _distinct_values(value for op, value in ops if op == "!=")
        if not excluded:
            return None
        if len(excluded) > 1:
            clause = f"not {feature} in {_list_text(excluded)}"
        else:
            clause = f'{feature} != "{_value_text(excluded[0])}"'
        known = cat_sets.get(feature) if hasattr(cat_sets, "get") else None
        if known is not None:
            remaining = sorted(_without(known, excluded), key=_value_text)
            if len(remaining) == 1:
                clause = f'{feature} == "{_value_text(remaining[0])}"'
            elif len(remaining) < len(excluded):
                clause = f"{feature} in {_list_text(remaining)}"
        return clause

    @staticmethod
    def _continuous_clause(feature, ops) -> Optional[str]:
        # the frame trees write their bounds the same way
        return _FrameTree._continuous_condition(None, str(feature),
                                                lambda _, wanted: [v for op, v in ops if op == wanted])


class _Scored:
    """Scores of a column's candidates from the kernel, with what the per-candidate lines need."""

    def __init__(self, counts: np.ndarray, distances: np.ndarray):
        self.left, self.right = counts[:, 0], counts[:, 1]
        self.left_distance, self.right_distance = distances[:, 0], distances[:, 1]
        # the split-score rule row by row: start at 0.0, take a side's distance unless the score is larger
        with np.errstate(invalid="ignore"):
            score = np.where(0.0 > self.left_distance, 0.0, self.left_distance)
            score = np.where(score > self.right_distance, score, self.right_distance)
        self.scored = (self.left >= 2) & (self.right >= 2)
        self.scores = np.where(self.scored, score, 0.0)
        self.nonempty = (self.left > 0) & (self.right > 0)

    def best(self, above) -> Optional[int]:
        """The first candidate with both sides holding rows whose score is the highest and above `above`."""
        with np.errstate(invalid="ignore"):
            winning = self.nonempty & (self.scores > above)
        if not winning.any():
            return None
        top = self.scores[winning].max()
        return int(np.flatnonzero(winning & (self.scores == top))[0])


class VemoBaseEDADecisionTree(BaseEDADecisionTree):
    """Exploratory tree with its configuration, column classes and split search."""

    def __init__(self, x, y, mask=np.array([]), depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", **kwargs):
        self.config = dict(kwargs)
        config = self.config
        self.continuous = config.get("continuous", [])
        self.categorical = config.get("categorical", [])
        metric = config.get("distance_metric")
        self.distance_metric = config["distance_metric"] = ks_2samp if metric is None else metric
        self._resolve_kinds(x)
        if "cat_sets" not in config:
            config["cat_sets"] = self._value_sets(x)
        threshold = config.get("threshold")
        self.threshold = config["threshold"] = 0.05 if threshold is None else threshold
        super().__init__(x=x, y=y, mask=mask, depth=depth, min_samples=min_samples, max_depth=max_depth,
                         build=build, segment_name=segment_name, **config)

    def _resolve_kinds(self, x: pd.DataFrame):
        cat_given, cont_given = _supplied(self.categorical), _supplied(self.continuous)
        if cat_given and cont_given:
            return
        columns = list(x.columns)
        if cont_given:
            self.categorical = [c for c in columns if not _member(c, self.continuous)]
        elif cat_given:
            self.continuous = [c for c in columns if not _member(c, self.categorical)]
        else:
            categorical, continuous = guess_cont_cat_col(x, columns)
            # the guess names columns by their text: take the frame's own labels back
            categorical, continuous = set(categorical.tolist()), set(continuous.tolist())
            self.categorical = [c for c in columns if str(c) in categorical]
            self.continuous = [c for c in columns if str(c) in continuous and str(c) not in categorical]
        self.config["continuous"], self.config["categorical"] = self.continuous, self.categorical

    def _value_sets(self, x: pd.DataFrame) -> dict:
        encoders = self.config.get("encoders")
        sets = {}
        for acat in self.categorical:
            values = x[acat]
            if encoders and acat in encoders:
                values = encoders[acat].inverse_transform(values)
            sets[acat] = set(pd.unique(np.asarray(values)).tolist())
        return sets

    def is_categorical(self, acolumn) -> bool:
        return _member(acolumn, self.categorical)

    def is_continuous(self, acolumn) -> bool:
        return _member(acolumn, self.continuous)

    def is_valid_segment(self) -> bool:
        return bool(self.significance < self.threshold) and self.number_of_samples >= self.min_samples

    def find_best_split(self) -> Tuple[float, Optional[int], Any]:
        split_col, split_item, split_score = None, None, -np.inf
        debug = _debug_on()
        for col in range(self.number_of_features):
            name = self.x.columns[col]
            if self.is_categorical(name):
                categorical = True
                if debug:
                    logging.debug(f"Testing split on categorical colummn {name}")
                candidates = _distinct(self._node_column(col))
                if debug:
                    logging.debug(f"{name} split values =  {candidates}")
                if len(candidates) <= 1:
                    if debug:
                        logging.debug("No split")
                    continue
            elif self.is_continuous(name):
                categorical = False
                if debug:
                    logging.debug(f"Testing split on continuous colummn {name}")
                candidates = self._cut_points(col, debug)
                if candidates is None:
                    continue
                if debug:
                    logging.debug(f"{name} split values =  {candidates}")
            else:
                continue
            scored = self._native_candidates(col, candidates, categorical)
            if scored is not None and not debug:
                # no per-candidate lines: the first candidate of the highest score above the best so far wins
                k = scored.best(split_score)
                if k is not None:
                    split_col, split_item, split_score = col, candidates[k], scored.scores[k]
                continue
            for k, candidate in enumerate(candidates):
                if scored is None:
                    score_ = (self.score_split_categorical if categorical else self.score_split_continuous)(
                        candidate, col)
                    # a child without rows is never made: scoring it would run the test on an empty sample
                    nonempty = self._sides_nonempty(col, candidate, categorical)
                else:
                    score_, nonempty = scored.scores[k], bool(scored.nonempty[k])
                    if debug:
                        self._log_sides(name, candidate, scored, k, categorical)
                if debug:
                    logging.debug(f"Split Score = {score_}" if categorical
                                  else f"Split Score at {candidate} = {score_}")
                if nonempty and score_ > split_score:
                    split_col, split_item, split_score = col, candidate, score_
        return split_score, split_col, split_item

    def _cut_points(self, col: int, debug: bool) -> Optional[list]:
        values = self._node_column(col)
        if _at_most_one_value(values):
            if debug:
                logging.debug("No split")
            return None
        quantile_step = max(self.min_samples / self.number_of_samples, 0.01)
        if debug:
            logging.debug(f"Quantile Step = {quantile_step}")
        levels = [i * quantile_step for i in range(1, int(1 / quantile_step))]
        row_values = np.unique(np.quantile(values, levels)) if levels else np.array([np.median(values)])
        if len(row_values) == 1:
            distinct = np.unique(values)
            if len(distinct) > 1:
                row_values = distinct
        return row_values.tolist()

    def _sides_nonempty(self, col: int, value, categorical: bool) -> bool:
        values = self._node_column(col)
        if categorical:
            left = _equal(values, value)
            return bool(left.any()) and not bool(left.all())
        return bool(_at_most(values, value).any()) and bool(_above(values, value).any())

    def _native_candidates(self, col: int, candidates: list, categorical: bool) -> Optional[_Scored]:
        """Scores of every candidate of a column from the kernel, or None for the hook-by-hook path."""
        return None

    @staticmethod
    def _log_sides(name, value, scored: _Scored, k: int, categorical: bool):
        if not categorical:
            logging.debug(f" <= {value} = {scored.left[k]} , > {value} = {scored.right[k]}")
        if scored.scored[k]:
            for distance in (scored.left_distance[k], scored.right_distance[k]):
                logging.debug(f"Scoring for split at feature {name} at value {value} is {distance}")

    @abstractmethod
    def score_split_categorical(self, split_value, split_col_idx) -> float:
        return 0.0

    @abstractmethod
    def score_split_continuous(self, split_value, split_col_idx) -> float:
        return 0.0

    @abstractmethod
    def score_segment(self, segment) -> Tuple[float, float]:
        return np.nan, np.nan


class VemoEDADecisionTree(VemoBaseEDADecisionTree):
    """Exploratory tree scored by a two-sample test of a segment's target against the whole target."""

    # candidates of the default test are scored by the compiled kernel; False keeps every hook call in Python
    native_splits = True

    def get_demographic_summary(self, merge_subsegments: bool = True) -> pd.DataFrame:
        segs = self.get_segments()
        ordered = sorted(segs.items(), key=lambda item: item[1][1], reverse=True)
        masks = np.empty(len(ordered), dtype=object)
        for i, (_, (mask, _, _)) in enumerate(ordered):
            masks[i] = mask
        summary = pd.DataFrame()
        summary["segment"] = [name for name, _ in ordered]
        summary["sample_size"] = [int(np.count_nonzero(mask)) for mask in masks]
        summary["distance"] = [score for _, (_, score, _) in ordered]
        summary["pvalue"] = [significance for _, (_, _, significance) in ordered]
        summary["segment_mask"] = masks
        segment_mask_dict = {name: mask for name, (mask, _, _) in ordered}
        if merge_subsegments:
            return self._consolidate_segments(self.y, segment_mask_dict, summary)
        return summary

    def _consolidate_segments(self, y, segments: dict, analysis_summary: pd.DataFrame) -> pd.DataFrame:
        """Drops a listed segment lying inside another whose target it does not differ from significantly."""
        consolidated = analysis_summary.sort_values("sample_size", ascending=False, kind="stable")
        cindex = list(consolidated.index)
        names = consolidated["segment"].tolist()
        masks = [segments[name] for name in names]
        inside = subset_matrix(masks)
        merge_candidates = set()
        for aidx, super_name in enumerate(names):
            logging.debug(f"Checking for subsets of |{super_name}|")
            super_rows = None
            for comp_idx in np.flatnonzero(inside[aidx]):
                if comp_idx == aidx:
                    continue
                if super_rows is None:
                    super_rows = np.flatnonzero(masks[aidx])
                result = self.distance_metric(_take(y, super_rows), _take(y, np.flatnonzero(masks[comp_idx])))
                distance, significance = result[0], result[1]
                logging.debug(f"|{names[comp_idx]}| is {distance} away from |{super_name}| with significance "
                              f"{significance}.")
                if significance > self.threshold:
                    merge_candidates.add(cindex[comp_idx])
        return analysis_summary.drop(index=sorted(merge_candidates)).reset_index(drop=True)

    def _score_rows(self, rows: np.ndarray) -> Tuple[float, float]:
        if len(rows) == 0:
            # the test refuses an empty sample; such a segment has no score
            return np.nan, np.nan
        result = self.distance_metric(self.y, _take(self.y, rows))
        return result[0], result[1]

    def _score_masked_segment(self, masked_segment) -> Tuple[float, float]:
        return self._score_rows(self._rows[np.asarray(masked_segment, dtype=bool)])

    def _split_score(self, split_value, split_col_idx, ids_lhs, ids_rhs) -> float:
        if ids_lhs.sum() < 2 or ids_rhs.sum() < 2:
            return 0.0
        name = self.x.columns[split_col_idx]
        split_score = 0.0
        for side in (ids_lhs, ids_rhs):
            distance = self._score_masked_segment(side)[0]
            logging.debug(f"Scoring for split at feature {name} at value {split_value} is {distance}")
            if not split_score > distance:
                split_score = distance
        return split_score

    def score_split_categorical(self, split_value, split_col_idx) -> float:
        values = self._node_column(split_col_idx)
        return self._split_score(split_value, split_col_idx, _equal(values, split_value),
                                 _not_equal(values, split_value))

    def score_split_continuous(self, split_value, split_col_idx) -> float:
        values = self._node_column(split_col_idx)
        ids_lhs, ids_rhs = _at_most(values, split_value), _above(values, split_value)
        logging.debug(f" <= {split_value} = {ids_lhs.sum()} , > {split_value} = {ids_rhs.sum()}")
        return self._split_score(split_value, split_col_idx, ids_lhs, ids_rhs)

    def score_segment(self, segment) -> Tuple[float, float]:
        return self._score_rows(np.flatnonzero(np.asarray(segment, dtype=bool)))

    def calculate_score(self) -> Tuple[float, float]:
        return self._score_rows(self._rows)

    # the compiled path

    def _native_ready(self) -> bool:
        return self.native_splits and self.distance_metric is ks_2samp and self._hooks_untouched()

    def _rank_order(self, ranks: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The node's rows by ascending rank of their target: rows, their ranks, their places in the node."""
        if self._ranked is None:
            # a child takes its order from its parent's; only a root sorts
            self._ranked = self._rows[np.argsort(ranks[self._rows], kind="stable")]
        if self._rank_data is None:
            self._rank_data = (ranks[self._ranked], np.searchsorted(self._rows, self._ranked))
        return (self._ranked,) + self._rank_data

    def _hooks_untouched(self) -> bool:
        cls = type(self)
        hooks = ("score_split_categorical", "score_split_continuous", "_score_masked_segment", "_score_rows")
        return all(getattr(cls, h) is getattr(VemoEDADecisionTree, h) for h in hooks)

    def _class_count_candidates(self, col: int, candidates: list, categorical: bool) -> Optional[_Scored]:
        """Both sides of every candidate scored from class counts, for a metric of the target's class
        frequencies (it offers `split_distances(whole_counts, side_counts)`)."""
        distances_of = getattr(self.distance_metric, "split_distances", None)
        if distances_of is None or not self.native_splits or not self._hooks_untouched():
            return None
        state = self._state()
        if state.y.ndim != 1 or len(state.y) != self._n_total:
            return None
        if state.__dict__.get("classes") is None:
            state.classes = pd.factorize(state.y, use_na_sentinel=False)
        y_codes, classes = state.classes
        k = len(classes)
        node_y = y_codes[self._rows]
        values = state.column(col)[self._rows]
        if categorical:
            coded = _candidate_codes(values, candidates)
            if coded is None or coded[2] == 0:
                return None
            node_codes, codes, n_uniques = coded
            missing = codes < 0
            table = _contingency(node_codes, node_y, n_uniques, k)
            left = np.where(missing[:, None], 0, table[np.maximum(codes, 0)])
            right = np.bincount(node_y, minlength=k)[None, :] - left
        else:
            if not _cuttable(values):
                return None
            usable, buckets = _cut_buckets(values, candidates)
            table = _contingency(buckets, node_y, int(usable.sum()) + 1, k)
            left = np.zeros((len(candidates), k), dtype=np.int64)
            left[usable] = np.cumsum(table, axis=0)[:-1]
            right = table.sum(axis=0)[None, :] - left
            right[~usable] = 0
        whole = np.bincount(y_codes, minlength=k)
        counts = np.stack([left.sum(axis=1), right.sum(axis=1)], axis=1)
        distances = np.full(counts.shape, np.nan)
        for side, side_counts in enumerate((left, right)):
            rows = counts[:, side] > 0
            distances[rows, side] = distances_of(whole, side_counts[rows])
        return _Scored(counts, distances)

    def _native_candidates(self, col: int, candidates: list, categorical: bool) -> Optional[_Scored]:
        scored = self._class_count_candidates(col, candidates, categorical)
        if scored is not None or not self._native_ready():
            return scored
        state = self._state()
        if state.ranks is None:
            return None
        values = state.column(col)
        ranked, ranks, places = self._rank_order(state.ranks)
        if categorical:
            coded = _candidate_codes(values[self._rows], candidates)
            if coded is None:
                return None
            node_codes, codes, n_uniques = coded
            # the node's codes in the rows' rank order
            buckets = node_codes[places].astype(np.int64, copy=False)
            counts, distances = _native.eda_ks_sides(
                ranks, buckets, _EQUAL_CODE, len(candidates), codes.astype(np.int64),
                n_uniques, state.ref_cdf, len(state.y))
            return _Scored(counts.reshape(-1, 2), distances.reshape(-1, 2))
        ranked_values = values[ranked]  # the node's values in the rows' rank order
        if not _cuttable(ranked_values):
            return None
        usable, buckets = _cut_buckets(ranked_values, candidates)
        counts_used, distances_used = _native.eda_ks_sides(
            ranks, buckets.astype(np.int64, copy=False), _AT_MOST_CUT, int(usable.sum()), _NO_CODES, 0,
            state.ref_cdf, len(state.y))
        # a missing cut takes no row on either side
        counts = np.zeros((len(candidates), 2), dtype=np.int64)
        distances = np.full((len(candidates), 2), np.nan)
        counts[usable] = counts_used.reshape(-1, 2)
        distances[usable] = distances_used.reshape(-1, 2)
        return _Scored(counts, distances)


def _candidate_codes(values: np.ndarray, candidates: list) -> Optional[Tuple[np.ndarray, np.ndarray, int]]:
    """(code of every value, code of every candidate, number of codes), codes in order of first appearance;
    a missing candidate equals no row and takes code -1. None when the candidates are not the values'
    distinct values."""
    value_codes, uniques = pd.factorize(values)
    missing = pd.isna(np.array(candidates + [None], dtype=object)[:-1])
    if int((~missing).sum()) != len(uniques):
        return None
    return value_codes, np.where(missing, -1, np.cumsum(~missing) - 1), len(uniques)


def _cuttable(values: np.ndarray) -> bool:
    """Whether cuts of these values are compared exactly as floats."""
    if values.dtype.kind not in "iuf":
        return False
    return not (values.dtype.kind in "iu" and len(values) and np.abs(values).max(initial=0) >= _EXACT_INT)


def _cut_buckets(values: np.ndarray, candidates: list) -> Tuple[np.ndarray, np.ndarray]:
    """(which cuts are not NaN, index of the first such cut at or above each value, -1 for a NaN value)."""
    cuts = np.asarray(candidates, dtype=float)
    usable = ~np.isnan(cuts)
    floats = values.astype(float, copy=False)
    buckets = np.searchsorted(cuts[usable], floats, side="left")
    buckets[np.isnan(floats)] = -1
    return usable, buckets


def _contingency(groups: np.ndarray, classes: np.ndarray, n_groups: int, n_classes: int) -> np.ndarray:
    """Rows per (group, class); rows of group -1 are left out."""
    kept = groups >= 0
    flat = groups[kept].astype(np.int64) * n_classes + classes[kept]
    return np.bincount(flat, minlength=n_groups * n_classes).reshape(n_groups, n_classes)


def subset_matrix(masks: List[np.ndarray]) -> np.ndarray:
    """k x k booleans: [i, j] true when mask j lies inside mask i (an all-false mask inside every mask)."""
    k = len(masks)
    if k == 0:
        return np.zeros((0, 0), dtype=bool)
    packed = np.packbits(np.stack([np.asarray(m, dtype=bool) for m in masks]), axis=1)
    width = -(-packed.shape[1] // 8) * 8
    words = np.zeros((k, max(width, 8)), dtype=np.uint8)
    words[:, :packed.shape[1]] = packed
    return _native.eda_subset_matrix(words.view(np.uint64).ravel(), k).reshape(k, k).astype(bool)
