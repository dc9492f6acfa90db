"""What the feature, target and concept drift scans share: measure selection, threshold intervals and
aggregates, the threshold test, the issue cap, and the native paths of the built-in measures."""
import abc
import logging
import math
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Container, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype
from scipy import stats

from vemo_ostrel import _native
from vemo_ostrel.core.calculation_handlers import (
    categorical_counts,
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
    numeric_edges,
    present_values,
    shares_of,
)
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder
from vemo_ostrel.core.measures import (
    DriftMeasure,
    earth_mover_distance,
    jensen_shannon,
    jensen_shannon_distance,
    kl_divergence,
    kolmogorov_smirnov,
    psi,
)
from vemo_ostrel.core.snapshots.snapshot_scans._threshold_testing import (
    GLOBAL_SEGMENT_NAME,
    first_issues,
    global_segment,
)
from vemo_ostrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from vemo_ostrel.core.snapshots.types import SnapshotScanType

DEFAULT_INTERVAL = (0.5, 1.0)

# The KS measure is a p-value: drift makes it small. Without a threshold of the caller's, a p-value
# below 0.05 is an issue, whichever side the caller ignores (the default interval and the default
# ignored lower side could never flag it).
KS_NAME = "kolmogorov_smirnov"
KS_DEFAULT_INTERVAL = (0.05, 1.0)

# Features are prepared on this many threads; the heavy steps release the GIL (more threads only add
# memory: the work is bound by memory traffic).
WORKERS = min(4, os.cpu_count() or 1)

# ks_2samp computes exact p-values up to this many values per sample; above, the asymptotic one.
_KS_EXACT_LIMIT = 10000
_LARGEST_EXACT_INTEGER = 2**53

# the native per-class distances, by the measure they stand for: position in class_distances' result
_CLASS_DISTANCES = {earth_mover_distance: 0, jensen_shannon_distance: 1, kl_divergence: 2}


def drift_scan(scan_type: SnapshotScanType, description: str, parameters: Callable[[], dict]):
    """Class decorator: a drift scan's type, name, description and parameter listing, the same four
    class operations in every drift scan, which keeps AbstractSnapshotScan as its only base."""

    def decorate(cls):
        def get_scan_type(scan) -> SnapshotScanType:
            """Get the type of the scan."""
            return scan_type

        def get_scan_name(scan) -> str:
            """Get the name of the scan."""
            return scan.SCAN_NAME

        def get_description(scan) -> str:
            """Get a description for what the scan does."""
            return description

        def get_scan_parameters(scan) -> dict:
            """Get a dictionary of the scan parameters."""
            return parameters()

        for operation in (get_scan_type, get_scan_name, get_description, get_scan_parameters):
            operation.__qualname__ = f"{cls.__qualname__}.{operation.__name__}"
            setattr(cls, operation.__name__, classmethod(operation))
        abc.update_abstractmethods(cls)
        return cls

    return decorate


def text_form(mapping: Mapping) -> str:
    """{'key': value, ...} in insertion order, inner mappings written the same way."""
    items = []
    for key, value in mapping.items():
        text = text_form(value) if isinstance(value, Mapping) else str(value)
        items.append(f"'{key}': {text}")
    return "{" + ", ".join(items) + "}"


def started(log: logging.Logger, kind: str, snapshot, registry: Sequence[Callable],
            names: Optional[Iterable[str]]) -> List[Callable]:
    """The start of every drift scan's execute ("drift" or "concept drift" its kind): the snapshot's
    two datasets checked, then the measures chosen, in registry order: all of them, or those whose
    name is among `names`."""
    log.info("Starting scan execution.")
    if snapshot.dataset is None or snapshot.comparison_dataset is None:
        raise ValueError(f"A {kind} scan requires a snapshot with a dataset and a matching comparison dataset.")
    wanted = None if names is None else set(names)
    measures = [measure for measure in registry if wanted is None or measure.__name__ in wanted]
    if not measures:
        raise ValueError(f"No appplicable {kind} measures available.")
    return measures


