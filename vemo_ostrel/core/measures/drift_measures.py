import math
from collections import namedtuple
from functools import partial, wraps
from inspect import Parameter, signature
from typing import Any, Callable, List, Tuple

import numpy as np
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, wasserstein_distance

from vemo_ostrel import _native
from vemo_ostrel.core import _registries
from vemo_ostrel.core.calculation_handlers import (
    binned_shares,
    category_codes,
    get_calculation_handler,
    get_histogram_calculator,
    numeric_edges,
    present_values,
    scale_range,
)
from vemo_ostrel.core.measures._segments import EMPTY, Masks, segment_rows

DriftMeasure = namedtuple("DriftMeasure", ["name", "value"])

DRIFT_MEASURES = []
CONCEPT_DRIFT_MEASURES = []

_SAMPLE_KINDS = (Parameter.POSITIONAL_ONLY, Parameter.POSITIONAL_OR_KEYWORD, Parameter.KEYWORD_ONLY)


def _sample_names(measure: Callable) -> Tuple[str, ...]:
    """Names of the measure's first two parameters: the expected and the new sample."""
    try:
        parameters = signature(measure).parameters.values()
    except (TypeError, ValueError):
        return ()
    return tuple(p.name for p in parameters if p.kind in _SAMPLE_KINDS)[:2]


def binarguments(custom_measure_callable: Callable[[Tuple[List[float], List[float]]], Any]):
    # the samples are found by the measure's own parameter names where the call uses them
    sample_names = _sample_names(custom_measure_callable)
    first_name, second_name = sample_names if len(sample_names) == 2 else (None, None)

    @wraps(custom_measure_callable)
    def wrapped_metric(*args, **kwargs):
        if len(args) >= 2:
            histogram_calculator = get_histogram_calculator(type(args[0]))
            mod_args_list = list(args)
            binned_first, binned_second = histogram_calculator(args[0], args[1], **kwargs)
            mod_args_list[0] = binned_first
            mod_args_list[1] = binned_second
            mod_args = tuple(mod_args_list)
            return custom_measure_callable(*mod_args, **kwargs)

        if len(args) == 1:
            histogram_calculator = get_histogram_calculator(type(args[0]))
            argv = dict(kwargs)
            mod_args_list = list(args)
            if second_name is not None and second_name in kwargs:
                name, value = second_name, kwargs.pop(second_name)
            else:
                name, value = kwargs.popitem()
            binned_first, binned_second = histogram_calculator(args[0], value, **kwargs)
            mod_args_list[0] = binned_first
            argv[name] = binned_second
            mod_args = tuple(mod_args_list)
            return custom_measure_callable(*mod_args, **argv)

        argv = dict(kwargs)
        if len(argv) > 1:
            if first_name is not None and first_name in kwargs and second_name in kwargs:
                name1, value1 = first_name, kwargs.pop(first_name)
                name2, value2 = second_name, kwargs.pop(second_name)
            else:
                name1, value1 = kwargs.popitem()
                name2, value2 = kwargs.popitem()
            histogram_calculator = get_histogram_calculator(type(value1))
            binned_first, binned_second = histogram_calculator(value1, value2, **kwargs)
            argv[name1] = binned_first
            argv[name2] = binned_second
        return custom_measure_callable(**argv)

    return wrapped_metric


def _call_declared(measure: Callable, args: tuple, kwargs: dict) -> DriftMeasure:
    """Calls the measure with the arguments it declares; the rest are dropped."""
    parameters = signature(measure).parameters
    for parameter in parameters.values():
        if parameter.kind == Parameter.VAR_POSITIONAL:
            name = measure.__name__
            return DriftMeasure(name, measure(*args, **kwargs))
    names = list(parameters)
    arguments = dict(zip(names, args))
    for key, value in kwargs.items():
        if key in parameters:
            arguments[key] = value
    name = measure.__name__
    return DriftMeasure(name, measure(**arguments))


