"""Property tests of the drift-scan kernels (histogram and KS counts, per-class distances, conditional
tables) through the scans' Python entries, against the measures' own calls and plain counting."""
import math
from collections import Counter

import numpy as np
from hypothesis import assume, given
from hypothesis import strategies as st

from vemo_ostrel.core.datasets.utils import calculate_conditionals_from_counter
from vemo_ostrel.core.measures.drift_measures import (
    earth_mover_distance,
    jensen_shannon,
    jensen_shannon_distance,
    kl_divergence,
    kolmogorov_smirnov,
    psi,
)
from vemo_ostrel.core.snapshots.snapshot_scans import _drift

NUMBERS = st.one_of(st.floats(-1e6, 1e6), st.integers(-3, 3).map(float),
                    st.sampled_from([0.0, -0.0, np.nan, np.inf, -np.inf, 1e300, 5e-324]))
WORDS = st.one_of(st.sampled_from(["a", "b", "ä", "\udce9", "\udce9x", "", "\x00", "a\x00"]), st.text(max_size=2))
MEASURES = [psi, jensen_shannon, kolmogorov_smirnov]


@st.composite
def drift_samples(draw):
    """(base, comparison, is_categorical, breakpoints); now and then past the size at which the KS
    p-value runs natively."""
    categorical = draw(st.booleans())
    elements = st.one_of(WORDS, st.sampled_from([None, np.nan])) if categorical else NUMBERS
    dtype = object if categorical else draw(st.sampled_from([np.float64, np.int64, np.bool_]))
    samples = []
    for _ in range(2):
        values = draw(st.lists(elements, min_size=1, max_size=12))
        if not categorical and dtype is not np.float64:
            values = [v for v in values if math.isfinite(v) and abs(v) < 2**62] or [0.0]
        array = np.array(values + [None], dtype=object)[:-1].astype(dtype)
        if draw(st.integers(0, 3)) == 0:
            array = np.resize(array, 10_001 + draw(st.integers(0, 50)))
        samples.append(array)
    breakpoints = None
    if not categorical and draw(st.booleans()):
        breakpoints = draw(st.lists(st.sampled_from([-np.inf, -1.0, 0.0, 0.5, 2.0, np.inf]), min_size=2, max_size=5))
    return samples[0], samples[1], categorical, breakpoints


def same_value(fast, own):
    if isinstance(fast, BaseException):
        assert own[0] == "error" and own[1] is type(fast), (fast, own)
        return
    assert own[0] == "value", (fast, own)
    got, want = fast.value, own[1].value
    if want is None or got is None:
        assert got is want is None
    elif math.isnan(want) or math.isnan(got):
        assert math.isnan(want) and math.isnan(got), (got, want)
    else:
        assert got == want or math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-300), (got, want)


@given(drift_samples())
def test_built_in_drift_values_equal_the_measures_own_calls(outcome, case):
    base, comparison, categorical, breakpoints = case
    values = outcome(_drift.builtin_drift_values, MEASURES, base, comparison, categorical, breakpoints, {})
    assert values[0] == "value", values
    for measure, fast in values[1].items():
        own = outcome(measure, base, comparison, is_categorical=categorical, breakpoints=breakpoints)
        same_value(fast, own)


TABLE_CELLS = st.one_of(st.floats(0, 1), st.sampled_from([0.0, 1.0, np.nan, 1e-300]))


@given(st.integers(1, 4), st.integers(1, 4), st.data())
def test_per_class_distances_equal_the_measures_column_by_column(outcome, n_rows, n_columns, data):
    tables = [np.array(data.draw(st.lists(st.lists(TABLE_CELLS, min_size=n_columns, max_size=n_columns),
                                          min_size=n_rows, max_size=n_rows))) for _ in range(2)]
    measures = list(_drift._CLASS_DISTANCES)
    distances = _drift.class_distances(measures, *tables)
    for measure in measures:
        fast = outcome(_drift.concept_drift_value, measure, *tables, distances)
        own = outcome(_drift.concept_drift_value, measure, *tables, None)
        assert fast[0] == own[0], (fast, own)
        if fast[0] == "value":
            name, value = fast[1]
            assert name == own[1][0]
            assert value == own[1][1] or math.isclose(value, own[1][1], rel_tol=1e-9, abs_tol=1e-12), (fast, own)


@given(st.data())
def test_conditional_tables_equal_counted_pairs(data):
    n = data.draw(st.integers(0, 30))
    kind = data.draw(st.sampled_from([WORDS, st.integers(-2, 2)]))
    targets = data.draw(st.lists(st.one_of(kind, st.none()), min_size=n, max_size=n))
    features = data.draw(st.lists(st.one_of(WORDS, st.none()), min_size=n, max_size=n))
    target_counter = Counter(t for t in targets if t is not None)
    feature_counter = Counter(f for f in features if f is not None)
    assume(target_counter and feature_counter)
    table = calculate_conditionals_from_counter(target_counter, feature_counter, targets, features)
    pairs = Counter((t, f) for t, f in zip(targets, features) if t is not None and f is not None)
    column = Counter(f for (_, f), count in pairs.items() for _ in range(count))
    want = [[pairs[t, f] / column[f] if column[f] else 0.0 for f in sorted(feature_counter)]
            for t in sorted(target_counter)]
    np.testing.assert_allclose(table, np.array(want), rtol=1e-15, atol=0)
