"""Dataset utilities: a bounded cache, feature role lists, row hashing,
column guessing, splitting, histogram breakpoints and conditional target
probabilities."""

from __future__ import annotations

import os
from collections import OrderedDict
from collections.abc import MutableMapping
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, Dict, Hashable, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

from vemo_ostrel import _native
from vemo_ostrel.core._factorize import factorize, factorize_objects, sorted_values
from vemo_ostrel.core.calculation_handlers import time_as_numbers
from vemo_ostrel.core.datasets._row_hash import PdEncoder, hash_columns, hash_pandas_df, str_index
from vemo_ostrel.core.utils import categorical_mask, column_blocks, guess_cont_cat_col, split_dataset

if TYPE_CHECKING:
    from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset

__all__ = [
    "Cache",
    "PdEncoder",
    "calculate_conditional_probs",
    "calculate_conditionals_from_counter",
    "calculate_histogram_bin_breakpoints",
    "sample_bin_breakpoints",
    "detect_mixed_types",
    "ensure_mutual_exclusion",
    "guess_cont_cat_col",
    "hash_columns",
    "hash_pandas_df",
    "split_dataset",
    "str_index",
]

# Scott's rule can ask for an unbounded number of bins when one outlier sits
# far from a narrow bulk of values; beyond this many breakpoints the range is
# cut into equal steps instead.
MAX_HISTOGRAM_BREAKPOINTS = 10_000

SCOTT_FACTOR = 3.49
RICE_FACTOR = 2.0
ONE_THIRD = 0.3333333333333333
SPREAD_THRESHOLD = 0.0
FALLBACK_BIN_COUNT = 1

# features whose conditional tables are worked out side by side
CONDITIONAL_PROBS_WORKERS = min(4, os.cpu_count() or 1)


class Cache(MutableMapping):
    """Mapping of fixed capacity that drops its least recently used entry.

    Reads (membership tests included) and writes count as use. Iteration walks
    a snapshot of the keys, least recently used first, so reading values while
    walking is safe.
    """

    def __init__(self, maxlen: int = 32, items: Optional[Iterable[Tuple[Hashable, Any]]] = None):
        self._maxlen = maxlen
        self.d: OrderedDict = OrderedDict()
        if items is not None:
            for key, value in items:
                self[key] = value

    @property
    def maxlen(self) -> int:
        return self._maxlen

    def __getitem__(self, key):
        self.d.move_to_end(key)
        return self.d[key]

    def __setitem__(self, key, value) -> None:
        if key in self.d:
            self.d.move_to_end(key)
        elif len(self.d) == self.maxlen:
            # With a capacity of 0 the store is empty and this raises KeyError.
            self.d.popitem(last=False)
        self.d[key] = value

    def __delitem__(self, key) -> None:
        del self.d[key]

    def __iter__(self) -> Iterator:
        return iter(list(self.d))

    def __len__(self) -> int:
        return len(self.d)

    def popitem(self) -> Tuple[Hashable, Any]:
        # The least recently used entry, without the reorder a read would make.
        return self.d.popitem(last=False)


def ensure_mutual_exclusion(new_list: Sequence[str], other_lists: Sequence[Sequence[str]]) -> None:
    """Remove the names of ``new_list`` from each list in ``other_lists``, in
    place: each occurrence in ``new_list`` removes at most one occurrence."""
    for other in other_lists:
        for name in new_list:
            if name in other:
                other.remove(name)


def detect_mixed_types(adataframe_or_series: Union[pd.DataFrame, pd.Series]) -> List[str]:
    """Columns whose values mix integers with other kinds (pandas infers a
    "mixed-..." type); for a series, its name as text, if mixed."""
    if isinstance(adataframe_or_series, pd.DataFrame):
        frame = adataframe_or_series
        mixed = np.zeros(frame.shape[1], dtype=bool)
        for positions, values in column_blocks(frame):
            if isinstance(values, np.ndarray) and values.dtype.kind in "biufcmM":
                continue  # typed by their dtype alone: never mixed
            columns = values if values.ndim == 2 else [values]
            mixed[positions] = [infer_dtype(column).startswith("mixed-") for column in columns]
        return list(frame.columns[mixed])
    if infer_dtype(adataframe_or_series).startswith("mixed-"):
        return [str(adataframe_or_series.name)]
    return []


