"""The pandas back end of the tabular dataset: splits, feature roles, segment
conditions, statistics, histograms, data profiles and integrity checks."""

import ast
import datetime
import decimal
import functools
import inspect
import operator
import re
import uuid
import weakref
from abc import abstractmethod
from collections import OrderedDict
from numbers import Number
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_float_dtype, is_numeric_dtype
from pandas.arrays import NumpyExtensionArray
from pandas.core.computation.expr import PandasExprVisitor
from pandas.core.dtypes.cast import convert_dtypes as nullable_dtype
from pandas.core.dtypes.cast import find_common_type

from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vemo_ostrel.core.datasets.backend import DataBackend
from vemo_ostrel.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vemo_ostrel.core.datasets.dataset_error import DatasetError
from vemo_ostrel import _native
from vemo_ostrel.core._cell_buffers import NEGATIVE, numeric_buffer
from vemo_ostrel.core._factorize import factorize, sorted_values, unique_objects
from vemo_ostrel.core.datasets._row_hash import hash_pandas_df, hash_row_runs, record_id_texts
from vemo_ostrel.core.datasets.utils import Cache, ensure_mutual_exclusion, str_index

__all__ = ["BasePandasDatasetMixin", "query_eval"]

# Very wide data is cut to this many feature columns instead of refused.
MAX_FEATURE_COLUMNS = 100000
# Entries of each process-wide memo, shared by all datasets.
MEMO_SIZE = 128
# A numeric column of whole numbers with at most this many distinct values is
# counted per value in the histogram.
MAX_ENCODED_DISTINCT_VALUES = 100

_EPOCH = pd.Timestamp("1970-01-01")

# Suffixes of the per-split constructor arguments and checksum entries.
SPLIT_SUFFIXES = ("train", "valid", "test")


# --------------------------------------------------------------------------
# Segment conditions
# --------------------------------------------------------------------------

_QUERY_OPERATORS = {
    "==": operator.eq,
    "<": operator.lt,
    "<=": operator.le,
    ">": operator.gt,
    ">=": operator.ge,
    "!=": operator.ne,
}

# "and" separates clauses only as a word of its own: a feature such as
# `brand` must not be cut in two.
_CLAUSE_SEPARATOR = re.compile(r"(?<!\S)and(?!\S)")


def _query_value(text: str):
    if text.startswith('"'):
        return text[1:-1]
    if "." in text:
        return float(text)
    return int(text)


def query_eval(df: pd.DataFrame, aquery: str) -> Optional[np.ndarray]:
    """Evaluate a segment condition on ``df`` without the expression evaluator.

    Clauses are "`feature` op value", optionally preceded by a negation word,
    joined by "and"; the result has one truth value per row, by position.
    """
    result = None
    for clause in _CLAUSE_SEPARATOR.split(aquery):
        parts = [part.strip() for part in clause.split()]
        if len(parts) == 3:
            feature, op_text, value_text = parts[0][1:-1], parts[1], parts[2]
            negated = False
        else:
            feature, op_text, value_text = parts[1][1:-1], parts[2], parts[3]
            negated = True
        value = _query_value(value_text)
        compare = _QUERY_OPERATORS.get(op_text)
        if compare is None:
            raise ValueError(f'Unknown operator "{op_text}"')
        truth = compare(df[feature].values, value)
        if negated:
            truth = np.logical_not(truth)
        result = truth if result is None else np.logical_and(result, truth)
    return result


# What a condition handed to pandas' evaluator may contain: names, literals,
# comparisons, membership, and/or/not. pandas would otherwise also resolve
# attributes, call methods of columns and read the caller's variables ("@x").
_ALLOWED_CONDITION_NODES = (
    ast.Module,
    ast.Expr,
    ast.BoolOp,
    ast.And,
    ast.Or,
    ast.UnaryOp,
    ast.Not,
    ast.Invert,
    ast.USub,
    ast.UAdd,
    ast.Compare,
    ast.Eq,
    ast.NotEq,
    ast.Lt,
    ast.LtE,
    ast.Gt,
    ast.GtE,
    ast.In,
    ast.NotIn,
    ast.Name,
    ast.Load,
    ast.Constant,
    ast.List,
    ast.Tuple,
)
_ALLOWED_CONSTANTS = (str, int, float, bool, type(None))
_PANDAS_LOCAL_PREFIX = "__pd_eval_local_"
# The token rewriting that pandas' own parser applies before it parses a
# condition: backticked names, "@" locals, "&" and "|".
_pandas_preparse = inspect.signature(PandasExprVisitor.__init__).parameters["preparser"].default


def _refuse_condition(condition: str) -> None:
    raise ValueError(f"Condition {condition!r} may hold only column names, literals, comparisons, in, and, or, not.")


def _check_condition(condition: str) -> None:
    """Refuse a condition that is more than a boolean expression over columns
    and literals, judged on the text exactly as pandas will parse it."""
    lines = [line.strip() for line in condition.splitlines() if line.strip()]
    if not lines:
        return  # pandas refuses the empty expression itself
    if len(lines) > 1:
        _refuse_condition(condition)
    tree = ast.parse(_pandas_preparse(lines[0]))
    if len(tree.body) != 1 or not isinstance(tree.body[0], ast.Expr):
        _refuse_condition(condition)
    for node in ast.walk(tree):
        if not isinstance(node, _ALLOWED_CONDITION_NODES):
            _refuse_condition(condition)
        if isinstance(node, ast.Constant) and not isinstance(node.value, _ALLOWED_CONSTANTS):
            _refuse_condition(condition)
        if isinstance(node, ast.Name) and node.id.startswith(_PANDAS_LOCAL_PREFIX):
            _refuse_condition(condition)


def _evaluate_condition(frame: pd.DataFrame, condition: str):
    _check_condition(condition)
    # Empty scopes: a condition sees the frame's columns and nothing of ours.
    return frame.eval(condition, local_dict={}, global_dict={})


# --------------------------------------------------------------------------
# Process-wide memos
# --------------------------------------------------------------------------


class _StoredResult:
    """A memoised result, kept apart from anything a caller holds."""

    __slots__ = ("value", "shared")

    def __init__(self, value):
        self.shared = False
        if isinstance(value, (pd.Series, pd.DataFrame)):
            value = value.copy()
            if isinstance(value, pd.Series) and isinstance(value.array, NumpyExtensionArray):
                values = value.values
                values.flags.writeable = False
                # Read-only data can be shared by every caller's own shallow copy.
                self.shared = not values.flags.writeable
        self.value = value

    def hand_out(self):
        value = self.value
        if isinstance(value, (pd.Series, pd.DataFrame)):
            return value.copy(deep=not self.shared)
        return value


