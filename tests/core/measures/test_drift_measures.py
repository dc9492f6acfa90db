"""Drift and concept-drift measures: declaration, registries, argument binning and values."""
import functools
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

import vemo_ostrel.core.measures as measures_package
from vemo_ostrel.core import calculation_handlers as ch
from vemo_ostrel.core.measures.drift_measures import (
    CONCEPT_DRIFT_MEASURES,
    DRIFT_MEASURES,
    DriftMeasure,
    binarguments,
    concept_drift_measure,
    drift_measure,
    earth_mover_distance,
    jensen_shannon,
    jensen_shannon_distance,
    kl_divergence,
    kolmogorov_smirnov,
    psi,
    psi_batch,
    sub_psi,
)


@pytest.fixture(autouse=True)
def restore_registries():
    drift, concept = list(DRIFT_MEASURES), list(CONCEPT_DRIFT_MEASURES)
    histogram = dict(ch.HISTOGRAM_CALCULATION_HANDLERS)
    generic = {name: dict(inner) for name, inner in ch.GENERIC_CALCULATION_HANDLERS.items()}
    yield
    DRIFT_MEASURES[:] = drift
    CONCEPT_DRIFT_MEASURES[:] = concept
    ch.HISTOGRAM_CALCULATION_HANDLERS.clear()
    ch.HISTOGRAM_CALCULATION_HANDLERS.update(histogram)
    ch.GENERIC_CALCULATION_HANDLERS.clear()
    ch.GENERIC_CALCULATION_HANDLERS.update(generic)


def bare(measure):
    """The measure function under its record (and binning) wrappers."""
    while hasattr(measure, "__wrapped__"):
        measure = measure.__wrapped__
    return measure


class Sample(list):
    """A sample type with a histogram handler of its own."""


@pytest.fixture
def recording_calculator():
    calls = []

    def calculator(first, second, **kwargs):
        calls.append((first, second, kwargs))
        return ("binned", first), ("binned", second)

    ch.register_histogram_handler(Sample, calculator)
    return calls


# ---- registries and package ---------------------------------------------------------------------


def test_registries_after_import():
    assert [m.__name__ for m in DRIFT_MEASURES] == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert DRIFT_MEASURES == [psi, jensen_shannon, kolmogorov_smirnov]
    assert CONCEPT_DRIFT_MEASURES == [earth_mover_distance, jensen_shannon_distance, kl_divergence]
    assert [m.__name__ for m in CONCEPT_DRIFT_MEASURES] == ["earth_mover_distance", "jensen_shannon_distance",
                                                            "kl_divergence"]
    assert measures_package.DRIFT_MEASURES is DRIFT_MEASURES
    assert measures_package.CONCEPT_DRIFT_MEASURES is CONCEPT_DRIFT_MEASURES
    assert len(measures_package.__all__) == 24
    assert all(hasattr(measures_package, name) for name in measures_package.__all__)
    assert not hasattr(measures_package, "correlation_measure")


def test_drift_measure_record():
    record = DriftMeasure("psi", 0.5)
    assert record == ("psi", 0.5) and record[0] == record.name == "psi"
    name, value = record
    assert value == 0.5
    with pytest.raises(TypeError):
        DriftMeasure("psi")


def test_user_measures_join_in_order_and_twice_when_declared_twice():
    def mine(expected_dist, new_dist):
        return 1.0

    first = drift_measure(mine)
    second = drift_measure(mine)
    assert first is not second
    assert DRIFT_MEASURES[-2:] == [first, second]
    assert first([1], [2]) == ("mine", 1.0)


@pytest.mark.parametrize("declare", [
    lambda f: drift_measure(f),
    lambda f: drift_measure()(f),
    lambda f: drift_measure(autobin=False)(f),
    lambda f: drift_measure(f, autobin=False),
])
def test_every_plain_form_registers_a_record_measure(declare):
    def distance(expected_dist, new_dist):
        return expected_dist[0] - new_dist[0]

    measure = declare(distance)
    assert DRIFT_MEASURES[-1] is measure
    assert measure([5], [2]) == DriftMeasure("distance", 3)
    assert measure.__name__ == "distance"


def test_options_only_register_nothing():
    before = list(DRIFT_MEASURES)
    decorator = drift_measure(autobin=True)
    assert isinstance(decorator, functools.partial)
    drift_measure(None)
    assert DRIFT_MEASURES == before
    with pytest.raises(TypeError):
        drift_measure(None, True)