def drift_measure(custom_measure_callable: Callable = None, *, autobin: bool = False) -> Callable:
    """A decorator that allows an arbritray function to be decorated to return a DriftMeasure named tuple

    Args:
        custom_measure_callable: The function to be wrapped

    Returns:
        A function which returns a DriftMeaure named tuple with name set to the function name and value set to the
        return value.
    """

    def register_measure(f: Callable) -> Callable:
        """Decorate a function so that is added to the list of measures.

        Args:
            f: The function to be decorated.

        Returns:
            The unchanged function after it has been added to the list of measures.
        """
        return _registries.register_once(DRIFT_MEASURES, f)

    if custom_measure_callable is None:
        return partial(drift_measure, autobin=autobin)

    @wraps(custom_measure_callable)
    def wrapped_metric(*args, **kwargs):
        return _call_declared(custom_measure_callable, args, kwargs)

    if autobin:
        return register_measure(binarguments(wrapped_metric))
    return register_measure(wrapped_metric)


def concept_drift_measure(f: Callable) -> Callable:
    """A decorator that allows an arbritray function to be decorated to return a DriftMeasure named tuple

    Args:
        f: The function to be wrapped

    Returns:
        A function which returns a DriftMeaure named tuple with name set to the function name and value set to the
        return value.
    """

    def register_measure(f: Callable) -> Callable:
        """Decorate a function so that is added to the list of measures.

        Args:
            f: The function to be decorated.

        Returns:
            The unchanged function after it has been added to the list of measures.
        """
        return _registries.register_once(CONCEPT_DRIFT_MEASURES, f)

    return register_measure(_registries.record_wrapper(DriftMeasure, f))


def created_expected_new_histogram(
    expected_dist: List[float],
    new_dist: List[float],
    number_of_bins: int = None,
    bucket_type="bins",
    is_categorical=False,
    breakpoints: List[float] = None,
    **kwargs,
):
    return binned_shares(expected_dist, new_dist, number_of_bins, bucket_type, is_categorical, breakpoints,
                         scale_range)


def natural_log(values) -> np.ndarray:
    """Natural logarithm through the C library, as math.log and the C++ kernels take it.

    NumPy's np.log picks a SIMD loop by CPU and can differ from it in the last bit: psi computed with
    it would then differ from the kernels' split scores on some machines, and so would a best split.
    """
    values = np.asarray(values, dtype=np.float64)
    return _native.natural_log(np.ascontiguousarray(values.ravel())).reshape(values.shape)


def sub_psi(e_perc, a_perc):
    """Calculate the actual PSI value from comparing the values.
    Update the actual value to a very small number if equal to zero
    """
    if a_perc == 0:
        a_perc = 0.0001
    if e_perc == 0:
        e_perc = 0.0001
    return (e_perc - a_perc) * natural_log(e_perc / a_perc)[()]