class _DatasetMemo:
    """Least-recently-used memo of one dataset method, shared by all datasets.

    Keyed by the dataset's identity and the arguments as passed. An entry does
    not keep its dataset alive: when the dataset dies its key is queued, and
    the queue is drained at the start of the next call (a finalizer may run in
    the middle of an update, so it only appends). The queue is drained before
    any lookup, so a new dataset that reuses a dead one's identity never sees
    the dead one's entries.
    """

    def __init__(self, maxsize: int):
        self.maxsize = maxsize
        self._entries: "OrderedDict[tuple, _StoredResult]" = OrderedDict()
        self._watched: Dict[int, weakref.finalize] = {}
        self._dead: List[int] = []

    def __len__(self) -> int:
        self._drain()
        return len(self._entries)

    def _drain(self) -> None:
        while self._dead:
            ident = self._dead.pop()
            self._watched.pop(ident, None)
            for key in [key for key in self._entries if key[0] == ident]:
                del self._entries[key]

    def _watch(self, dataset, ident: int) -> None:
        if ident not in self._watched:
            finalizer = weakref.finalize(dataset, self._dead.append, ident)
            finalizer.atexit = False
            self._watched[ident] = finalizer

    def call(self, method, dataset, args: tuple, kwargs: dict):
        self._drain()
        ident = id(dataset)
        key = (ident, args, tuple(kwargs.items()))
        stored = self._entries.get(key)
        if stored is not None:
            self._entries.move_to_end(key)
            return stored.hand_out()
        stored = _StoredResult(method(dataset, *args, **kwargs))
        self._watch(dataset, ident)
        self._entries[key] = stored
        if len(self._entries) > self.maxsize:
            self._entries.popitem(last=False)
        return stored.hand_out()


def _memoised(method):
    memo = _DatasetMemo(MEMO_SIZE)

    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        return memo.call(method, self, args, kwargs)

    wrapper.memo = memo
    return wrapper


# --------------------------------------------------------------------------
# Construction helpers
# --------------------------------------------------------------------------


def _refuse_backtick_names(names: Iterable[Any]) -> None:
    # Conditions quote column names in backticks; a name holding one could
    # not be quoted and would let a condition's text escape its name.
    for label in names:
        if isinstance(label, str) and "`" in label:
            raise DatasetError(f"Column name {label!r} contains a backtick, which column names may not hold.")


def _stack(parts: List[Any]):
    """Stack frames or series by rows, relabelled 0..n-1.

    Empty parts that add no column are left out: pandas would otherwise let an
    empty object-typed split turn integer columns of the others into objects.
    """
    kept = [part for part in parts if len(part)]
    if isinstance(parts[0], pd.DataFrame) and kept:
        present = set()
        for part in kept:
            present.update(part.columns)
        if any(not set(part.columns) <= present for part in parts if not len(part)):
            kept = parts
    if not kept:
        kept = parts
    stacked = pd.concat(kept, ignore_index=True)
    # concat hands a lone part back without copying it: the dataset must own its data
    return stacked.copy() if len(kept) == 1 else stacked


def _same_layout(part, stacked) -> bool:
    """Whether ``part`` holds the stack's columns (or name) with the stack's types, so that
    its rows of the stack equal it."""
    if isinstance(part, pd.DataFrame):
        if not part.columns.equals(stacked.columns):
            return False
        return all(a == b for a, b in zip(part.dtypes, stacked.dtypes))
    return part.dtype == stacked.dtype and (part.name is stacked.name or part.name == stacked.name)


# Parts cut by cut_rows, while they live: id of the part -> (its frame, its first row).
# Parts that make up the whole of their frame, in order, are stacked by holding that frame
# rather than a copy. (The parts' views keep the frame's data alive in any case.)
_CUT_FROM: Dict[int, Tuple[Any, int]] = {}


def cut_rows(frame, lengths: Sequence[int]) -> List[Any]:
    """Consecutive runs of ``frame``'s rows, ``lengths`` long, as views of it. A dataset given
    all of them as its parts holds ``frame`` itself: hand over only a frame nothing else keeps."""
    parts, start = [], 0
    for length in lengths:
        part = frame.iloc[start : start + length]
        key = id(part)
        _CUT_FROM[key] = (frame, start)
        weakref.finalize(part, _CUT_FROM.pop, key, None)
        parts.append(part)
        start += length
    return parts


def _cut_source(parts: List[Any]):
    """The frame that ``parts`` were cut from when they are all its rows in order, else None."""
    source, start = None, 0
    for part in parts:
        frame, first = _CUT_FROM.get(id(part), (None, -1))
        if frame is None or first != start or (source is not None and frame is not source):
            return None
        source, start = frame, start + len(part)
    return source if source is not None and start == len(source) else None


def _stack_parts(parts: List[Any]) -> Tuple[Any, List[Any], bool]:
    """The stack of ``parts`` (see _stack), each part relabelled 0..n-1, and whether every
    part is its run of the stack's rows.

    A part with the stack's layout is handed back as a view of the stack's rows rather than
    a copy of its own: the data is held once. Other parts (an empty one of other types, say)
    are copied as they are.
    """
    source = _cut_source(parts)
    if source is not None:
        stacked = source.set_axis(pd.RangeIndex(len(source)), axis=0, copy=False)
    else:
        stacked = _stack(parts)
    own, start, all_runs = [], 0, True
    for part in parts:
        n = len(part)
        if _same_layout(part, stacked):
            own.append(stacked.iloc[start : start + n].set_axis(pd.RangeIndex(n), axis=0, copy=False))
        else:
            own.append(part.reset_index(drop=True))
            all_runs = False
        start += n
    return stacked, own, all_runs


def _as_frame(part):
    return part.to_frame() if isinstance(part, pd.Series) else part


def _empty_features(feature_names: List[str]) -> pd.DataFrame:
    # Same frame as DataFrame(columns=...), built as one block: much faster for wide data.
    return pd.DataFrame(np.empty((0, len(feature_names)), dtype=object), columns=feature_names)


def _unique_in_order(names: Iterable[str]) -> List[str]:
    return list(dict.fromkeys(names))


# --------------------------------------------------------------------------
# Vectorised kernels of the data profile and of the integrity checks.
# Each takes arrays and returns arrays, so that a native kernel can replace it.
# --------------------------------------------------------------------------


def _group_codes(values: pd.Series) -> Tuple[np.ndarray, List[Any]]:
    """Group number of every row (groups in order of first appearance, missing
    values forming one group of their own) and each group's value as first seen."""
    codes, _ = factorize(values, sort=False, use_na_sentinel=False)
    codes = np.asarray(codes, dtype=np.int64)
    _, first_rows = np.unique(codes, return_index=True)
    return codes, values.iloc[first_rows].tolist()


def _value_codes(values: pd.Series) -> Tuple[np.ndarray, int]:
    # pandas' factorize decides equality, so 1 == 1.0 == True on object columns as in Python
    codes, uniques = factorize(values, sort=False, use_na_sentinel=True)
    return np.ascontiguousarray(codes, dtype=np.int64), len(uniques)


def _group_missing_counts(missing: np.ndarray, codes: np.ndarray, n_groups: int) -> np.ndarray:
    """Missing values per group."""
    return np.bincount(codes[missing], minlength=n_groups)


def _distinct_count(values: List[Any]) -> int:
    """Distinct non-missing values of a list, told apart as NumPy's array of
    the list holds them. Where text meets numbers that array holds text: 1,
    1.0 and True are then three values, 2.5 and "2.5" one."""
    missing = pd.isnull(values)
    return len(set(np.array(values)[~missing]))


# Element types whose kind of array does not depend on the value: the array
# NumPy makes of a list then depends only on which of these the list holds.
_UNIFORM_TYPES = frozenset(
    [str, np.str_, bool, float, complex, type(None), type(pd.NA), type(pd.NaT), pd.Timestamp, pd.Timedelta,
     decimal.Decimal, datetime.datetime, datetime.date, datetime.time, datetime.timedelta]
)


