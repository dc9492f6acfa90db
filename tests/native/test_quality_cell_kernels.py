"""The duplicate, null-or-zero and z-score kernels against plain pandas/NumPy references."""

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel import _native
from vemo_ostrel.core.datasets.pandas import base_pandas_dataset as bpd
from vemo_ostrel.core.snapshots.snapshot_scans._quality_scans import null_or_zero_counts

NAT = np.iinfo(np.int64).min


@pytest.fixture
def rng():
    return np.random.default_rng(12)


def mixed_frame(rng, n):
    """Few distinct values per column, so rows repeat; every kind of missing cell."""
    floats = rng.choice([0.0, -0.0, 1.5, np.inf, -np.inf, np.nan], n)
    days = pd.Series(pd.to_datetime(rng.choice(["2020-01-01", "1970-01-01", None], n)))
    texts = pd.Series(rng.choice(["a", "0", "", "b"], n), dtype=object)
    texts[rng.random(n) < 0.1] = None
    objects = pd.Series(rng.choice(np.array([0, 1, False, True, "0", 0.0, np.nan, None], dtype=object), n))
    return pd.DataFrame({
        "f64": floats, "f32": floats.astype(np.float32), "i64": rng.integers(-1, 2, n),
        "i8": rng.integers(-1, 2, n).astype(np.int8), "u64": rng.integers(0, 2, n).astype(np.uint64),
        "bool": rng.random(n) < 0.5, "day": days, "span": days - pd.Timestamp("2020-01-01"), "text": texts,
        "object": objects, "nullable": pd.array(rng.choice([0, 1, None], n), dtype="Int64"),
        "category": pd.Categorical(rng.choice(["x", "y"], n)),
        "tz": days.dt.tz_localize("UTC"),
    })  # fmt: skip


def test_null_or_zero_counts_match_pandas(rng):
    frame = mixed_frame(rng, 3000)
    want = ((frame == 0) | frame.isna()).sum().tolist()
    got = null_or_zero_counts([frame[c] for c in frame.columns])
    assert got.tolist() == want
    # text "0" is no zero, False is; dates and durations count only when missing
    assert null_or_zero_counts([pd.Series(["0", 0, False, None, np.nan, pd.NaT, "a"], dtype=object)]).tolist() == [5]
    assert null_or_zero_counts([frame["span"]])[0] == frame["span"].isna().sum()


@pytest.mark.parametrize("n", [0, 1, 70_000])
def test_null_or_zero_kernel_on_buffers(rng, n):
    values = rng.choice([0.0, -0.0, np.nan, np.inf, 2.0], n)
    wide = rng.choice([0.0, np.nan, 1.0], (n, 3))  # columns of a row-major block: strided
    ticks = rng.choice([0, 5, NAT], n).astype(np.int64)
    columns = [values, values.astype(np.float32), wide[:, 1], (values == 2.0), ticks, ticks]
    got = _native.null_or_zero_counts(columns, [0, 0, 0, 0, 0, 1], n)
    want = [
        np.count_nonzero((values == 0) | np.isnan(values)), np.count_nonzero((values == 0) | np.isnan(values)),
        np.count_nonzero((wide[:, 1] == 0) | np.isnan(wide[:, 1])), np.count_nonzero(values != 2.0),
        np.count_nonzero(ticks == 0), np.count_nonzero(ticks == NAT),
    ]  # fmt: skip
    assert got.tolist() == want


def groupby_counts(frame):
    # rows with a missing compared value belong to no group
    sizes = frame.groupby(list(frame.columns), dropna=True, sort=False, observed=True)[frame.columns[0]].transform("size")
    return sizes.reindex(frame.index).fillna(0).astype(int).tolist()


@pytest.mark.parametrize("columns", [
    ["f64"], ["f64", "f32", "i64"], ["i8", "u64", "bool"], ["day", "span", "tz"], ["text", "object", "bool"],
    ["nullable", "category", "i64"],
])  # fmt: skip
def test_duplicate_counts_match_groupby(rng, columns):
    frame = mixed_frame(rng, 4000)[columns]
    got = bpd._duplicate_counts(frame, columns)
    assert got.fillna(0).astype(int).tolist() == groupby_counts(frame)


def test_duplicate_kernel_reads_strided_buffers_and_edges(rng):
    block = rng.integers(0, 3, (5000, 4)).astype(np.float64)
    block[rng.random(5000) < 0.05, 2] = np.nan
    got = _native.duplicate_row_counts([block[:, 0], block[:, 2], block[:, 3]], [0, 0, 0], 5000)
    assert got.tolist() == groupby_counts(pd.DataFrame(block[:, [0, 2, 3]]))
    assert _native.duplicate_row_counts([np.array([0.0, -0.0, np.nan, np.nan])], [0], 4).tolist() == [2, 2, 0, 0]
    assert _native.duplicate_row_counts([np.array([NAT, NAT, 3])], [1], 3).tolist() == [0, 0, 1]
    assert _native.duplicate_row_counts([np.array([-1, -1, 3])], [2], 3).tolist() == [0, 0, 1]
    assert _native.duplicate_row_counts([np.array([-1, -1, 3])], [0], 3).tolist() == [2, 2, 1]
    assert _native.duplicate_row_counts([np.zeros(0)], [0], 0).tolist() == []
    with pytest.raises(TypeError):
        _native.duplicate_row_counts([np.array(["a"])], [0], 1)
    with pytest.raises(ValueError):
        _native.duplicate_row_counts([np.zeros(3)], [1], 3)


def zscore_reference(x, threshold):
    s = pd.Series(x).std(ddof=0)
    if not s > 0:
        return 0
    m = pd.Series(x).mean()
    return int(np.count_nonzero(np.abs((x - m) / s) > threshold))


@pytest.mark.parametrize("values", [
    np.array([]), np.array([4.0]), np.array([np.nan, np.nan]), np.array([2.0, 2.0, np.nan]),
    np.array([1.0, 2.0, 3.0, 4.0, 100.0, np.nan, -np.inf]),
], ids=["empty", "one", "all missing", "constant", "with inf"])  # fmt: skip
@pytest.mark.parametrize("threshold", [0.0, 1.0, 3.0])
def test_zscore_counts_edges(values, threshold):
    s = pd.Series(values).std(ddof=0)
    m = pd.Series(values).mean()
    got = _native.zscore_exceed_counts([values], np.array([m]), np.array([s]), threshold, len(values))
    assert got.tolist() == [zscore_reference(values, threshold)]


def test_zscore_counts_match_numpy_at_the_boundary(rng):
    n = 200_000
    block = np.round(rng.standard_t(3, (n, 3)), 2)  # row-major: strided columns, many ties
    block[rng.random(n) < 0.01, 1] = np.nan
    columns = [block[:, j] for j in range(3)]
    means = np.array([pd.Series(c).mean() for c in columns])
    spreads = np.array([pd.Series(c).std(ddof=0) for c in columns])
    # a threshold that some value reaches exactly: equal is no outlier
    threshold = float(np.abs((columns[0] - means[0]) / spreads[0])[7])
    got = _native.zscore_exceed_counts(columns, means, spreads, threshold, n)
    assert got.tolist() == [zscore_reference(c, threshold) for c in columns]
