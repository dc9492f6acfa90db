"""The z-score kernel against pandas' mean, std and z arithmetic."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel import _native


def reference(values, threshold):
    column = pd.Series(values)
    with np.errstate(all="ignore"):
        mean, std = column.mean(), column.std()
        rows = np.flatnonzero((np.abs((column - mean) / std) > threshold).to_numpy())
    return mean, std, rows


def same(a, b):
    return (np.isnan(a) and np.isnan(b)) or a == b


def columns(seed):
    rng = np.random.default_rng(seed)
    out = {
        "empty": np.array([]), "one": np.array([4.0]), "two": np.array([1.0, 3.0]), "nan-only": np.full(9, np.nan),
        "constant": np.full(20, 0.1), "ties": rng.integers(0, 3, 500).astype(float),
        "inf": np.array([1.0, np.inf, 2.0, 3.0]), "both-inf": np.array([-np.inf, 1.0, np.inf]),
        "far": np.r_[np.ones(10), 100.0],
    }  # fmt: skip
    for n in (7, 8, 9, 128, 129, 8191, 8192, 8193, 40_001):
        x = rng.standard_t(3, n) * rng.choice([1e-6, 1.0, 1e6]) + rng.choice([0.0, 1e3])
        x[rng.random(n) < 0.05] = np.nan
        out[f"random-{n}"] = x
    return out


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("threshold", [0.0, 1.5, 3.0, -1.0])
def test_means_stds_and_outliers_match_pandas(seed, threshold):
    data = columns(seed)
    for name, values in data.items():
        (mean,), (std,), (found,) = _native.zscore_outliers([values], threshold)
        want_mean, want_std, want_rows = reference(values, threshold)
        # NumPy's summation order reproduced: the same numbers, not only close ones
        assert same(mean, want_mean) and same(std, want_std), name
        assert found.dtype == np.int64 and found.tolist() == want_rows.tolist(), name


def test_strided_columns_and_thread_counts_agree():
    rng = np.random.default_rng(9)
    block = rng.normal(size=(30_000, 5))
    block[rng.random(block.shape) < 0.02] = np.nan
    strided = [block[:, j] for j in range(5)]
    assert all(not c.flags.c_contiguous for c in strided)
    one = _native.zscore_outliers(strided, 2.0, 1)
    many = _native.zscore_outliers([np.ascontiguousarray(c) for c in strided], 2.0, 4)
    assert np.array_equal(one[0], many[0]) and np.array_equal(one[1], many[1], equal_nan=True)
    assert all(np.array_equal(a, b) for a, b in zip(one[2], many[2]))
    for j, column in enumerate(strided):
        assert one[2][j].tolist() == reference(column, 2.0)[2].tolist()


def test_bad_input_is_refused():
    with pytest.raises(ValueError, match="same length"):
        _native.zscore_outliers([np.zeros(3), np.zeros(4)], 3.0)
    with pytest.raises(TypeError):
        _native.zscore_outliers([np.zeros((3, 2))], 3.0)
    means, stds, rows = _native.zscore_outliers([], 3.0)
    assert len(means) == len(stds) == len(rows) == 0