def _uniform_type(kind: type) -> bool:
    return kind in _UNIFORM_TYPES or (issubclass(kind, (np.number, np.bool_)) and kind.__module__ == "numpy")


def _holds_nul(objects: np.ndarray) -> bool:
    """Whether some text among the objects holds a NUL, which NumPy's text drops at the end."""
    texts = objects[pd.notna(objects)]
    return "\x00" in "".join(texts.tolist())


def _listed_value_codes(values: pd.Series, groups: np.ndarray, n_groups: int) -> Tuple[np.ndarray, int, np.ndarray]:
    """Code of every row such that two rows of one group share a code exactly
    when ``_distinct_count`` of the group's values counts them once (missing
    values -1), the number of codes, and the groups whose values must be
    counted one by one instead (types whose array depends on the value)."""
    no_group = np.empty(0, dtype=np.int64)
    dtype = values.dtype
    if isinstance(dtype, pd.CategoricalDtype) and dtype.categories.dtype == object:
        objects = np.asarray(values, dtype=object)
    elif dtype == object:
        objects = values.to_numpy()
    else:
        # One type per column: its array tells values apart as pandas does.
        return (*_value_codes(values), no_group)
    inferred = pd.api.types.infer_dtype(objects, skipna=True)
    if inferred in ("boolean", "floating", "empty") or (inferred == "string" and not _holds_nul(objects)):
        # One type among the present values: whatever array the missing ones
        # make, it tells these values apart as pandas does.
        return (*_value_codes(values), no_group)

    # What array a group's list makes depends on the set of element types the group holds.
    type_codes, types = pd.factorize(np.frompyfunc(type, 1, 1)(objects))
    n_types = len(types)
    _, first_rows = np.unique(type_codes, return_index=True)
    uniform = np.array([_uniform_type(kind) for kind in types], dtype=bool)
    for position, kind in enumerate(types):
        if kind is int:
            try:
                np.asarray(objects[type_codes == position], dtype=np.int64)
                uniform[position] = True
            except OverflowError:
                pass
    held = np.zeros(n_groups * n_types, dtype=bool)
    held[groups * n_types + type_codes] = True
    held = held.reshape(n_groups, n_types)
    type_sets, set_of_group = np.unique(held, axis=0, return_inverse=True)
    set_of_group = set_of_group.reshape(-1)

    row_sets = set_of_group[groups]
    # Code 0 stands for every value of the groups counted one by one: only
    # their missing values are taken from it.
    codes = np.zeros(len(objects), dtype=np.int64)
    n_codes = 1
    exact_sets = []
    for number, type_set in enumerate(type_sets):
        present = np.flatnonzero(type_set)
        if not uniform[present].all():
            exact_sets.append(number)
            continue
        kind = np.array([objects[first_rows[t]] for t in present]).dtype
        rows = np.flatnonzero(row_sets == number)
        chosen = objects[rows]
        if kind.kind == "U":
            # Only the values that are not text yet are written as text.
            texts = chosen.copy()
            not_text = ~np.isin(type_codes[rows], [t for t, k in enumerate(types) if k is str])
            texts[not_text] = chosen[not_text].astype(str)
            chosen = texts.astype(str)  # NumPy's text drops trailing NULs
        elif kind != object:
            chosen = np.asarray(chosen, dtype=kind)
        set_codes, set_values = factorize(chosen, use_na_sentinel=True)
        codes[rows] = np.where(set_codes >= 0, set_codes + n_codes, -1)
        n_codes += len(set_values)
    codes[pd.isnull(objects)] = -1
    exact_groups = np.flatnonzero(np.isin(set_of_group, exact_sets)) if exact_sets else no_group
    return codes, n_codes, exact_groups


def _group_distinct_missing(values: pd.Series, codes: np.ndarray, n_groups: int) -> Tuple[np.ndarray, np.ndarray]:
    """Distinct non-missing values and missing values per group, in one pass;
    values are told apart as ``_distinct_count`` tells them apart."""
    groups = np.ascontiguousarray(codes, dtype=np.int64)
    value_codes, n_values, exact_groups = _listed_value_codes(values, groups, n_groups)
    distinct, missing = _native.group_distinct_missing(groups, n_groups, value_codes, n_values)
    if exact_groups.size:
        order = np.argsort(groups, kind="stable")
        bounds = np.searchsorted(groups[order], np.arange(n_groups + 1))
        for group in exact_groups:
            rows = order[bounds[group] : bounds[group + 1]]
            distinct[group] = _distinct_count(values.iloc[rows].tolist())
    return distinct, missing


def _group_extremes(values: pd.Series, codes: np.ndarray, n_groups: int) -> Tuple[Any, Any]:
    """Smallest and largest non-missing value per group (missing where a group
    has none), in the column's own type."""
    groups = np.ascontiguousarray(codes, dtype=np.int64)
    dtype = values.dtype
    if isinstance(dtype, np.dtype) and dtype.kind == "f":
        return _native.group_minmax_f64(groups, n_groups, np.ascontiguousarray(values.to_numpy(), dtype=np.float64))
    if isinstance(dtype, np.dtype) and dtype.kind == "i":
        lo, hi, _ = _native.group_minmax_i64(groups, n_groups, np.ascontiguousarray(values.to_numpy(), dtype=np.int64))
        return lo, hi  # every group has rows, so every group has an integer
    if isinstance(dtype, np.dtype) and dtype.kind == "M":
        # ticks of the column's own unit: through nanoseconds, instants past 2262 would wrap around
        ticks = np.ascontiguousarray(values.to_numpy().view(np.int64))
        lo, hi, seen = _native.group_minmax_i64(groups, n_groups, ticks, True)
        lo = np.where(seen > 0, lo, np.iinfo(np.int64).min).view(dtype)
        hi = np.where(seen > 0, hi, np.iinfo(np.int64).min).view(dtype)
        return pd.array(lo), pd.array(hi)
    grouped = values.groupby(codes, sort=True)
    index = pd.RangeIndex(n_groups)
    return grouped.min().reindex(index).array, grouped.max().reindex(index).array


def _duplicate_counts(table: pd.DataFrame, columns: List[Any]) -> pd.Series:
    """For every row, how many rows share its values in ``columns``; missing
    (and the column floating) for rows with a missing value in one of them."""
    if not columns:
        # Grouping by nothing is an error in pandas, not one group of every row.
        raise ValueError("No group keys passed!")
    buffers, rules = [], []
    for column in columns:
        # numbers are compared in place, as pandas' factorize compares them; the rest by their codes
        held = numeric_buffer(table[column])
        if held is None:
            held = (_value_codes(table[column])[0], NEGATIVE)
        buffers.append(held[0])
        rules.append(held[1])
    counts = _native.duplicate_row_counts(buffers, rules, len(table))
    if (counts == 0).any():
        counts = np.where(counts == 0, np.nan, counts.astype(np.float64))
    return pd.Series(counts, index=table.index)