@drift_measure(autobin=True)
def psi(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculate the PSI for a single variable given its expected and newly sampled probability distributions.

    Args:
        expected_dist: Expected probability distribution
        new_dist: New probability distribution

    Returns:
        Calculated PSI value
    """
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return None
    # sub_psi over every bin at once
    expected = np.asarray(expected_dist, dtype=np.float64)
    new = np.asarray(new_dist, dtype=np.float64)
    if len(new) < len(expected):
        raise IndexError(f"new_dist has {len(new)} bins, expected_dist {len(expected)}")
    new = new[: len(expected)]
    new = np.where(new == 0, 0.0001, new)
    expected = np.where(expected == 0, 0.0001, expected)
    return np.sum((expected - new) * natural_log(expected / new))


@drift_measure(autobin=True)
def jensen_shannon(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculate the jenson-shannon value for a single variable given its expected and
    newly sampled probability distributions.

    Args:
        expected_dist: Expected probability distribution
        new_dist: New probability distribution

    Returns:
        Calculated Jenson-shannon value
    """
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return None
    return jensenshannon(expected_dist, new_dist)


@drift_measure
def kolmogorov_smirnov(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculates the Kolmogorov-Smirnov p-value for two population samples.

    Args:
        expected_dist: List of original population values
        new_dist: List of new population values

    Returns:
        The p-value of a two tailed KS
    """
    handler = get_calculation_handler("ks_2samp", type(expected_dist))
    if handler is not None:
        return handler(expected_dist, new_dist)[1]
    # missing values are left out, as the histogram measures leave them out
    expected_dist, new_dist = present_values(expected_dist), present_values(new_dist)
    # As psi: an empty side (a segment that one dataset lacks) has no value, rather than failing the search.
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return None
    try:
        return ks_2samp(expected_dist, new_dist)[1]
    except TypeError:
        if expected_dist.dtype.kind == "O" or new_dist.dtype.kind == "O":
            return math.nan  # values without a common order (texts beside numbers) have no KS statistic
        raise


@concept_drift_measure
def earth_mover_distance(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculates the Earth-Mover distance between two categorical distributions

    Args:
        expected_dist: The expected categorical distribution
        new_dist: The comparison categorical distribution

    Returns:
        The earth mover distance between the two categorical distributions
    """
    return wasserstein_distance(expected_dist, new_dist)


@concept_drift_measure
def jensen_shannon_distance(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculates the Jensen-Shannon distance between two categorical distributions.

    Args:
        expected_dist: The expected categorical distribution
        new_dist: The comparison categorical distribution

    Returns:
        The Jensen-Shannon distance between the two categorical distributions
    """
    return jensenshannon(expected_dist, new_dist)


@concept_drift_measure
def kl_divergence(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculates the Kullback-Leibler divergence between two categorical distributions.

    Args:
        expected_dist: The expected categorical distribution
        new_dist: The comparison categorical distribution

    Returns:
        The Killback-Leiber between the two categorical distributions
    """
    return entropy(expected_dist, new_dist)


_BIN_MODES = {"bins": 0, "quantiles": 1}
_GRID_MODE, _BREAKPOINTS_MODE = 2, 3
_PSI_EMPTY, _PSI_FALLBACK = 1, 2


def psi_batch(
    expected,
    new,
    masks: Masks,
    expected_masks: Masks = None,
    *,
    number_of_bins: int = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: List[float] = None,
) -> np.ndarray:
    """`psi` of many segments in one call, binned as the default histogram handler bins.

    Segment s compares `expected` (or its rows in `expected_masks[s]`, when given) with the rows of
    `new` in `masks[s]`; the binning options are those of `psi`. Masks are a 2-D boolean array with
    one row per segment, or a sequence of boolean masks or row-position arrays.

    Returns one float per segment: the value of `psi` for that segment, NaN where `psi` gives None
    (a segment with no values on one side).
    """
    expected = np.asarray(expected)
    new = np.asarray(new)
    new_indptr, new_rows = segment_rows(masks, len(new))
    if expected_masks is None:
        expected_indptr = expected_rows = EMPTY
    else:
        expected_indptr, expected_rows = segment_rows(expected_masks, len(expected))
    n_segments = len(new_indptr) - 1
    options = dict(number_of_bins=number_of_bins, bucket_type=bucket_type, is_categorical=is_categorical,
                   breakpoints=breakpoints)

    if is_categorical:
        codes, n_codes = category_codes(np.concatenate((expected, new)))
        values, status = _native.psi_categorical_batch(
            np.ascontiguousarray(codes[: len(expected)]), expected_indptr, expected_rows,
            np.ascontiguousarray(codes[len(expected):]), new_indptr, new_rows, n_codes)
    else:
        if breakpoints is not None:
            mode, edges = _BREAKPOINTS_MODE, numeric_edges(breakpoints)
            bins = 0
        else:
            mode, edges = _BIN_MODES.get(bucket_type, _GRID_MODE), EMPTY.astype(np.float64)
            bins = 0 if number_of_bins is None else number_of_bins
            if number_of_bins is not None and (bins < 1 or bins != int(bins)):
                edges = None  # whatever the single call does with it
        numeric = expected.dtype.kind in "biuf" and new.dtype.kind in "biuf"
        if edges is None or not numeric:
            values = np.full(n_segments, np.nan)
            status = np.full(n_segments, _PSI_FALLBACK, dtype=np.int8)
        else:
            values, status = _native.psi_numeric_batch(
                np.ascontiguousarray(expected, dtype=np.float64), expected_indptr, expected_rows,
                np.ascontiguousarray(new, dtype=np.float64), new_indptr, new_rows, int(bins), mode, edges)

    for s in np.flatnonzero(status == _PSI_FALLBACK):
        # segments the kernel leaves to the single call (non-finite values, refused edges)
        rows = new_rows[new_indptr[s]:new_indptr[s + 1]]
        base = expected
        if expected_masks is not None:
            base = expected[expected_rows[expected_indptr[s]:expected_indptr[s + 1]]]
        value = psi(base, new[rows], **options).value
        values[s] = np.nan if value is None else value
    return values