def calculate_histogram_bin_breakpoints(
    base_dataset: "AbstractDataset",
    comparison_dataset: "AbstractDataset",
    feature_name: str,
    method="scott",
) -> np.ndarray:
    """Common, ascending bin boundaries of a feature over two datasets.

    "rice" selects Rice's rule (ceil(2 n^(1/3)) equal bins); anything else
    Scott's (width 3.49 s / n^(1/3), starting at the combined minimum). At most
    ``MAX_HISTOGRAM_BREAKPOINTS`` boundaries are returned.
    """
    n_samples = base_dataset.number_of_samples + comparison_dataset.number_of_samples
    spread = None if method == "rice" else base_dataset.feature_combined_std(comparison_dataset, name=feature_name)
    # The built-in max/min keep the base value unless the comparison value is
    # strictly beyond it, so a NaN on the base side stays.
    hi = max(base_dataset.feature_max(feature_name), comparison_dataset.feature_max(feature_name))
    lo = min(base_dataset.feature_min(feature_name), comparison_dataset.feature_min(feature_name))
    return _breakpoints(n_samples, spread, hi, lo, method)


def sample_bin_breakpoints(base_sample: pd.Series, comparison_sample: pd.Series, method="scott") -> np.ndarray:
    """What calculate_histogram_bin_breakpoints gives for two pandas datasets whose columns (over
    all rows) these are, computed from the columns in hand instead of read again."""
    spread = None if method == "rice" else np.std(pd.concat([base_sample, comparison_sample]))
    hi = max(np.max(base_sample), np.max(comparison_sample))
    lo = min(np.min(base_sample), np.min(comparison_sample))
    return _breakpoints(len(base_sample) + len(comparison_sample), spread, hi, lo, method)


def bin_breakpoints(n_samples: int, spread, hi, lo) -> np.ndarray:
    """Scott's breakpoints from a back-end's aggregates of a feature over two datasets."""
    return _breakpoints(n_samples, spread, hi, lo, "scott")


def _breakpoints(n_samples: int, spread, hi, lo, method: str) -> np.ndarray:
    hi, lo, spread = _as_number(hi), _as_number(lo), _as_number(spread)
    if method == "rice":
        bin_count = int(np.ceil(RICE_FACTOR * n_samples**ONE_THIRD))
    elif spread > SPREAD_THRESHOLD:
        with np.errstate(over="ignore", invalid="ignore"):
            width = (SCOTT_FACTOR * spread) / n_samples**ONE_THIRD
            bin_count = (hi - lo) / width
        if not bin_count > 0:
            # a spread beyond the largest float leaves no width to count bins in: one bin
            bin_count = 1
    else:
        bin_count = FALLBACK_BIN_COUNT

    # arange(0, k + 1) holds ceil(k) + 1 values, so more than the cap exactly
    # when k > cap - 1.
    if bin_count > MAX_HISTOGRAM_BREAKPOINTS - 1:
        bin_count = MAX_HISTOGRAM_BREAKPOINTS - 1

    breakpoints = np.arange(0, bin_count + 1) / bin_count
    breakpoints *= hi - lo
    breakpoints += lo
    return breakpoints


def _as_number(value):
    # booleans have no subtraction: their breakpoints are those of 0 and 1; dates and durations are
    # binned on the nanoseconds they hold, as the drift measures read them
    if value is None:
        return np.nan  # a column without values (a back-end's minimum of no rows)
    if isinstance(value, (bool, np.bool_)):
        return float(value)
    if isinstance(value, (pd.Timestamp, pd.Timedelta, np.datetime64, np.timedelta64)):
        return np.nan if pd.isnull(value) else float(pd.Timestamp(value).value if isinstance(
            value, (pd.Timestamp, np.datetime64)) else pd.Timedelta(value).value)
    return value