def _defaulted(name: str, threshold_lookup: Optional[Mapping]) -> bool:
    return threshold_lookup is None or name not in threshold_lookup


def _interval(name: str, threshold_lookup: Optional[Mapping]) -> Tuple[float, float]:
    if not _defaulted(name, threshold_lookup):
        return threshold_lookup[name]
    return KS_DEFAULT_INTERVAL if name == KS_NAME else DEFAULT_INTERVAL


def _ignored_sides(name: str, threshold_lookup: Optional[Mapping], ignore_thresholds) -> Tuple[bool, bool]:
    ignore_lower, ignore_upper = ignore_thresholds
    if name == KS_NAME and _defaulted(name, threshold_lookup):
        return False, ignore_upper
    return ignore_lower, ignore_upper


def _keys(prefix: str, name: str) -> Tuple[str, str]:
    return f"{prefix}_({name})_below_threshold", f"{prefix}_({name})_above_threshold"


def issue_aggregates(
    drift_measures: Sequence[Callable], threshold_lookup: Optional[Mapping], ignore_thresholds, prefix: str
) -> Dict[str, IssueAggregate]:
    flags = tuple(ignore_thresholds)
    _, _ = flags  # a pair, or the unpacking error, even with no measure to use it
    aggregates: Dict[str, IssueAggregate] = {}
    for ameasure in drift_measures:
        name = ameasure.__name__
        below, above = _keys(prefix, name)
        interval = _interval(name, threshold_lookup)
        ignore_lower, ignore_upper = _ignored_sides(name, threshold_lookup, flags)
        if not ignore_lower:
            aggregates[below] = IssueAggregate(name=prefix + "_below_threshold", threshold=interval, measure=ameasure)
        if not ignore_upper:
            aggregates[above] = IssueAggregate(name=prefix + "_above_threshold", threshold=interval, measure=ameasure)
    return aggregates


def threshold_from_value(value, name: str, threshold_lookup: Optional[Mapping], ignore_thresholds):
    """(lowest passing value, highest passing value, configured interval); an ignored side moves just
    far enough to take the value in."""
    ignore_lower, ignore_upper = _ignored_sides(name, threshold_lookup, ignore_thresholds)
    interval = _interval(name, threshold_lookup)
    lower, upper = interval
    min_threshold, max_threshold = lower, upper
    if ignore_lower:
        min_threshold = lower if lower < value else value
    if ignore_upper:
        max_threshold = upper if upper > value else value
    return min_threshold, max_threshold, interval


def test_values(
    drift_measures: Sequence[Callable],
    measured: Iterable[Tuple[str, str, Any]],
    threshold_lookup: Optional[Mapping],
    ignore_thresholds,
    prefix: str,
    log: logging.Logger,
) -> ScanResult:
    """The global segment, the issues and the aggregates of (feature, measure name, value) triples."""
    issue_builder = IssueBuilder()
    measures_lookup = {ameasure.__name__: ameasure for ameasure in drift_measures}
    segment = global_segment(measures_lookup)
    aggregates = issue_aggregates(drift_measures, threshold_lookup, ignore_thresholds, prefix)
    issues = []
    for afeature, ameasure_name, ameasure_value in measured:
        below, above = _keys(prefix, ameasure_name)
        if ameasure_value is None or ameasure_value is pd.NA:
            ameasure_value = math.nan  # no value is tested as a NaN
        min_threshold, max_threshold, interval = threshold_from_value(
            ameasure_value, ameasure_name, threshold_lookup, ignore_thresholds
        )
        if min_threshold <= ameasure_value and ameasure_value <= max_threshold:
            for key in (below, above):
                if key in aggregates:
                    aggregates[key].add_issue_tested()
            continue
        found, other = (below, above) if min_threshold > ameasure_value else (above, below)
        if found not in aggregates:
            # only a NaN on an ignored side gets here: it passes, and says so
            for key in (below, above):
                if key in aggregates:
                    aggregates[key].add_issue_tested()
            log.warning("Measure '%s' of feature '%s' has no value (%s); it passes as clean.", ameasure_name,
                        afeature, ameasure_value)
            continue
        if other in aggregates:
            aggregates[other].add_issue_tested()
        issue = (
            issue_builder.reset()
            .add_issue_name(aggregates[found].name)
            .add_feature_name(afeature)
            .add_measure(measures_lookup.get(ameasure_name), ameasure_value)
            .add_segment(GLOBAL_SEGMENT_NAME)
            .add_threshold(interval)
            .build()
        )
        aggregates[found].add_issue_found(issue)
        issues.append(issue)
    return ScanResult(segments=[segment], issues=issues, aggregate_issues=list(aggregates.values()), metrics={})