def test_record_wrapper_passes_only_declared_parameters():
    @drift_measure
    def measure(a, b):
        return a + b

    assert measure(1, 2, 99).value == 3  # surplus positional dropped
    assert measure(1, 2, b=10).value == 11  # keyword replaces the positional value
    assert measure(1, 2, number_of_bins=5, is_categorical=True).value == 3  # unknown keywords dropped
    with pytest.raises(TypeError):
        measure(1)  # b is left unset

    @drift_measure
    def keyword_only(a, *, b, c=0):
        return a - b + c

    # pairing follows declaration order alone: positional samples fill keyword-only parameters
    assert keyword_only(5, 3).value == 2
    assert keyword_only(5, 3, 10).value == 12


def test_variadic_measures():
    @drift_measure
    def everything(*args, **kwargs):
        return args, kwargs

    assert everything(1, 2, 3, x=4).value == ((1, 2, 3), {"x": 4})

    @drift_measure
    def named(a, **options):
        return a, options

    # only parameter names pass, the variable-keyword one included
    assert named(1, other=2, options=3).value == (1, {"options": 3})


def test_nameless_callable_fails_at_every_call():
    measure = drift_measure(functools.partial(lambda a, b: a))
    with pytest.raises(AttributeError):
        measure(1, 2)


def test_concept_drift_measure_registers_an_unfiltered_record_wrapper():
    def score(expected_dist, new_dist):
        return 0.25

    first = concept_drift_measure(score)
    second = concept_drift_measure(score)
    assert CONCEPT_DRIFT_MEASURES[-2:] == [first, second] and first is not second
    assert first([1], [2]) == DriftMeasure("score", 0.25)
    with pytest.raises(TypeError):
        first([1], [2], number_of_bins=5)


# ---- argument binning ---------------------------------------------------------------------------


def test_two_samples_are_binned_with_the_options(recording_calculator):
    received = []

    def measure(expected_dist, new_dist, *rest, **kwargs):
        received.append((expected_dist, new_dist, rest, kwargs))
        return "done"

    wrapped = binarguments(measure)
    assert wrapped.__name__ == "measure" and wrapped.__wrapped__ is measure
    a, b = Sample([1, 2]), Sample([3])
    assert wrapped(a, b, "third", number_of_bins=5) == "done"
    assert recording_calculator == [(a, b, {"number_of_bins": 5})]
    assert received == [(("binned", a), ("binned", b), ("third",), {"number_of_bins": 5})]


def test_one_positional_sample_and_the_second_by_its_name(recording_calculator):
    received = []

    def measure(base, current=None, **kwargs):
        received.append((base, current, kwargs))

    wrapped = binarguments(measure)
    a, b = Sample([1]), Sample([2])
    wrapped(a, current=b, number_of_bins=5)
    assert recording_calculator[-1] == (a, b, {"number_of_bins": 5})
    assert received[-1] == (("binned", a), ("binned", b), {"number_of_bins": 5})
    # a call that does not name the second parameter: its last keyword is the second sample
    wrapped(a, number_of_bins=5, other=b)
    assert recording_calculator[-1] == (a, b, {"number_of_bins": 5})
    assert received[-1][2] == {"number_of_bins": 5, "other": ("binned", b)}
    with pytest.raises(KeyError):
        wrapped(a)


def test_keyword_samples_are_taken_by_name_in_parameter_order(recording_calculator):
    received = []

    def measure(base, current, **kwargs):
        received.append((base, current, kwargs))

    wrapped = binarguments(measure)
    a, b = Sample([1]), [2]
    options = {"current": b, "number_of_bins": 4, "base": a}
    wrapped(**options)
    assert options == {"current": b, "number_of_bins": 4, "base": a}  # the caller's mapping is untouched
    assert recording_calculator[-1] == (a, b, {"number_of_bins": 4})  # calculator of the base sample's type
    assert received[-1] == (("binned", a), ("binned", b), {"number_of_bins": 4})


def test_keywords_without_the_sample_names_take_the_last_two(recording_calculator):
    received = []

    def measure(**kwargs):
        received.append(kwargs)

    wrapped = binarguments(measure)
    a, b = [1], Sample([2])
    wrapped(x=a, y=b)
    assert recording_calculator[-1] == (b, a, {})
    assert received[-1] == {"x": ("binned", a), "y": ("binned", b)}
    wrapped(x=a)
    assert received[-1] == {"x": a}  # a single keyword passes through unbinned


def test_psi_bins_the_named_second_sample_not_the_option():
    rng = np.random.default_rng(4)
    a, b = rng.normal(size=300), rng.normal(0.4, 1, size=200)
    want = psi(a, b, number_of_bins=5)
    assert psi(a, new_dist=b, number_of_bins=5) == want
    assert psi(expected_dist=a, new_dist=b, number_of_bins=5) == want
    assert psi(new_dist=b, number_of_bins=5, expected_dist=a) == want


