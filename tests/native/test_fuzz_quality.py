"""Property tests of the group-statistics kernels of data profiles and integrity checks through their
Python wrappers, against pandas' groupby."""
from collections import Counter

import numpy as np
import pandas as pd
from hypothesis import example, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vemo_ostrel.core.datasets.pandas import base_pandas_dataset as bpd

MISSING = [None, np.nan, pd.NaT, pd.NA]
OBJECTS = st.one_of(st.sampled_from(["a", "b", "ä", "\udce9", "", 1, 1.0, True, 0, -0.0, 2.5] + MISSING),
                    st.text(max_size=2))
FLOATS = st.one_of(st.floats(), st.sampled_from([0.0, -0.0, np.nan, np.inf, -np.inf, 1.0]))
KINDS = ["float64", "float32", "int64", "int8", "uint64", "bool", "object", "datetime64[ns]", "datetime64[s]",
         "Int64", "category"]


def values_of(kind, n):
    if kind == "object":
        return st.lists(OBJECTS, min_size=n, max_size=n).map(lambda v: pd.Series(v, dtype=object))
    if kind.startswith("float"):
        return hnp.arrays(np.float64, n, elements=FLOATS).map(lambda v: pd.Series(v.astype(kind)))
    if kind.startswith("datetime64"):
        ticks = st.one_of(st.integers(-(2**63) + 1, 2**63 - 1), st.integers(-3, 3), st.just(-(2**63)))  # NaT
        return hnp.arrays(np.int64, n, elements=ticks).map(lambda v: pd.Series(v.view(kind)))
    if kind == "Int64":
        return st.lists(st.one_of(st.integers(-3, 3), st.none()), min_size=n, max_size=n).map(
            lambda v: pd.Series(pd.array(v, dtype="Int64")))
    if kind == "category":
        return st.lists(st.sampled_from(["x", "y", None]), min_size=n, max_size=n).map(
            lambda v: pd.Series(pd.Categorical(v)))
    narrow = hnp.arrays(np.dtype(kind), n, elements=st.integers(0, 2)) if kind != "bool" else hnp.arrays(kind, n)
    return st.one_of(narrow, hnp.arrays(np.dtype(kind), n)).map(pd.Series)


@st.composite
def grouped_values(draw, max_rows=30):
    n = draw(st.integers(0, max_rows))
    groups = pd.Series(draw(st.lists(st.sampled_from(["g", "h", "ü", None, np.nan, 3]), min_size=n, max_size=n)),
                       dtype=object)
    values = draw(values_of(draw(st.sampled_from(KINDS)), n))
    codes, firsts = bpd._group_codes(groups)
    return values, codes, len(firsts)


@given(grouped_values())
# texts with NULs: pandas once lumped "" and "\x000" together; NumPy's text drops a trailing NUL
@example((pd.Series(["a", "", 1, "\x000"], dtype=object), np.zeros(4, dtype=np.int64), 1))
@example((pd.Series(["", "\x00", None, "b\x00", "b"], dtype=object), np.array([0, 0, 1, 1, 1]), 2))
def test_distinct_and_missing_values_per_group_match_the_list_path(case):
    values, codes, n_groups = case
    distinct, missing = bpd._group_distinct_missing(values, codes, n_groups)
    # the profile's path for a group's list of values
    groups = [values[codes == g].tolist() for g in range(n_groups)]
    assert list(distinct) == [bpd._distinct_count(group) for group in groups]
    assert list(missing) == [int(pd.isna(pd.Series(group, dtype=object)).sum()) for group in groups]


# Second-resolution instants past 2262 once went through nanoseconds and wrapped around to 1677.
@given(grouped_values())
@example((pd.Series(np.array([9223372037, -(2**63), -(10**11)]).view("datetime64[s]")), np.array([0, 0, 1]), 2))
def test_group_extremes_match_pandas_min_and_max(outcome, case):
    values, codes, n_groups = case
    index = pd.RangeIndex(n_groups)
    grouped = values.groupby(codes)
    got = outcome(bpd._group_extremes, values, codes, n_groups)
    want = outcome(lambda: (grouped.min().reindex(index).array, grouped.max().reindex(index).array))
    assert got[0] == want[0], (got, want)
    if got[0] == "error":
        assert got[1] is want[1]
        return
    for got_side, want_side in zip(got[1], want[1]):
        assert len(got_side) == len(want_side)
        for g, w in zip(got_side, want_side):
            if pd.isna(w):
                assert pd.isna(g), (got_side, want_side)
            else:
                # floats of any width come back as float64, which holds their values exactly
                assert g == w, (got_side, want_side)
                if isinstance(w, (float, np.floating)) and w == 0:
                    assert np.signbit(g) == np.signbit(w)  # the first zero seen, as pandas keeps it


@st.composite
def tables(draw, max_rows=25):
    n = draw(st.integers(0, max_rows))
    kinds = draw(st.lists(st.sampled_from(KINDS), min_size=1, max_size=3))
    return pd.DataFrame({f"c{j}": draw(values_of(kind, n)).reset_index(drop=True) for j, kind in enumerate(kinds)})


@given(tables())
def test_duplicate_counts_match_counted_rows(table):
    names = list(table.columns)
    got = bpd._duplicate_counts(table, names)
    rows = [None if any(pd.isna(v) for v in row) else row for row in table.itertuples(index=False, name=None)]
    counts = Counter(row for row in rows if row is not None)
    want = [np.nan if row is None else counts[row] for row in rows]
    np.testing.assert_array_equal(got.to_numpy(dtype=float), np.array(want, dtype=float))