def tested(scan, drift_measures, calculated_measures, thresholds, ignore_lower_threshold: bool,
           ignore_upper_threshold: bool, issue_storage_limit: Optional[int], **more) -> ScanResult:
    """The end of every drift scan's execute: the scan's own test, then the issue cap, which cuts the
    issue list alone (the aggregates keep counting every issue found)."""
    results = scan.test_metrics(drift_measures=drift_measures, calculated_measures=calculated_measures,
                                threshold_lookup=thresholds,
                                ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold), **more)
    scan.log.info("Completed scan execution.")
    return ScanResult(segments=results.segments, issues=first_issues(results.issues, issue_storage_limit),
                      aggregate_issues=results.aggregate_issues, metrics=results.metrics)


# ---------------------------------------------------------------------------------------------
# Built-in measures on the native kernels. Each gives what calling the registered measure gives;
# where it cannot (a back-end handler, NaN, small samples), the measure itself is called.
# ---------------------------------------------------------------------------------------------


def _as_float64(values: np.ndarray) -> Optional[np.ndarray]:
    kind = values.dtype.kind
    if kind in "fb":
        return np.ascontiguousarray(values, dtype=np.float64)
    if kind in "iu":
        if len(values) and (values.min() < -_LARGEST_EXACT_INTEGER or values.max() > _LARGEST_EXACT_INTEGER):
            return None
        return np.ascontiguousarray(values, dtype=np.float64)
    return None


def _numeric_histograms(first: np.ndarray, second: np.ndarray, breakpoints):
    """The default handler's histograms of two numeric samples over explicit breakpoints, or None."""
    edges = None if breakpoints is None else numeric_edges(breakpoints)
    if edges is None or first.dtype.kind not in "biuf" or second.dtype.kind not in "biuf":
        return None
    first, second = present_values(first), present_values(second)
    if not len(first) or not len(second):
        return None
    return tuple(_native.bin_counts(np.ascontiguousarray(x, dtype=np.float64), edges) / len(x) for x in (first, second))


def _ks_asymptotic_pvalue(statistic: float, n_first: int, n_second: int):
    # ks_2samp's two-sided p-value for samples too large for its exact computation
    m, n = sorted([float(n_first), float(n_second)], reverse=True)
    en = m * n / (m + n)
    return np.clip(stats.kstwo.sf(statistic, np.round(en)), 0, 1)


class Categories:
    """One coding of the pooled values of two text samples, shared by their histograms and their
    KS statistic: codes in order of first appearance, as the histogram handler codes them."""

    def __init__(self, expected: np.ndarray, new: np.ndarray):
        self.n_expected, self.n_new = len(expected), len(new)
        combined = np.concatenate((expected, new))
        codes, self.expected_counts, self.new_counts = categorical_counts(combined, self.n_expected)
        # code k first occurs where the running largest code steps up to k
        before = np.empty_like(codes)
        before[:1] = -1
        np.maximum.accumulate(codes[:-1], out=before[1:])
        self.values = combined[codes > before]

    def histograms(self) -> Tuple[List[float], List[float]]:
        return shares_of(self.expected_counts, self.n_expected), shares_of(self.new_counts, self.n_new)

    def ks_statistic(self) -> Optional[float]:
        """None unless every category is a text (ks_2samp orders them as text)."""
        if pd.isnull(self.values).any() or infer_dtype(self.values, skipna=False) != "string":
            return None
        order = np.argsort(self.values, kind="stable")
        return _native.ks_statistic_counts(self.expected_counts[order], self.new_counts[order])