def test_user_autobin_measure_with_its_own_parameter_names():
    @drift_measure(autobin=True)
    def share_gap(base, current):
        return float(np.abs(np.asarray(base) - np.asarray(current)).sum())

    a, b = np.array([0.0, 0.0, 1.0, 1.0]), np.array([1.0, 1.0, 1.0, 1.0])
    assert share_gap(a, b, number_of_bins=2) == ("share_gap", 1.0)
    assert share_gap(a, current=b, number_of_bins=2) == ("share_gap", 1.0)
    assert share_gap(current=b, base=a, number_of_bins=2) == ("share_gap", 1.0)
    assert DRIFT_MEASURES[-1] is share_gap


def test_a_handler_registered_for_a_frame_type_bins_its_samples():
    def fixed(expected_dist, new_dist, **kwargs):
        return [0.25, 0.25, 0.5], [0.4, 0.1, 0.5]

    ch.register_histogram_handler(Sample, fixed)
    assert round(psi(Sample([1]), Sample([2]), number_of_bins=3).value, 4) == 0.2079
    assert psi(np.array([1.0]), np.array([1.0])).value == 0.0  # other types keep the default


# ---- the measures -------------------------------------------------------------------------------


def test_worked_values():
    assert round(bare(psi)([0.25, 0.25, 0.5], [0.4, 0.1, 0.5]), 4) == 0.2079
    assert bare(psi)([0.2, 0.8], [0.2, 0.8]) == 0.0
    assert bare(psi)([0.5, 0.5], [0.5, 0.5, 0.7]) == 0.0  # extra new positions are not read
    with pytest.raises(IndexError):
        bare(psi)([0.5, 0.5], [1.0])
    assert round(sub_psi(0.2, 0), 4) == 1.5194
    assert round(sub_psi(0, 0.3), 4) == 2.4011
    assert sub_psi(0, 0) == 0
    assert earth_mover_distance([0.2, 0.3, 0.5], [0.5, 0.3, 0.2]) == DriftMeasure("earth_mover_distance", 0.0)
    assert kl_divergence([0.5, 0.5], [1.0, 0.0]).value == math.inf
    assert kolmogorov_smirnov([1, 2, 3, 4], [1, 2, 3, 4], number_of_bins=5) == ("kolmogorov_smirnov", 1.0)
    assert jensen_shannon_distance([0.5, 0.5], [0.5, 0.5]).value == 0.0
    with pytest.raises(TypeError):
        kl_divergence([0.5, 0.5], [0.5, 0.5], number_of_bins=5)


def test_psi_body_matches_the_sum_of_its_terms():
    rng = np.random.default_rng(9)
    for n in (1, 3, 8, 9, 40, 200):
        e = rng.dirichlet(np.ones(n))
        a = rng.dirichlet(np.ones(n))
        e[rng.random(n) < 0.2] = 0.0
        a[rng.random(n) < 0.2] = 0.0
        want = np.sum([sub_psi(e[i], a[i]) for i in range(n)])
        assert bare(psi)(e.tolist(), a.tolist()) == want


@pytest.mark.parametrize("measure", [psi, jensen_shannon])
def test_empty_side_gives_none(measure):
    name = measure.__name__
    assert measure(np.array([]), np.array([1.0, 2.0])) == (name, None)
    assert measure(np.array([1.0, 2.0]), np.array([])) == (name, None)
    assert bare(measure)([], [0.5]) is None
    assert bare(measure)([0.5], []) is None


def test_binned_measures_on_raw_samples():
    rng = np.random.default_rng(6)
    a, b = rng.normal(size=500), rng.normal(0.5, 1, size=400)
    expected, new = ch.default_histogram_handler(a, b, number_of_bins=8)
    assert psi(a, b, number_of_bins=8, is_categorical=False, breakpoints=None) == ("psi", bare(psi)(expected, new))
    from scipy.spatial.distance import jensenshannon
    assert jensen_shannon(a, b, number_of_bins=8).value == jensenshannon(expected, new)
    assert psi(a, a).value == 0.0


def test_kolmogorov_smirnov_prefers_a_registered_handler():
    calls = []

    @ch.proxy_calculation_for_type("ks_2samp", Sample)
    def fake_ks(expected_dist, new_dist):
        calls.append((expected_dist, new_dist))
        return 0.9, 0.123

    assert kolmogorov_smirnov(Sample([1, 2]), [3, 4]).value == 0.123
    assert len(calls) == 1
    from scipy.stats import ks_2samp
    assert kolmogorov_smirnov([1, 2, 3], [2, 3, 9]).value == ks_2samp([1, 2, 3], [2, 3, 9])[1]


