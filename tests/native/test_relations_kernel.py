"""grouping_matches against itertools and plain Python integers: order, exact products, the margin test."""
import itertools
import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from vemo_ostrel import _native

INT64_MAX = 2**63 - 1


def similar(x: int, y: int, margin: float) -> bool:
    # The margin test on Python numbers, measured against |x|.
    magnitude = abs(x)
    delta = magnitude - margin * magnitude
    return x - delta <= y and y <= x + delta


def reference(counts, max_depth, rows, margin):
    found = []
    for k in range(1, max_depth + 1):
        for combo in itertools.combinations(range(len(counts)), k):
            product = math.prod(counts[i] for i in combo)
            if similar(product, rows, margin):
                found.append((combo, product))
    return found


def kernel(counts, max_depth, rows, margin, n_threads=0):
    positions, products = _native.grouping_matches(
        np.array(counts, dtype=np.int64), max_depth, rows, margin, n_threads=n_threads
    )
    found = []
    for row, product in zip(positions.tolist(), products.tolist()):
        combo = tuple(p for p in row if p >= 0)
        if product == -1:
            product = math.prod(counts[i] for i in combo)
        else:
            assert product == math.prod(counts[i] for i in combo)
        found.append((combo, product))
    return found


def outcome(call, *args):
    try:
        return "value", call(*args)
    except OverflowError:
        return "error", OverflowError


counts_st = st.lists(
    st.one_of(st.integers(0, 40), st.integers(0, INT64_MAX), st.sampled_from([0, 1, 2**31, 2**32 + 1, INT64_MAX])),
    max_size=8,
)
margin_st = st.one_of(
    st.sampled_from([0.0, -0.0, 0.5, 0.9, 0.99, 1.0, 1.5, -1.0, 2.0**-60, math.nan, math.inf, -math.inf]),
    st.floats(allow_nan=True, allow_infinity=True),
)
rows_st = st.one_of(st.integers(0, 2000), st.integers(0, INT64_MAX))


@given(counts=counts_st, max_depth=st.integers(-1, 9), rows=rows_st, margin=margin_st)
def test_matches_itertools_and_python_integers(counts, max_depth, rows, margin):
    assert outcome(kernel, counts, max_depth, rows, margin) == outcome(reference, counts, max_depth, rows, margin)


def test_threads_keep_the_order_of_a_single_thread():
    rng = np.random.default_rng(3)
    counts = rng.integers(1, 30, 24).tolist()
    rows = 400
    expected = reference(counts, 4, rows, 0.6)
    assert len(expected) > 500
    assert kernel(counts, 4, rows, 0.6, n_threads=1) == expected
    assert kernel(counts, 4, rows, 0.6, n_threads=7) == expected


@pytest.mark.parametrize("factors", [[2**35 + 1, 2**35 + 3], [2**37 + 1, 2**37 + 5, 5], [2**55 + 3, 2**55 + 1]])
@pytest.mark.parametrize("shift", [-1, 0, 1])
def test_products_beyond_int64_are_rounded_as_python_rounds_them(factors, shift):
    # A small margin puts the lower edge m * x near 2**62, where one rounding step of x moves it.
    exact = math.prod(factors)
    margin = 2.0 ** -(exact.bit_length() - 62)
    edge = float(exact) - (float(exact) - margin * float(exact))
    rows = int(edge) + shift
    assert kernel(factors, 3, rows, margin) == reference(factors, 3, rows, margin)


@pytest.mark.parametrize("shift", [-1, 0, 1])
def test_a_product_that_rounds_twice_as_doubles_is_rounded_once(shift):
    # 212005386 * 139986327 * 311 lies just above 2**63; multiplied as doubles it rounds to the next
    # float up, which moves the lower edge x / 2 of margin 0.5 by 1024.
    factors = [212005386, 139986327, 311]
    rows = int(float(math.prod(factors)) / 2) + shift
    assert kernel(factors, 3, rows, 0.5) == reference(factors, 3, rows, 0.5)


def test_a_product_no_float_holds_raises_overflow_error_as_python_does():
    counts = [INT64_MAX] * 17
    with pytest.raises(OverflowError):
        reference(counts, 17, 1, 0.5)
    with pytest.raises(OverflowError, match="too large to convert to float"):
        kernel(counts, 17, 1, 0.5)


def test_refuses_negative_counts_and_row_counts():
    with pytest.raises(ValueError):
        _native.grouping_matches(np.array([3, -1], dtype=np.int64), 2, 3, 0.9)
    with pytest.raises(ValueError):
        _native.grouping_matches(np.array([3], dtype=np.int64), 2, -3, 0.9)
