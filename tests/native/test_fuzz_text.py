"""Property tests of the C++ renderer of str(): every double, 64-bit integer, bool and timestamp of
each unit, read back through the row hash and the record ids against Python's own text."""
import hashlib

import numpy as np
import pandas as pd
from hypothesis import example, given
from hypothesis import strategies as st

from vemo_ostrel.core.datasets._row_hash import _hash_pandas_df_reference, hash_pandas_df
from vemo_ostrel.core.datasets.pandas import base_pandas_dataset as bpd


def digest(text):
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def rendered(values):
    """The kernel's text of each value, read back through the record ids (as str.format shows a row's
    value) and through the hash of its one-row frame (as str() shows it)."""
    frame = pd.DataFrame({"v": values})
    ids = bpd._record_ids(frame, ["v"]).tolist()
    assert ids == ["v={}".format(row["v"]) for _, row in frame.iterrows()]
    for i in range(len(frame)):
        row = frame.iloc[i : i + 1]
        assert hash_pandas_df(row) == digest(str(row["v"].tolist()[0]))


@given(st.lists(st.floats(), min_size=1, max_size=8))
@example([1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 5e-324, -0.0, 0.1 + 0.2, 1.7976931348623157e308])
def test_doubles_render_as_python_str(values):
    rendered(np.array(values, dtype=np.float64))


@given(st.lists(st.floats(width=32), min_size=1, max_size=8), st.sampled_from([np.float32, np.float16]))
def test_narrow_floats_render_as_the_row_wise_path_shows_them(values, dtype):
    with np.errstate(over="ignore"):
        frame = pd.DataFrame({"v": np.array(values, dtype=dtype), "w": np.zeros(len(values), dtype=dtype)})
    assert hash_pandas_df(frame) == _hash_pandas_df_reference(frame)
    assert bpd._record_ids(frame, ["v", "w"]).tolist() == [
        "v={}|w={}".format(row["v"], row["w"]) for _, row in frame.iterrows()]


@given(st.lists(st.integers(-(2**63), 2**63 - 1), min_size=1, max_size=8),
       st.lists(st.integers(0, 2**64 - 1), min_size=1, max_size=8),
       st.lists(st.booleans(), min_size=1, max_size=8))
def test_integers_and_bools_render_as_python_str(signed, unsigned, flags):
    rendered(np.array(signed, dtype=np.int64))
    rendered(np.array(unsigned, dtype=np.uint64))
    rendered(np.array(flags, dtype=bool))


@given(st.sampled_from(["ns", "us", "ms", "s"]),
       st.lists(st.one_of(st.integers(-(2**63), 2**63 - 1), st.integers(-(10**13), 10**13)), min_size=1, max_size=6))
@example("ns", [-(2**63) + 1, 2**63 - 1, -(2**63), 0, -1])
@example("s", [-62135596800, 253402300799, -62135596801, 253402300800])  # the years 1 and 9999, and beyond
def test_timestamps_of_every_unit_hash_as_the_row_wise_path(unit, ticks):
    frame = pd.DataFrame({"t": np.array(ticks, dtype=np.int64).view(f"datetime64[{unit}]")})
    assert hash_pandas_df(frame) == _hash_pandas_df_reference(frame)
    assert bpd._record_ids(frame, ["t"]).tolist() == ["t={}".format(row["t"]) for _, row in frame.iterrows()]