# ---- psi over many segments ---------------------------------------------------------------------


def per_segment(expected, new, masks, expected_masks, options):
    out = []
    for s, mask in enumerate(masks):
        base = expected if expected_masks is None else expected[expected_masks[s]]
        value = psi(base, new[mask], **options).value
        out.append(np.nan if value is None else value)
    return np.array(out, dtype=float)


BATCH_OPTIONS = [{}, {"number_of_bins": 4}, {"bucket_type": "quantiles"}, {"bucket_type": "grid"},
                 {"breakpoints": [-1, 0, 0.5, 2]}, {"breakpoints": [3, 1, 2]}, {"is_categorical": True}]


@pytest.mark.parametrize("options", BATCH_OPTIONS, ids=str)
def test_psi_batch_matches_psi_per_segment(options):
    rng = np.random.default_rng(21)
    for trial in range(40):
        ne, nn = int(rng.integers(0, 120)), int(rng.integers(1, 120))
        expected = np.round(rng.normal(size=ne), 1)
        new = np.round(rng.normal(0.2, 1.3, size=nn), 1)
        if trial % 3 == 0:
            new[rng.integers(0, nn)] = rng.choice([np.nan, np.inf, -np.inf])
        if trial % 4 == 0 and ne:
            expected[rng.integers(0, ne)] = np.nan
        masks = [rng.random(nn) < rng.random() for _ in range(5)]
        masks += [rng.integers(0, nn, 1), np.zeros(0, dtype=np.int64)]
        expected_masks = [rng.random(ne) < 0.5 for _ in masks]
        for em in (None, expected_masks):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                try:
                    want = per_segment(expected, new, masks, em, options)
                except ValueError:
                    with pytest.raises(ValueError):
                        psi_batch(expected, new, masks, em, **options)
                    continue
                got = psi_batch(expected, new, masks, em, **options)
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=0, equal_nan=True)


def test_psi_batch_on_integers_labels_and_a_mask_matrix():
    rng = np.random.default_rng(5)
    expected, new = rng.integers(0, 6, 400), rng.integers(0, 8, 300)
    masks = rng.random((6, 300)) < 0.3
    np.testing.assert_allclose(psi_batch(expected, new, masks), per_segment(expected, new, masks, None, {}),
                               rtol=1e-12)
    labels = np.array(list("abcde"), dtype=object)
    e, n = labels[rng.integers(0, 4, 200)], labels[rng.integers(1, 5, 150)]
    options = {"is_categorical": True}
    np.testing.assert_allclose(psi_batch(e, n, masks[:, :150], **options),
                               per_segment(e, n, masks[:, :150], None, options), rtol=1e-12)
    assert psi_batch(expected, new, []).shape == (0,)
    with pytest.raises(IndexError):
        psi_batch(expected, new, [np.array([300])])


WIDE = np.array([-(2**63), 2**63 - 1, 0, 5, -(2**62), 2**62], dtype=np.int64)  # max - min overflows int64


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
@pytest.mark.parametrize(
    "expected, new",
    [
        (np.array([True, False, True, True]), np.array([False, False, True])),
        (np.array([True, True]), np.array([True])),  # one value: every edge the same
        (WIDE[:4], WIDE[2:]),
        (WIDE[:2], np.array([0], dtype=np.int64)),
    ],
    ids=["bool", "one-bool", "int64-span", "int64-extremes"],
)
def test_psi_and_psi_batch_bin_bools_and_wide_integers_as_their_numbers(expected, new, bucket_type):
    # both bin the samples' numbers, as float64 holds them
    want = psi(expected.astype(np.float64), new.astype(np.float64), bucket_type=bucket_type).value
    assert np.isfinite(want)
    assert psi(expected, new, bucket_type=bucket_type).value == want
    got = psi_batch(expected, new, [np.ones(len(new), dtype=bool)], bucket_type=bucket_type)
    np.testing.assert_allclose(got, [want], rtol=1e-12, atol=0)


@pytest.mark.parametrize("measure", [psi, jensen_shannon, kolmogorov_smirnov])
@pytest.mark.parametrize("expected, new", [(np.array([1.0, 2.0, 3.0]), np.array([])), (np.array([]), np.array([1.0]))])
def test_an_empty_side_has_no_value(measure, expected, new):
    # a tree's split side that one dataset lacks is skipped, not a failed search
    assert measure(expected, new).value is None