def _row_scalars(table: pd.DataFrame, name: Any):
    """Values of column ``name`` as a row-wise ``apply`` over ``table`` hands
    them out: converted to the one type that all of the table's columns share."""
    column = table[name]
    common = find_common_type(list(table.dtypes))
    if isinstance(common, np.dtype) and common.kind not in "OMm":
        return column.to_numpy(dtype=common)
    if isinstance(common, np.dtype) and common.kind == "O":
        return column.astype(object).to_numpy()
    return column.astype(common).array


def _record_ids(table: pd.DataFrame, id_names: Sequence[Any]) -> np.ndarray:
    """Record id text "name=value|name=value" of every row of ``table``."""
    texts = np.empty(len(table), dtype=object)
    native = record_id_texts(table, id_names) if len(table) else []
    if native is not None:
        texts[:] = native
        return texts
    texts[:] = ""
    for position, id_name in enumerate(id_names):
        values = np.empty(len(table), dtype=object)
        values[:] = list(map("{}".format, _row_scalars(table, id_name)))
        prefix = ("|" if position else "") + "{}=".format(id_name)
        texts = texts + prefix + values
    return texts


# --------------------------------------------------------------------------
# The dataset
# --------------------------------------------------------------------------


class BasePandasDatasetMixin:
    """
    Implementation of the simple dataset class using pandas and NumPy
    """

    @abstractmethod
    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        prediction_categorical: bool = True,
    ):
        if feature_names is None:
            raise ValueError("No feature names specified.")
        self._target_name = "target" if target_name is None else target_name
        self._prediction_name = prediction_name

        # Own copies: the role setters change these lists in place.
        feature_names = list(feature_names)
        categorical_features = [] if categorical_features is None else list(categorical_features)
        continuous_features = [] if continuous_features is None else list(continuous_features)
        date_features = [] if date_features is None else list(date_features)
        id_features = [] if id_features is None else list(id_features)
        self._history = [] if history is None else history

        _refuse_backtick_names(feature_names)
        _refuse_backtick_names([self._target_name, self._prediction_name])
        for frame in (x_train, x_valid, x_test):
            if frame is not None:
                _refuse_backtick_names(frame.columns)
        for series in (y_train, y_valid, y_test, prediction_train, prediction_valid, prediction_test):
            if series is not None:
                _refuse_backtick_names([series.name])

        if x_train is None:
            x_train = _empty_features(feature_names)
        if y_train is None:
            y_train = pd.Series(name=self._target_name, dtype="int64")
        if x_valid is None:
            x_valid = _empty_features(feature_names)
        if y_valid is None:
            y_valid = pd.Series(name=self._target_name, dtype="int64")
        if x_test is None:
            x_test = _empty_features(feature_names)
        if y_test is None:
            y_test = pd.Series(name=self._target_name, dtype="int64")
        if prediction_train is None:
            prediction_train = pd.Series(name=self._prediction_name, dtype=y_train.dtype)
        if prediction_valid is None:
            prediction_valid = pd.Series(name=self._prediction_name, dtype=y_valid.dtype)
        if prediction_test is None:
            prediction_test = pd.Series(name=self._prediction_name, dtype=y_test.dtype)

        known = set(feature_names)
        for opening, names in (
            ("Categorical feature ", categorical_features),
            ("Continuous feature ", continuous_features),
            ("Date feature ", date_features),
        ):
            for role_name in _unique_in_order(names):
                if role_name not in known:
                    raise ValueError(f'{opening}"{role_name}" not present in features.')
        for role_name in _unique_in_order(id_features):
            if role_name not in known:
                raise ValueError(f'ID feature" {role_name}" not present in features.')

        continuous_set = set(continuous_features)
        overlap = [role_name for role_name in _unique_in_order(categorical_features) if role_name in continuous_set]
        if overlap:
            raise ValueError(f"Features {overlap} are  both categorical and continuous.")

        excluded = set(id_features) | set(date_features)
        categorical_features = [n for n in _unique_in_order(categorical_features) if n not in excluded]
        continuous_features = [n for n in _unique_in_order(continuous_features) if n not in excluded]

        if x_train.shape[1] > MAX_FEATURE_COLUMNS:
            print("The training dataset has " + str(x_train.shape[1]) + " features")
            x_train = x_train.iloc[:, :MAX_FEATURE_COLUMNS]
            x_valid = x_valid.iloc[:, :MAX_FEATURE_COLUMNS]
            x_test = x_test.iloc[:, :MAX_FEATURE_COLUMNS]
            feature_names = feature_names[:MAX_FEATURE_COLUMNS]
            kept = set(feature_names)
            categorical_features = sorted(n for n in categorical_features if n in kept)
            continuous_features = sorted(n for n in continuous_features if n in kept)
            id_features = sorted(n for n in id_features if n in kept)
            date_features = sorted(n for n in date_features if n in kept)
            print(
                "The training dataset has more than "
                + str(MAX_FEATURE_COLUMNS)
                + " features. We included only the first "
                + str(MAX_FEATURE_COLUMNS)
                + " features in the dataset"
            )

        self._feature_names = feature_names
        self._categorical_features = categorical_features
        self._continuous_features = continuous_features
        self._date_features = date_features
        self._id_features = id_features
        self._target_categorical = target_categorical
        self._prediction_categorical = prediction_categorical
        self._name = name

        self._id = str(uuid.uuid4())

        roled = set(categorical_features) | set(continuous_features) | set(id_features) | set(date_features)
        unroled = {n for n in feature_names if n not in roled}
        if unroled:
            raise ValueError(f"Category of features {unroled}  are not specified.")
        n_names = len(feature_names)
        n_train = x_train.shape[1]
        n_valid = x_valid.shape[1]
        n_test = x_test.shape[1]
        if n_names != n_train:
            raise ValueError(f"Expecting {n_train} feature names  but you provided {n_names}.")
        if n_train != n_valid:
            raise ValueError(f"Expecting {n_train} features in validation data but you provided {n_valid}.")
        if n_train != n_test:
            raise ValueError(f"Expecting {n_train} features in test data but you provided {n_test}.")

        self._store_parts(
            [x_train, x_valid, x_test],
            [y_train, y_valid, y_test],
            [prediction_train, prediction_valid, prediction_test],
        )
        self._compute_positions()

        self._overall_checksum = ""
        self._checksum = {}

        self._eval_cache = {}
        for segment in DatasetSegment:
            self._eval_cache[segment] = Cache()

    def _store_parts(self, x_parts: List[Any], y_parts: List[Any], prediction_parts: List[Any]) -> None:
        """Holds the training, validation and testing parts and their stacks. Each kind is
        stacked once; a part with the stack's types is a view of its rows, not a copy."""
        x_parts = [numpy_backed(part) for part in x_parts]
        y_parts = [numpy_backed(part) for part in y_parts]
        prediction_parts = [numpy_backed(part) for part in prediction_parts]
        self._all_features, (self._x_train, self._x_valid, self._x_test), x_runs = _stack_parts(x_parts)
        self._all_target, (self._y_train, self._y_valid, self._y_test), y_runs = _stack_parts(y_parts)
        self._all_prediction, predictions, prediction_runs = _stack_parts(prediction_parts)
        self._prediction_train, self._prediction_valid, self._prediction_test = predictions
        # Whether the parts are the stacks' consecutive runs, for hashing each row once.
        self._stacked_parts = {"x": x_runs, "y": y_runs, "prediction": prediction_runs}

    def _split_table(self, segment: DatasetSegment) -> pd.DataFrame:
        """Features, target and (when held) predictions of a split, or of all data, side by side."""
        x, y, prediction = {
            DatasetSegment.ALL: (self._all_features, self._all_target, self._all_prediction),
            DatasetSegment.TRAINING: (self._x_train, self._y_train, self._prediction_train),
            DatasetSegment.VALIDATION: (self._x_valid, self._y_valid, self._prediction_valid),
            DatasetSegment.TESTING: (self._x_test, self._y_test, self._prediction_test),
        }[segment]
        table = pd.concat([x, y], axis=1)
        if self.has_predictions:
            table = pd.concat([table, prediction], axis=1)
        return table

    # The side-by-side tables copy every value: made on first use, not with the dataset.
    _all_data = functools.cached_property(lambda self: self._split_table(DatasetSegment.ALL))
    _all_training = functools.cached_property(lambda self: self._split_table(DatasetSegment.TRAINING))
    _all_validation = functools.cached_property(lambda self: self._split_table(DatasetSegment.VALIDATION))
    _all_testing = functools.cached_property(lambda self: self._split_table(DatasetSegment.TESTING))

    def _split_hashes(self, kinds: Sequence[str]) -> Dict[Tuple[str, str], int]:
        """Row hash of each split's part of each kind ("x", "y", "prediction"), keyed by
        (kind, split suffix); series count as one-column frames."""
        held = {
            "x": (self._all_features, (self._x_train, self._x_valid, self._x_test)),
            "y": (self._all_target, (self._y_train, self._y_valid, self._y_test)),
            "prediction": (
                self._all_prediction,
                (self._prediction_train, self._prediction_valid, self._prediction_test),
            ),
        }
        hashes = {}
        for kind in kinds:
            stacked, parts = held[kind]
            if self._stacked_parts[kind]:
                # The parts are the stack's consecutive runs: hash the stack once, run by run.
                values = hash_row_runs(_as_frame(stacked), [len(part) for part in parts])
            else:
                values = [hash_pandas_df(_as_frame(part)) for part in parts]
            hashes.update(((kind, split), value) for split, value in zip(SPLIT_SUFFIXES, values))
        return hashes

    def _compute_positions(self) -> None:
        # Derived from the role lists; recomputed whenever the roles change so
        # that the column selections follow them.
        date_names = set(self._date_features)
        id_names = set(self._id_features)
        self._date_indices = [i for i, n in enumerate(self._feature_names) if n in date_names]
        self._id_indices = [i for i, n in enumerate(self._feature_names) if n in id_names]
        taken = set(self._date_indices) | set(self._id_indices)
        self._non_date_id_indices = [i for i in range(len(self._feature_names)) if i not in taken]

    # Identity and back end

    @property
    def data_backend(self) -> DataBackend:
        return DataBackend.PANDAS

    @property
    def overall_checksum(self) -> str:
        return self._overall_checksum

    @property
    def checksum(self) -> Dict[str, str]:
        return self._checksum

    @property
    def history(self) -> List[Tuple[str, str, dict]]:
        return self._history

    @property
    def id(self) -> str:
        return self._id

    @property
    def name(self) -> str:
        return self._name

    # Sizes

    @property
    def number_of_features(self) -> int:
        return len(self._feature_names)

    @property
    def number_of_id_features(self) -> int:
        return len(self._id_features)

    @property
    def number_of_date_features(self) -> int:
        return len(self._date_features)

    @property
    def number_of_samples(self) -> int:
        return self.number_of_training_samples + self.number_of_validation_samples + self.number_of_testing_samples

    @property
    def number_of_training_samples(self) -> int:
        return self._x_train.shape[0]

    @property
    def number_of_validation_samples(self) -> int:
        return self._x_valid.shape[0]

    @property
    def number_of_testing_samples(self) -> int:
        return self._x_test.shape[0]

    # Tables and columns

    @property
    def all_features(self) -> pd.DataFrame:
        return self._all_features

    @property
    def features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._non_date_id_indices]

    @property
    def id_features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._id_indices]

    @property
    def date_features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._date_indices]

    @property
    def features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._non_date_id_indices]

    @property
    def id_features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._id_indices]

    @property
    def date_features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._date_indices]

    @property
    def target_training(self) -> pd.Series:
        return self._y_train

    @property
    def features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._non_date_id_indices]

    @property
    def id_features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._id_indices]

    @property
    def date_features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._date_indices]

    @property
    def target_validation(self) -> pd.Series:
        return self._y_valid

    @property
    def features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._non_date_id_indices]

    @property
    def id_features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._id_indices]

    @property
    def date_features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._date_indices]

    @property
    def target_testing(self) -> pd.Series:
        return self._y_test

    @property
    def target(self) -> pd.Series:
        return self._all_target

    @property
    def prediction(self) -> pd.Series:
        return self._all_prediction

    @property
    def prediction_training(self) -> pd.Series:
        return self._prediction_train

    @property
    def prediction_validation(self) -> pd.Series:
        return self._prediction_valid

    @property
    def prediction_testing(self) -> pd.Series:
        return self._prediction_test

    # Roles and names

    @property
    def categorical_features(self) -> Tuple[str, ...]:
        return tuple(self._categorical_features)

    @categorical_features.setter
    def categorical_features(self, value: Sequence[str]):
        self._assign_role(value, categorical=True)

    @property
    def continuous_features(self) -> Tuple[str, ...]:
        return tuple(self._continuous_features)

    @continuous_features.setter
    def continuous_features(self, value: Sequence[str]):
        self._assign_role(value, categorical=False)

    def _assign_role(self, value: Sequence[str], categorical: bool) -> None:
        chosen = set(value)
        restricted = set(self.get_restricted_features())
        feature_set = set(self._feature_names)
        if not chosen <= feature_set | restricted:
            unknown = {n for n in chosen if n not in feature_set}
            raise ValueError(f"Feature(s) {unknown} not in dataset features.")
        chosen -= restricted
        role = [n for n in _unique_in_order(value) if n in chosen]
        others = [
            n
            for n in self._feature_names
            if n not in chosen and n not in self._id_features and n not in self._date_features
        ]
        if categorical:
            self._categorical_features, self._continuous_features = role, others
        else:
            self._continuous_features, self._categorical_features = role, others
        ensure_mutual_exclusion(role, [self._id_features, self._date_features])
        self._compute_positions()

    @property
    def all_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._feature_names)

    @property
    def feature_names(self) -> Tuple[str, ...]:
        return tuple(n for n in self._feature_names if n not in self._id_features and n not in self._date_features)

    @property
    def id_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._feature_names[i] for i in self._id_indices)

    @property
    def date_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._feature_names[i] for i in self._date_indices)

    @property
    def target_categorical(self) -> bool:
        return self.is_target_categorical()

    @property
    def prediction_categorical(self) -> bool:
        if self.has_predictions:
            return self._prediction_categorical
        return self.target_categorical

    @property
    def target_name(self) -> str:
        return self._target_name

    @property
    def prediction_name(self) -> Optional[str]:
        return self._prediction_name

    @property
    def has_predictions(self) -> bool:
        return self._prediction_name is not None

    # Single-feature data

    def _feature_of(self, frame: pd.DataFrame, segment: DatasetSegment, name: str, mask: str) -> pd.Series:
        rows = None if mask == "" else self.get_eval(segment, mask)
        try:
            column = frame[name]
        except KeyError:
            raise ValueError(f"Unknown feature {name}") from None
        return column if rows is None else column[rows]

    def feature(self, name: str, mask: str = "") -> pd.Series:
        return self._feature_of(self._all_features, DatasetSegment.ALL, name, mask)

    def feature_training(self, name: str, mask: str = "") -> pd.Series:
        return self._feature_of(self._x_train, DatasetSegment.TRAINING, name, mask)

    @_memoised
    def feature_validation(self, name: str, mask: str = "") -> pd.Series:
        return self._feature_of(self._x_valid, DatasetSegment.VALIDATION, name, mask)

    def feature_testing(self, name: str, mask: str = "") -> pd.Series:
        return self._feature_of(self._x_test, DatasetSegment.TESTING, name, mask)

    # Role tests

    def is_target_categorical(self) -> bool:
        return self._target_categorical

    def is_numerical(self, afeature: str) -> bool:
        return is_numeric_dtype(self._all_data[afeature].dtype)

    def is_categorical_feature(self, afeature: str) -> bool:
        return afeature in self._categorical_features

    def is_continuous_feature(self, afeature: str) -> bool:
        return afeature in self._continuous_features

    def is_target_continuous(self) -> bool:
        return not self._target_categorical

    def is_id_feature(self, afeature: str) -> bool:
        return afeature in self._id_features

    def is_date_feature(self, afeature: str) -> bool:
        return afeature in self._date_features

    def get_restricted_features(self) -> Tuple[str, ...]:
        return (self._target_name,)

    # Identity, history and whole frame

    def get_dataset_history(self):
        return self.history

    def get_dataset_checksum(self):
        return self._checksum

    def to_dataframe(self) -> pd.DataFrame:
        return self._labelled(self._all_data).convert_dtypes()

    def _frame_labels(self) -> List[Any]:
        """Column labels of the whole frame. A target or prediction given
        without a name is labelled by its role's name instead of the number
        pandas makes up for it."""
        labels = list(self._all_data.columns)
        position = self._all_features.shape[1]
        if self._all_target.name is None and position < len(labels):
            labels[position] = self._target_name
        if self.has_predictions and self._all_prediction.name is None and position + 1 < len(labels):
            labels[position + 1] = self._prediction_name
        return labels

    def _labelled(self, frame: pd.DataFrame) -> pd.DataFrame:
        labels = self._frame_labels()
        if all(a is b or a == b for a, b in zip(labels, frame.columns)):
            return frame
        return frame.set_axis(labels, axis=1, copy=False)

    # Data profile

    def get_feature_profile(
        self, afeature: str, feature_vals: List[Any], atype: FeatureType, condition: Optional[str] = None
    ):
        n = self.number_of_samples
        minimum = np.nan
        maximum = np.nan
        distinct = n
        missing_mask = pd.isnull(feature_vals)
        if atype != FeatureType.Continuous:
            distinct = _distinct_count(feature_vals)
        if atype == FeatureType.Continuous:
            # Without a single value present both extremes stay NaN; no values at all still fails.
            if len(feature_vals) == 0 or not np.all(missing_mask):
                minimum = np.nanmin(feature_vals)
                maximum = np.nanmax(feature_vals)
        elif atype == FeatureType.Date:
            present = np.array(feature_vals)[~missing_mask]
            minimum = (np.min(present) - _EPOCH).value
            maximum = (np.max(present) - _EPOCH).value
        missing = np.count_nonzero(missing_mask)
        return FeatureDataProfile(
            feature=afeature,
            condition=condition,
            type=atype,
            minimum=minimum,
            maximum=maximum,
            distinct_values=distinct,
            missing_values=missing,
            missing_values_percentage=missing / n,
        )

    def _profile_kind(self, column: Any) -> FeatureType:
        if column == self._target_name:
            return FeatureType.Categorical if self._target_categorical else FeatureType.Continuous
        if column == self._prediction_name:
            return FeatureType.Categorical if self._prediction_categorical else FeatureType.Continuous
        if self.is_categorical_feature(column):
            return FeatureType.Categorical
        if self.is_continuous_feature(column):
            return FeatureType.Continuous
        if self.is_id_feature(column):
            return FeatureType.ID
        return FeatureType.Date

    def _profile_kinds(self, columns: Sequence[Any]) -> List[FeatureType]:
        kinds = [self._profile_kind(column) for column in columns]
        # The target and the prediction follow the features; their role, not
        # their label (a number for a series without a name), gives their kind.
        position = self._all_features.shape[1]
        if position < len(kinds):
            kinds[position] = FeatureType.Categorical if self._target_categorical else FeatureType.Continuous
        if self.has_predictions and position + 1 < len(kinds):
            kinds[position + 1] = FeatureType.Categorical if self._prediction_categorical else FeatureType.Continuous
        return kinds

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        """
        Create a data profile for the dataset

        :param group_by: optional field to group the profile by
        """
        profile = DataProfile(name=self.name if self.name is not None else "", hash=self.overall_checksum)
        table = self._labelled(self._all_data)
        kinds = self._profile_kinds(table.columns)
        if group_by is None:
            codes = np.zeros(len(table), dtype=np.int64)
            conditions = [None]
        else:
            codes, group_values = _group_codes(table[group_by])
            conditions = [_group_condition(group_by, value) for value in group_values]

        own_profiles = type(self).get_feature_profile is BasePandasDatasetMixin.get_feature_profile
        if own_profiles and self.number_of_samples > 0:
            profiles = self._profiles_from_groups(table, kinds, codes, conditions)
        else:
            profiles = self._profiles_from_lists(table, kinds, codes, conditions)

        seen = set()
        for feature_profile in profiles:
            key = (feature_profile.feature, feature_profile.condition)
            if key in seen:
                profile.add_feature_profile(feature_profile)  # refuses the repeat with its own message
            seen.add(key)
            profile.feature_profiles.append(feature_profile)
        return profile

    def _profiles_from_lists(self, table, kinds, codes, conditions) -> Iterable[FeatureDataProfile]:
        # Hands each group's values to get_feature_profile, for subclasses that replace it.
        order = np.argsort(codes, kind="stable")
        bounds = np.searchsorted(codes[order], np.arange(len(conditions) + 1))
        for group, condition in enumerate(conditions):
            rows = table.iloc[order[bounds[group] : bounds[group + 1]]]
            for position, kind in enumerate(kinds):
                values = rows.iloc[:, position].tolist()
                yield self.get_feature_profile(table.columns[position], values, kind, condition=condition)

    def _profiles_from_groups(self, table, kinds, codes, conditions) -> List[FeatureDataProfile]:
        n = self.number_of_samples
        n_groups = len(conditions)
        per_column = []
        for position, kind in enumerate(kinds):
            values = table.iloc[:, position]
            if kind == FeatureType.Continuous:
                distinct = None
                missing = _group_missing_counts(values.isna().to_numpy(), codes, n_groups)
            else:
                distinct, missing = _group_distinct_missing(values, codes, n_groups)
            extremes = None
            if kind in (FeatureType.Continuous, FeatureType.Date):
                extremes = _group_extremes(values, codes, n_groups)
            per_column.append((missing, distinct, extremes))

        profiles = []
        for group, condition in enumerate(conditions):
            for position, kind in enumerate(kinds):
                missing, distinct, extremes = per_column[position]
                minimum = maximum = np.nan
                if kind == FeatureType.Continuous:
                    minimum, maximum = extremes[0][group], extremes[1][group]
                    if minimum is pd.NA or minimum is pd.NaT:
                        minimum = maximum = np.nan
                elif kind == FeatureType.Date:
                    minimum, maximum = extremes[0][group], extremes[1][group]
                    if pd.isnull(minimum):
                        raise ValueError("zero-size array to reduction operation minimum which has no identity")
                    minimum = (minimum - _EPOCH).value
                    maximum = (maximum - _EPOCH).value
                missing_count = int(missing[group])
                profiles.append(
                    FeatureDataProfile(
                        feature=table.columns[position],
                        condition=condition,
                        type=kind,
                        minimum=minimum,
                        maximum=maximum,
                        distinct_values=n if distinct is None else int(distinct[group]),
                        missing_values=missing_count,
                        missing_values_percentage=missing_count / n,
                    )
                )
        return profiles

    # Histogram

    def histogram(self, feature_name: str, bins: int = 15):
        return _histogram(self._whole_frame_column(feature_name), bins)

    def _whole_frame_column(self, feature_name: Any) -> pd.Series:
        """Column ``feature_name`` (first match) of the frame ``to_dataframe``
        gives, before its dtype conversion."""
        labels = self._frame_labels()
        if feature_name not in labels:
            raise ValueError(f"No feature, protected feature, prediction or target {feature_name} in dataset.")
        return self._all_data.iloc[:, labels.index(feature_name)]

    # Segment conditions

    def get_eval(self, segment: DatasetSegment, condition: str):
        cache = self._eval_cache[segment]
        if condition in cache:
            return cache[condition]
        if segment == DatasetSegment.ALL:
            frame = self._all_data
        elif segment == DatasetSegment.TRAINING:
            frame = self._x_train
        elif segment == DatasetSegment.VALIDATION:
            frame = self._x_valid
        else:
            frame = self._x_test
        mask = _evaluate_condition(frame, condition)
        cache[condition] = mask
        return mask

    @_memoised
    def get_segment_data(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        rows = None if mask == "" else self.get_eval(dataset_segment, mask)
        if dataset_segment == DatasetSegment.TRAINING:
            feature_getter, target = self.feature_training, self.target_training
        elif dataset_segment == DatasetSegment.VALIDATION:
            feature_getter, target = self.feature_validation, self.target_validation
        elif dataset_segment == DatasetSegment.TESTING:
            feature_getter, target = self.feature_testing, self.target_testing
        else:
            feature_getter, target = self.feature, self.target
        if name != self.target_name:
            return feature_getter(name, mask=mask)
        return target if rows is None else target[rows]

    @_memoised
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        if condition == "":
            if dataset_segment == DatasetSegment.ALL:
                return self.number_of_samples
            if dataset_segment == DatasetSegment.TRAINING:
                return self.number_of_training_samples
            if dataset_segment == DatasetSegment.VALIDATION:
                return self.number_of_validation_samples
            return self.number_of_testing_samples
        return int(np.sum(self.get_eval(dataset_segment, condition)))

    # Statistics

    def _segment_values(self, name: str, dataset_segment: DatasetSegment, mask: str) -> pd.Series:
        return self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)

    def _is_known_column(self, name: str) -> bool:
        return name in self.all_feature_names or name == self.target_name

    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        if not self._is_known_column(name):
            return ()
        values = self._segment_values(name, dataset_segment, mask)
        if values.dtype == object:
            # text columns repeat the same few objects: pandas need only read each object once
            return _sorted_categories(unique_objects(values.to_numpy()))
        return _sorted_categories(values.unique())

    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        if not self._is_known_column(name):
            raise ValueError(f"Unknown feature {name}")
        return len(_sorted_categories(self._segment_values(name, dataset_segment, mask).unique())) == 1

    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        return self._segment_values(name, dataset_segment, mask).median()

    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        return self._segment_values(name, dataset_segment, mask).mean()

    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Number]:
        return self._segment_values(name, dataset_segment, mask).quantile(quantile_vals).tolist()

    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        return np.min(self._segment_values(name, dataset_segment, mask))

    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        return np.max(self._segment_values(name, dataset_segment, mask))

    def feature_combined_std(
        self,
        other_dataset: "AbstractDataset[pd.DataFrame, pd.Series]",
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        mine = self._segment_values(name, dataset_segment, mask)
        theirs = other_dataset.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        return np.std(pd.concat([mine, theirs]))

    # Integrity checks

    def _check_id_names(self, ids: Sequence[str]) -> None:
        valid = self.id_feature_names
        for id_name in ids:
            if id_name not in valid:
                raise ValueError(f"{id_name} is not a valid id feature.")

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        for compared in (gt_feature, lt_feature):
            if not self._is_known_column(compared):
                raise ValueError(f"Feature or target {compared} does not exist.")
        table = pd.concat([self.all_features, self.target], axis=1)
        id_names = list(self.id_feature_names if ids is None else ids)
        if id_names:
            self._check_id_names(id_names)
        offending = _greater(table[lt_feature], table[gt_feature])
        picked = table.loc[offending, _unique_in_order([lt_feature, gt_feature])]
        if id_names:
            record_ids = _record_ids(table.loc[offending], id_names)
        else:
            record_ids = np.flatnonzero(offending)
        picked.insert(0, "order_violation_id", record_ids)
        return picked.iterrows()

    def duplicate_rows(
        self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, ids: Optional[Tuple[str, ...]] = None
    ) -> pd.DataFrame:
        """The rows that ``check_duplicate_row_violations`` yields, as one table numbered from 0."""
        id_names = list(self.id_feature_names if ids is None else ids)
        if id_names:
            self._check_id_names(id_names)
        compared_names = self.all_feature_names if duplicate_features_subset is None else duplicate_features_subset
        compared = sorted(set(compared_names))
        # side by side without a copy: only the picked rows are copied
        table = pd.concat([self.all_features, self.target], axis=1, copy=False)
        picked = table[(_duplicate_counts(table, compared) > 1).to_numpy()].reset_index(drop=True)
        if id_names:
            picked["duplicate_record_id"] = _record_ids(picked, id_names)
        else:
            picked["duplicate_record_id"] = np.arange(len(picked))
        return picked

    def check_duplicate_row_violations(
        self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        return self.duplicate_rows(duplicate_features_subset, ids).iterrows()

    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        if primary_ids is None:
            primary_ids = [n for n in _unique_in_order(self.id_feature_names) if n != id_feature]
        table = self.all_features.copy()
        if not primary_ids:
            table["missing_record_id"] = np.arange(len(table))
        picked = table.loc[table[id_feature].isnull()]
        if primary_ids:
            picked = picked.copy()
            picked["missing_record_id"] = _record_ids(picked, primary_ids)
        return picked.iterrows()

    # Metric inputs

    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        with_predictions = self.has_predictions
        features = self.features_validation
        predictions = self.prediction_validation if with_predictions else None
        target = self.target_validation
        if mask != "":
            rows = self.get_eval(DatasetSegment.VALIDATION, mask)
            features = features[rows]
            predictions = predictions[rows] if with_predictions else None
            target = target[rows]
        features = features.reset_index(drop=True)
        predictions = predictions.reset_index(drop=True) if with_predictions else None
        target = target.reset_index(drop=True)
        return features, predictions, target, None


def _nullable(dtype) -> bool:
    return isinstance(dtype, (pd.core.dtypes.dtypes.BaseMaskedDtype, pd.StringDtype))


def _numpy_column(values: pd.Series) -> pd.Series:
    """A pandas nullable column (Int64, Float64, boolean, string) as the NumPy-backed column holding the
    same values: numbers without a missing value keep their type, with one they become floats with NaN;
    texts, and booleans with a missing value, become objects with NaN for the missing ones."""
    dtype = values.dtype
    if not _nullable(dtype):
        return values
    missing = values.isna().to_numpy()
    if dtype.kind in "iuf" and not isinstance(dtype, pd.StringDtype):
        return values.astype(np.float64 if missing.any() else dtype.numpy_dtype)
    if dtype.kind == "b" and not missing.any():
        return values.astype(bool)
    converted = values.astype(object).to_numpy(copy=True)
    converted[missing] = np.nan
    return pd.Series(converted, index=values.index, name=values.name, dtype=object)


def numpy_backed(part: Any) -> Any:
    """The frame or series with its pandas nullable columns held as NumPy columns (see _numpy_column):
    the counting and the kernels read NumPy arrays, and pd.NA has no truth value."""
    if isinstance(part, pd.Series):
        return _numpy_column(part)
    if not isinstance(part, pd.DataFrame):
        return part
    nullable = [position for position, dtype in enumerate(part.dtypes) if _nullable(dtype)]
    if not nullable:
        return part
    part = part.copy(deep=False)
    for position in nullable:
        part.isetitem(position, _numpy_column(part.iloc[:, position]))
    return part


def _sorted_categories(distinct) -> Tuple[Any, ...]:
    """Distinct values in ascending order, a missing value (the first one met)
    as one category last. Values without a common order (text beside numbers)
    are ordered numbers first, then by their type's name."""
    missing = np.asarray(pd.isnull(distinct), dtype=bool)
    ordered = sorted_values(distinct[~missing])
    if missing.any():
        ordered.append(distinct[int(np.argmax(missing))])
    return tuple(ordered)


def _group_condition(group_by: Any, value: Any) -> str:
    if isinstance(value, str):
        return f'"{group_by}" = "{value}"'
    return f'"{group_by}" = {value}'


def _histogram(column: pd.Series, bins: int) -> List[List[Any]]:
    """Labels and counts of one column of the whole frame, counted as after
    pandas' ``convert_dtypes``. Only this column is converted: converting the
    whole frame for each histogram made the work grow with the square of the
    number of columns."""
    dtype = column.dtype
    if is_float_dtype(dtype):
        infinite = np.isinf(column.to_numpy(dtype=np.float64, na_value=np.nan))
        if infinite.any():
            # infinite values have no place among equal-width bins: they are counted apart, at either end
            labels, counts = _histogram(column[~infinite], bins)
            below = int(np.sum(column[infinite] < 0))
            above = int(infinite.sum()) - below
            if below:
                labels, counts = ["-inf"] + labels, [below] + counts
            if above:
                labels, counts = labels + ["inf"], counts + [above]
            return [labels, counts]
    if isinstance(dtype, np.dtype) and (dtype.kind in "iu" or dtype in (np.float32, np.float64)):
        counted = _plain_numeric_histogram(column.to_numpy(), bins)
        if counted is not None:
            return counted
    return _counted_histogram(column.convert_dtypes().dropna(), bins)


def _counted_histogram(present: pd.Series, bins: int) -> List[List[Any]]:
    """Histogram of the present values of a converted column, by pandas' own counting."""
    if len(present) == 0:
        return [[], []]  # no value to count: the profiles count the missing ones
    dtype = present.dtype
    if dtype.name == "object" or not is_numeric_dtype(dtype):
        counts = present.value_counts(sort=False)
        is_encoded = True
    else:
        distinct = present.unique()
        is_encoded = len(distinct) <= MAX_ENCODED_DISTINCT_VALUES and _all_whole(distinct)
        bin_count = len(distinct) if is_encoded else bins
        counts = present.value_counts(bins=bin_count, sort=False)
    labels = [str_index(index, is_encoded) for index in counts.index]
    count_list = [int(count) for count in counts if not pd.isna(count)]
    return [labels, count_list]


def _plain_numeric_histogram(values: np.ndarray, bins: Any) -> Optional[List[List[Any]]]:
    """Histogram of a NumPy integer or float column, or None where pandas' own
    binning must decide (no value, an infinite value, an unusual bin count).

    The conversion would give a nullable type holding the same numbers, so
    the values are counted as they are: the bins depend only on the smallest
    and largest value, and a value falls in the first bin whose right edge is
    not below it, as pandas' right-closed cut places it."""
    if not isinstance(bins, (int, np.integer)) or isinstance(bins, bool) or bins < 1:
        return None
    present = values[~np.isnan(values)] if values.dtype.kind == "f" else values
    if len(present) == 0:
        return None
    lowest, highest = present.min(), present.max()
    if values.dtype.kind == "f" and not (np.isfinite(lowest) and np.isfinite(highest)):
        return None
    distinct = _few_distinct(present)
    is_encoded = distinct is not None and _all_whole(distinct)
    bin_count = len(distinct) if is_encoded else int(bins)
    # The extremes in the type the conversion would give, so the edges are
    # computed with its arithmetic (Int64 differences do not wrap around).
    with np.errstate(invalid="ignore"):  # its test for whole numbers casts NaN
        nullable = nullable_dtype(values)
    extremes = pd.array([lowest, highest], dtype=nullable)
    # bins narrower than the float spacing of the values (integers near 2**62) fall together: one bin each
    binned, edges = pd.cut(extremes, bin_count, include_lowest=True, retbins=True, duplicates="drop")
    positions = np.searchsorted(edges, present, side="left")
    positions[present == edges[0]] = 1
    counts = np.bincount(positions - 1, minlength=len(edges) - 1)
    labels = [str_index(interval, is_encoded) for interval in binned.categories]
    return [labels, [int(count) for count in counts]]


def _few_distinct(values: np.ndarray) -> Optional[np.ndarray]:
    """The distinct values when there are at most MAX_ENCODED_DISTINCT_VALUES
    of them, else None. A leading slice with too many distinct values settles
    it without hashing the whole column."""
    if len(pd.unique(values[:4096])) > MAX_ENCODED_DISTINCT_VALUES:
        return None
    distinct = pd.unique(values)
    return distinct if len(distinct) <= MAX_ENCODED_DISTINCT_VALUES else None


def _all_whole(distinct) -> bool:
    values = np.asarray(distinct, dtype=np.float64)
    values = values[~np.isnan(values)]
    return bool(np.all(values == np.trunc(values)))


def _greater(left: pd.Series, right: pd.Series) -> np.ndarray:
    """Rows where ``left`` is greater than ``right``; a missing value on either side is never greater."""
    result = left > right
    if not isinstance(result.dtype, np.dtype):
        result = result.fillna(False)
    return result.to_numpy(dtype=bool)
