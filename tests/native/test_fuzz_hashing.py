"""Property tests of the row-hash and record-id kernels through their Python entries, against the
row-wise pandas paths that define them."""
import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, example, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from pandas.core.dtypes.cast import find_common_type

from vemo_ostrel.core.datasets._row_hash import _hash_pandas_df_reference, hash_pandas_df
from vemo_ostrel.core.datasets.pandas import base_pandas_dataset as bpd
from vemo_ostrel.core.datasets.utils import str_index

TEXT = st.one_of(st.text(max_size=6), st.sampled_from(["", "|", "a=b", "ünï", "日本", "\udce9", "\ud800", "None"]))
OBJECTS = st.one_of(TEXT, st.none(), st.sampled_from([np.nan, 2.5, -0.0, 7, True, pd.NaT, 1e16]))


def column(dtype, n):
    """A column of n values of one kind, with its extremes and missing values."""
    if dtype == "object":
        return st.lists(OBJECTS, min_size=n, max_size=n).map(lambda v: pd.Series(v, dtype=object))
    if dtype in ("Int64", "boolean"):
        values = st.integers(-(2**63), 2**63 - 1) if dtype == "Int64" else st.booleans()
        return st.lists(st.one_of(values, st.none()), min_size=n, max_size=n).map(
            lambda v: pd.Series(pd.array(v, dtype=dtype)))
    if dtype == "category":
        return st.lists(st.sampled_from(["x", "y", None]), min_size=n, max_size=n).map(
            lambda v: pd.Series(pd.Categorical(v)))
    if dtype.startswith("datetime64") or dtype.startswith("timedelta64"):
        ticks = st.one_of(st.integers(-(2**63) + 1, 2**63 - 1), st.integers(-(10**12), 10**12),
                          st.just(-(2**63)))  # the last is NaT
        return st.lists(ticks, min_size=n, max_size=n).map(
            lambda v: pd.Series(np.array(v, dtype=np.int64).view(dtype)))
    return hnp.arrays(np.dtype(dtype), n).map(pd.Series)


DTYPES = ["int64", "int8", "uint64", "float64", "float32", "float16", "bool", "object", "Int64", "boolean",
          "category", "datetime64[ns]", "datetime64[us]", "datetime64[s]", "timedelta64[ns]"]


@st.composite
def frames(draw, max_rows=8, max_columns=4):
    n = draw(st.integers(0, max_rows))
    dtypes = draw(st.lists(st.sampled_from(DTYPES), max_size=max_columns))
    names = draw(st.lists(st.one_of(TEXT, st.integers(-3, 3)), min_size=len(dtypes), max_size=len(dtypes),
                          unique=True))
    parts = {}
    for name, dtype in zip(names, dtypes):
        try:
            parts[name] = draw(column(dtype, n)).reset_index(drop=True)
        except (OverflowError, ValueError):  # ticks this unit cannot hold
            parts[name] = pd.Series(np.zeros(n, dtype=np.int64).view(dtype))
    return pd.DataFrame(parts, index=pd.RangeIndex(n))


# A second-resolution instant beyond the nanosecond range beside a nanosecond column: the row-wise
# path refuses to put both in one row type; the kernels once rendered a wrapped-around instant instead.
WRAPPING_UNITS = pd.DataFrame({
    "ns": np.array([0], dtype="datetime64[ns]"), "s": np.array([10**10], dtype="datetime64[s]")})  # year 2286


def beyond_the_row_unit(df):
    """Whether some instant does not fit the unit a row of the frame would hold it in."""
    common = find_common_type(list(df.dtypes)) if df.shape[1] else None
    if not (isinstance(common, np.dtype) and common.kind == "M"):
        return False
    return any(not np.array_equal(df[c].to_numpy().astype(common).astype(dt), df[c].to_numpy(), equal_nan=True)
               for c, dt in df.dtypes.items())


@given(frames())
@example(pd.DataFrame({"t": np.array([2**62], dtype="datetime64[us]"), "s": ["\ud800"]}))
@example(WRAPPING_UNITS)
def test_frame_hash_equals_the_row_wise_reference(outcome, df):
    assert outcome(hash_pandas_df, df) == outcome(_hash_pandas_df_reference, df)


@given(frames())
# a frame's date block hands out pandas arrays, not NumPy ones: their years once failed to convert
@example(pd.DataFrame({"t": np.array([0], dtype="datetime64[s]")}))
def test_record_ids_equal_a_row_wise_apply(outcome, df):
    # pandas' own rows wrap such instants around or refuse them, depending on the frame's layout
    assume(not beyond_the_row_unit(df))
    names = list(df.columns)

    def row_wise():
        if len(df) == 0 or not names:
            return [] if len(df) == 0 else [""] * len(df)
        return df.apply(lambda row: "|".join("{}={}".format(n, row[n]) for n in names), axis=1).tolist()

    assert outcome(lambda: bpd._record_ids(df, names).tolist()) == outcome(row_wise)


def test_record_ids_refuse_instants_beyond_the_row_unit():
    assert beyond_the_row_unit(WRAPPING_UNITS)
    with pytest.raises(pd.errors.OutOfBoundsDatetime):
        bpd._record_ids(WRAPPING_UNITS, ["s", "ns"])


@given(st.floats(allow_nan=False, allow_infinity=False), st.floats(min_value=0, allow_nan=False,
                                                                   allow_infinity=False), st.booleans())
def test_str_index_labels_intervals_by_centre_or_left_bound(outcome, left, width, use_int_bins):
    right = left + width
    interval = pd.Interval(left, right)
    want = outcome(lambda: str(round(left + (right - left) / 2)) if use_int_bins else str(round(left, 2)))
    assert outcome(str_index, interval, use_int_bins) == want  # round() of an infinite centre fails
    assert str_index(left, use_int_bins) == str(left)
