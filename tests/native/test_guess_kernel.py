"""few_distinct against the plain rule: a column is few-valued when len(unique) < limit."""
import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vemo_ostrel import _native

DTYPES = [np.int16, np.int32, np.int64, np.float32, np.float64]


def reference(table: np.ndarray, limit: int) -> np.ndarray:
    return np.array([len(pd.unique(row)) < limit for row in table], dtype=bool)


def pool_for(dtype, rng) -> np.ndarray:
    """Values with ties, and for floats NaN (two payloads), signed zeros and infinities."""
    if np.dtype(dtype).kind == "i":
        info = np.iinfo(dtype)
        return np.array([info.min, info.max, -1, 0, 1, 2, 3] + list(rng.integers(-100, 100, 8)), dtype=dtype)
    other_nan = np.array([0x7FF8000000000123], dtype=np.uint64).view(np.float64)[0]
    return np.array(
        [np.nan, other_nan, -0.0, 0.0, np.inf, -np.inf, 1.5, -2.25, 1e-300] + list(rng.normal(size=8)),
        dtype=dtype,
    )


def tables(dtype, n_cols, n_rows, seed):
    rng = np.random.default_rng(seed)
    pool = pool_for(dtype, rng)
    table = np.empty((n_cols, n_rows), dtype=dtype)
    for c in range(n_cols):
        width = rng.integers(1, len(pool) + 1)
        table[c] = rng.choice(pool[:width], n_rows)
    return table


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n_rows", [0, 1, 2, 9, 400])
def test_matches_unique_counts_for_every_limit(dtype, n_rows):
    table = tables(dtype, 12, n_rows, seed=n_rows)
    counts = [len(pd.unique(row)) for row in table]
    for limit in sorted({0, 1, 2, *counts, *(c + 1 for c in counts), 10_000}):
        got = _native.few_distinct(table, limit)
        assert got.dtype == np.bool_ and got.shape == (len(table),)
        np.testing.assert_array_equal(got, reference(table, limit), err_msg=f"limit {limit}")


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "layout",
    [
        lambda t: np.asfortranarray(t),  # a frame made from a row-major array
        lambda t: t[:, ::-1],
        lambda t: t[::-1, ::3],
        lambda t: t.T.copy().T[1:, 2:],
    ],
)
def test_reads_any_strides(dtype, layout):
    table = layout(tables(dtype, 9, 300, seed=4))
    for limit in (1, 3, 6, 50):
        np.testing.assert_array_equal(_native.few_distinct(table, limit), reference(table, limit))


def test_many_columns_over_threads_agree_with_one_thread():
    # wide and long enough for the kernel to start its workers
    rng = np.random.default_rng(1)
    table = rng.integers(0, 5, size=(64, 20_000)).astype(np.float64)
    table[::3] = rng.normal(size=(len(table[::3]), 20_000))
    expected = reference(table, 20)
    np.testing.assert_array_equal(_native.few_distinct(table, 20), expected)
    np.testing.assert_array_equal(_native.few_distinct(table, 20, n_threads=1), expected)


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.uint64, np.float16, np.bool_, object])
def test_other_types_are_refused_not_converted(dtype):
    with pytest.raises(TypeError):
        _native.few_distinct(np.zeros((2, 3), dtype=dtype), 2)


def test_one_dimension_is_refused():
    with pytest.raises(TypeError):
        _native.few_distinct(np.zeros(3), 2)


@given(
    hnp.arrays(
        dtype=st.sampled_from(DTYPES),
        shape=hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=40),
    ),
    st.integers(min_value=0, max_value=45),
)
def test_property_matches_unique_counts(table, limit):
    np.testing.assert_array_equal(_native.few_distinct(table, limit), reference(table, limit))