def ks_pvalue(expected, new, categories: Optional[Categories] = None):
    """The p-value of ks_2samp(expected, new) for large samples of numbers or of texts, else None."""
    first, second = np.asarray(expected), np.asarray(new)
    if first.ndim != 1 or second.ndim != 1:
        return None
    # the measure leaves missing values out
    n_first, n_second = len(first), len(second)
    first, second = present_values(first), present_values(second)
    if (len(first), len(second)) != (n_first, n_second):
        categories = None
    if min(len(first), len(second)) == 0:
        return None
    if max(len(first), len(second)) <= _KS_EXACT_LIMIT:
        return None
    first_numbers, second_numbers = _as_float64(first), _as_float64(second)
    if first_numbers is not None and second_numbers is not None:
        # ks_2samp takes a float sample whose sum is NaN (+inf with -inf) for one holding NaN
        with np.errstate(invalid="ignore", over="ignore"):
            if any(sample.dtype.kind == "f" and np.isnan(np.sum(sample)) for sample in (first, second)):
                return None
        statistic = _native.ks_statistic(first_numbers, second_numbers)
    elif first.dtype.kind == "O" and second.dtype.kind == "O":
        statistic = (categories or Categories(first, second)).ks_statistic()
        if statistic is None:
            return None
    else:
        return None
    if math.isnan(statistic):
        return None
    return _ks_asymptotic_pvalue(statistic, len(first), len(second))


def builtin_drift_values(
    drift_functions: Sequence[Callable], base_sample, comparison_sample, is_categorical: bool, breakpoints, kwargs
) -> Dict[Callable, Any]:
    """DriftMeasure (or the error it raised) of each built-in measure among `drift_functions` that has
    a faster road: psi and jensen_shannon share one histogram, kolmogorov_smirnov runs natively, and
    text categories are coded once for all three."""
    if "is_categorical" in kwargs or "breakpoints" in kwargs:
        return {}  # the measure's own call fails on the repeated argument
    call_kwargs = dict(is_categorical=is_categorical, breakpoints=breakpoints, **kwargs)
    values: Dict[Callable, Any] = {}
    binned = [ameasure for ameasure in (psi, jensen_shannon) if ameasure in drift_functions]
    with_ks = kolmogorov_smirnov in drift_functions and get_calculation_handler("ks_2samp", type(base_sample)) is None
    handler = get_histogram_calculator(type(base_sample))
    # the default handler's histograms depend on the samples and breakpoints alone
    default_histograms = not kwargs and handler is default_histogram_handler
    categories = histograms = None
    first, second = np.asarray(base_sample), np.asarray(comparison_sample)
    if default_histograms and first.ndim == second.ndim == 1 and len(first) and len(second):
        if is_categorical and first.dtype.kind == second.dtype.kind == "O" and (binned or with_ks):
            categories = Categories(first, second)
            histograms = categories.histograms()
        elif not is_categorical and binned:
            histograms = _numeric_histograms(first, second, breakpoints)
    if len(binned) == 2 or (binned and histograms is not None):
        try:
            if histograms is None:
                histograms = handler(base_sample, comparison_sample, **call_kwargs)
            for ameasure in binned:
                # the registered entry bins its samples, then calls this with the two histograms
                values[ameasure] = ameasure.__wrapped__(*histograms, **call_kwargs)
        except Exception as error:  # raised where the measure runs, as its own call would
            for ameasure in binned:
                values.setdefault(ameasure, error)
    if with_ks:
        pvalue = ks_pvalue(base_sample, comparison_sample, categories)
        if pvalue is not None:
            values[kolmogorov_smirnov] = DriftMeasure(kolmogorov_smirnov.__name__, pvalue)
    return values