# ---- missing values -------------------------------------------------------------------------------

rng_missing = np.random.default_rng(8)
NORMAL_A, NORMAL_B = rng_missing.normal(size=400), rng_missing.normal(size=400)
NORMAL_A[::10], NORMAL_B[::10] = np.nan, np.nan


@pytest.mark.parametrize("measure", [psi, jensen_shannon, kolmogorov_smirnov])
@pytest.mark.parametrize(
    "expected, new",
    [
        (pd.Series([0.1, 0.2, 0.3, np.nan] * 50), pd.Series([5.1, 5.2, 5.3, np.nan] * 50)),  # apart: psi 18.42
        (NORMAL_A, NORMAL_B),  # every tenth value missing on either side
        (np.array([1.0, np.nan, 2.0, 3.0]), np.array([np.nan, 2.5])),
        (np.array([1, 2, None, 4], dtype=object), np.array([2.0, 3.0, np.nan])),  # numbers held as objects
        (pd.Series([1, None, 3], dtype="Int64"), pd.Series([2.0, 4.0])),
    ],
    ids=["apart", "normal", "small", "objects", "Int64"],
)
def test_numeric_measures_leave_missing_values_out(measure, expected, new):
    present = [pd.Series(sample, dtype=object).dropna().to_numpy(dtype=np.float64) for sample in (expected, new)]
    assert measure(expected, new).value == pytest.approx(measure(*present).value, rel=1e-12)
    if measure is kolmogorov_smirnov:
        assert measure(expected, new).value == pytest.approx(ks_2samp(*present).pvalue, rel=1e-12)


def test_missing_values_no_longer_hide_a_drift_or_make_one():
    apart = pd.Series([0.1, 0.2, 0.3, np.nan] * 50), pd.Series([5.1, 5.2, 5.3, np.nan] * 50)
    assert psi(*apart).value == pytest.approx(18.4188, abs=1e-4)
    assert jensen_shannon(*apart).value == pytest.approx(0.8326, abs=1e-4)
    # two samples of one distribution: no drift
    assert kolmogorov_smirnov(NORMAL_A, NORMAL_B).value > 0.05


@pytest.mark.parametrize("measure", [psi, jensen_shannon, kolmogorov_smirnov])
def test_a_side_of_missing_values_only_has_no_value(measure):
    assert measure(np.array([np.nan, np.nan]), np.array([1.0, 2.0])).value is None
    assert measure(np.array([np.nan]), np.array([np.nan])).value is None


def test_psi_batch_leaves_missing_values_out_as_psi_does():
    expected, new = NORMAL_A[:200], NORMAL_B[:300] + 0.5
    masks = [np.arange(0, 300, 2), np.arange(150), np.array([0, 10, 20])]  # the last: missing values only
    for options in ({}, {"bucket_type": "quantiles"}, {"breakpoints": [-3.0, 0.0, 3.0]}):
        got = psi_batch(expected, new, masks, **options)
        present = expected[~np.isnan(expected)]
        want = [psi(present, new[m][~np.isnan(new[m])], **options).value for m in masks[:2]]
        np.testing.assert_allclose(got[:2], want, rtol=1e-12, atol=0)
        assert np.isnan(got[2])


def test_kolmogorov_smirnov_of_values_without_a_common_order_is_nan():
    assert math.isnan(kolmogorov_smirnov(np.array(["a", 1.5, "b"], dtype=object),
                                         np.array([2.5, "a"], dtype=object)).value)
    # texts with a missing value: the texts are compared
    texts = np.array(["x", None, "y", "x"], dtype=object), np.array(["y", "y", np.nan], dtype=object)
    assert kolmogorov_smirnov(*texts).value == ks_2samp(["x", "y", "x"], ["y", "y"]).pvalue


@pytest.mark.parametrize("measure", [psi, jensen_shannon, kolmogorov_smirnov])
def test_dates_and_durations_are_measured_on_their_nanoseconds(measure):
    dates = pd.Series(pd.date_range("2024-01-01", periods=60, freq="D")), pd.Series(
        pd.date_range("2024-02-01", periods=40, freq="D").insert(3, pd.NaT))
    durations = pd.Series(pd.to_timedelta(np.arange(50), unit="h")), pd.Series(pd.to_timedelta(np.arange(20, 80),
                                                                                              unit="h"))
    for first, second in (dates, durations):
        numbers = [sample.dropna().to_numpy().view(np.int64).astype(np.float64) for sample in (first, second)]
        assert measure(first, second).value == pytest.approx(measure(*numbers).value, rel=1e-12)