def calculate_conditionals_from_counter(
    target_counter: Dict[Any, int],
    feature_counter: Dict[Any, int],
    target_values: List[Any],
    feature_values: List[Any],
) -> np.ndarray:
    """Table of P(target class | feature class) for one dataset.

    Rows are the target counter's keys and columns the feature counter's keys,
    each sorted ascending. ``target_values`` and ``feature_values`` give each
    sample's class keys in the same sample order. Samples with a missing key on
    either side are left out; a column without samples holds 0.0.
    """
    target_keys = sorted(target_counter)
    feature_keys = sorted(feature_counter)
    target_codes = _codes_of_keys(target_keys, target_values)
    feature_codes = _codes_of_keys(feature_keys, feature_values)
    return _conditional_table(target_codes, len(target_keys), feature_codes, len(feature_keys))


def calculate_conditional_probs(
    base_dataset: "AbstractDataset",
    comparison_dataset: "AbstractDataset",
    number_of_bins: int = 10,
) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
    """Per feature, the pair (base table, comparison table) of target class
    probabilities given each feature class.

    Categorical variables are classed by value over the values of both
    datasets; others by quantile bin (1 to ``number_of_bins``) against the
    quantiles of both datasets pooled. Every bin is a row or column on both
    sides, so the two tables of a feature have the same shape whenever both
    datasets class the target the same way. Samples with a missing target or
    feature value are left out of that feature's tables.
    """
    targets = (_in_memory(base_dataset.target), _in_memory(comparison_dataset.target))
    base_target_categorical = base_dataset.is_target_categorical()
    comparison_target_categorical = comparison_dataset.is_target_categorical()
    base_target_keys, (base_target_codes, comparison_target_codes) = _classes(
        targets, base_target_categorical, number_of_bins
    )
    comparison_target_keys = base_target_keys
    if comparison_target_categorical != base_target_categorical:
        comparison_target_keys, (_, comparison_target_codes) = _classes(
            targets, comparison_target_categorical, number_of_bins
        )
    categorical = base_dataset.categorical_features

    def tables(name: str) -> Tuple[np.ndarray, np.ndarray]:
        parts = (_in_memory(base_dataset.feature(name)), _in_memory(comparison_dataset.feature(name)))
        if name in categorical:
            keys, (base_codes, comparison_codes) = _classes(parts, True, number_of_bins)
            return (
                _conditional_table(base_target_codes, len(base_target_keys), base_codes, len(keys)),
                _conditional_table(comparison_target_codes, len(comparison_target_keys), comparison_codes, len(keys)),
            )
        numbers = [_as_numbers(part) for part in parts]
        cuts = _quantile_cuts(numbers, number_of_bins)
        return (
            _binned_table(base_target_codes, len(base_target_keys), numbers[0], cuts, number_of_bins),
            _binned_table(comparison_target_codes, len(comparison_target_keys), numbers[1], cuts, number_of_bins),
        )

    # Features side by side: the quantiles and the counting release the GIL. Categorical ones, whose
    # coding holds it, start first so that the others overlap them.
    names = list(base_dataset.feature_names)
    executor = ThreadPoolExecutor(max_workers=CONDITIONAL_PROBS_WORKERS)
    try:
        started = {name: executor.submit(tables, name) for name in sorted(names, key=lambda n: n not in categorical)}
        return {name: started[name].result() for name in names}
    finally:
        executor.shutdown(wait=True, cancel_futures=True)


def _in_memory(column):
    """A column of a back-end frame (one column, rows in the dataset's order) as a pandas series; the
    tables pair each feature value with its row's target."""
    if isinstance(column, (pd.Series, pd.DataFrame, np.ndarray)) or not hasattr(column, "toPandas"):
        return column
    return column.toPandas().iloc[:, 0]


def _classes(parts, is_categorical: bool, number_of_bins: int) -> Tuple[list, List[np.ndarray]]:
    """Class keys (ascending) of a variable over all its parts (samples), and
    each part's samples' positions among them, -1 for a missing value.

    Categorical: the keys are every distinct value of the parts. Otherwise the
    keys are the bins 1..number_of_bins, bin i holding the values with i pooled
    quantile cut points (levels 0, 1/b, ..., (b-1)/b) at or below them; every
    bin is a key, whether or not a value falls into it.
    """
    if is_categorical:
        pooled = np.concatenate(parts)
        # missing values get -1
        codes, uniques = factorize_objects(pooled) if pooled.dtype.kind == "O" else factorize(pooled)
        keys = sorted_values(uniques)
        if len(keys):
            position = pd.Index(keys, dtype=object).get_indexer(uniques)
            codes = np.where(codes >= 0, position[codes], -1)
        return keys, np.split(codes, np.cumsum([len(part) for part in parts[:-1]]))
    numbers = [_as_numbers(part) for part in parts]
    cuts = _quantile_cuts(numbers, number_of_bins)
    return list(range(1, number_of_bins + 1)), [_digitized(part, cuts) for part in numbers]