class PreparedFeature:
    """A feature's samples, classing and breakpoints, and its built-in measure values."""

    def __init__(self, samples: tuple, values: Dict[Callable, Any], name: str = "", log: logging.Logger = None):
        self.samples = samples
        self.values = values
        self.name = name
        self.log = log or logging.getLogger(__name__)

    def measure(self, ameasure: Callable, kwargs: Mapping) -> DriftMeasure:
        value = self.values.get(ameasure)
        if isinstance(value, BaseException):
            raise value
        if value is None:
            base_sample, comparison_sample, is_categorical, breakpoints = self.samples
            value = ameasure(
                base_sample, comparison_sample, is_categorical=is_categorical, breakpoints=breakpoints, **kwargs
            )
        if _no_number(value) and np.asarray(self.samples[0]).dtype.kind == "O":
            # values the measure cannot take (texts beside numbers): this feature has no value, the scan
            # goes on with the others
            self.log.warning("Measure '%s' cannot take the values of feature '%s' (values without a common "
                             "order); its value is NaN.", ameasure.__name__, self.name)
        return value


def _no_number(record) -> bool:
    value = getattr(record, "value", None)
    return isinstance(value, float) and math.isnan(value)


def prepared_features(
    names: Sequence[str], prepare: Callable[[str], tuple], drift_functions: Sequence[Callable], kwargs: Mapping,
    parallel: bool, start_first: Container[str] = (), log: logging.Logger = None,
) -> Iterator[Tuple[str, PreparedFeature]]:
    """(name, prepared feature) in the order of `names`, worked out ahead on threads when `parallel`.

    `prepare(name)` gives (base sample, comparison sample, is_categorical, breakpoints); its error is
    raised when its feature's turn comes. Features in `start_first` (text columns, whose coding holds
    the GIL) are started before the others, so that the others' work overlaps theirs."""

    def work(name: str) -> PreparedFeature:
        samples = prepare(name)
        return PreparedFeature(samples, builtin_drift_values(drift_functions, *samples, kwargs), name, log)

    if not parallel or len(names) < 2:
        for name in names:
            yield name, work(name)
        return
    executor = ThreadPoolExecutor(max_workers=WORKERS)
    try:
        futures = {}
        for name in sorted(dict.fromkeys(names), key=lambda name: name not in start_first):
            futures[name] = executor.submit(work, name)
        for name in names:
            yield name, futures[name].result()
    finally:
        executor.shutdown(wait=True, cancel_futures=True)


def concept_drift_value(adrift_measure: Callable, base_table: np.ndarray, comparison_table: np.ndarray, distances):
    """(name, value) of one measure on one feature: the largest distance over the feature classes,
    each NaN counted as 0. `distances` are the native per-class distances of both tables, or None."""
    position = _CLASS_DISTANCES.get(adrift_measure)
    if distances is not None and position is not None:
        per_class = distances[position]
        return adrift_measure.__name__, float(np.max(np.where(np.isnan(per_class), 0.0, per_class)))
    first = adrift_measure(base_table[:, 0], comparison_table[:, 0])
    adrift_name, adistance = first.name, first.value
    if math.isnan(adistance):
        adistance = 0.0
    for i in range(1, base_table.shape[1]):
        adist = adrift_measure(base_table[:, i], comparison_table[:, i]).value
        if math.isnan(adist):
            adist = 0.0
        if not adistance > adist:
            adistance = adist
    return adrift_name, adistance


def class_distances(drift_functions: Sequence[Callable], base_table: np.ndarray, comparison_table: np.ndarray):
    """The native per-class distances of two tables, or None where the measures must run themselves."""
    if not any(adrift_measure in _CLASS_DISTANCES for adrift_measure in drift_functions):
        return None
    base_table, comparison_table = np.asarray(base_table), np.asarray(comparison_table)
    if (
        base_table.ndim != 2
        or base_table.shape != comparison_table.shape
        or 0 in base_table.shape
        or base_table.dtype.kind not in "fiub"
        or comparison_table.dtype.kind not in "fiub"
    ):
        return None
    return _native.class_distances(
        np.ascontiguousarray(base_table, dtype=np.float64), np.ascontiguousarray(comparison_table, dtype=np.float64)
    )