def _as_numbers(values) -> np.ndarray:
    """The values as floats, NaN where one is missing."""
    values = np.asarray(time_as_numbers(np.asarray(values)))
    if values.dtype.kind in "biuf":
        return np.ascontiguousarray(values, dtype=np.float64)
    present = ~pd.isnull(values)
    numbers = np.full(len(values), np.nan)
    numbers[present] = values[present].astype(np.float64)
    return numbers


def _quantile_cuts(numbers: List[np.ndarray], number_of_bins: int) -> Optional[np.ndarray]:
    """Cut points at the quantiles (levels 0, 1/b, ..., (b-1)/b) of the values of all parts pooled;
    None when there is no value."""
    pooled = np.concatenate(numbers)
    pooled = pooled[~np.isnan(pooled)]
    if not pooled.size:
        return None
    return quantile_cuts(pooled, np.arange(number_of_bins) / number_of_bins)


def quantile_cuts(present: np.ndarray, levels: np.ndarray) -> np.ndarray:
    """numpy.quantile of values without NaN; where an infinite value makes the interpolation NaN
    (inf - inf), the lower of the two values stands instead, so the cuts stay ascending."""
    cuts = np.quantile(present, levels)
    undefined = np.isnan(cuts)
    if undefined.any():
        cuts[undefined] = np.quantile(present, np.asarray(levels)[undefined], method="lower")
    return cuts


def _native_cuts(cuts: Optional[np.ndarray]) -> bool:
    # what the kernels accept: at least one cut point, ascending, no NaN
    return cuts is not None and len(cuts) > 0 and not np.isnan(cuts).any() and bool((cuts[:-1] <= cuts[1:]).all())


def _digitized(numbers: np.ndarray, cuts: Optional[np.ndarray]) -> np.ndarray:
    """Bin (0-based) of each value, -1 for a missing value."""
    if _native_cuts(cuts):
        return _native.digitize_codes(numbers, cuts)
    codes = np.full(len(numbers), -1, dtype=np.int64)
    if cuts is not None:
        present = ~np.isnan(numbers)
        codes[present] = np.digitize(numbers[present], cuts) - 1
    return codes


def _binned_table(target_codes: np.ndarray, n_target: int, numbers: np.ndarray, cuts, number_of_bins: int):
    """Conditional table of a numeric feature's quantile bins; digitized and counted in one pass."""
    n_bins = max(number_of_bins, 0)
    if _native_cuts(cuts) and len(cuts) == n_bins:
        table = _native.conditional_table_binned(np.ascontiguousarray(target_codes, dtype=np.int64), n_target,
                                                 numbers, cuts)
        return table.reshape(n_target, n_bins)
    return _conditional_table(target_codes, n_target, _digitized(numbers, cuts), n_bins)


def _codes_of_keys(keys: list, values) -> np.ndarray:
    """Position of each value among ``keys``, -1 for a missing value."""
    values = np.asarray(values, dtype=object)
    present = ~pd.isnull(values)
    codes = np.full(len(values), -1, dtype=np.intp)
    codes[present] = pd.Index(keys, dtype=object).get_indexer(values[present])
    if (codes[present] < 0).any():
        raise ValueError("A class value is not among the keys of its counter")
    return codes


def _conditional_table(target_codes: np.ndarray, n_target: int, feature_codes: np.ndarray, n_feature: int) -> np.ndarray:
    """T x F table of c(i, j) / c(j), computed as (c(i, j) / n) / (c(j) / n)
    over the samples that have both classes; 0.0 where c(j) is 0."""
    table = _native.conditional_table(
        np.ascontiguousarray(target_codes, dtype=np.int64), n_target,
        np.ascontiguousarray(feature_codes, dtype=np.int64), n_feature,
    )
    return table.reshape(n_target, n_feature)
