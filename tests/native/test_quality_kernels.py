"""Group-statistics kernels against plain NumPy/pandas references."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel import _native


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.mark.parametrize("n, n_groups, n_values", [(0, 0, 0), (1, 1, 1), (50, 3, 4), (5000, 40, 300)])
def test_group_distinct_missing(rng, n, n_groups, n_values):
    groups = rng.integers(-1, max(n_groups, 1), n) if n_groups else np.full(n, -1)
    codes = rng.integers(-1, max(n_values, 1), n)
    distinct, missing = _native.group_distinct_missing(groups, n_groups, codes, n_values)
    frame = pd.DataFrame({"g": groups, "v": codes})
    frame = frame[frame.g >= 0]
    want_missing = (frame.v < 0).groupby(frame.g).sum().reindex(range(n_groups), fill_value=0)
    want_distinct = frame[frame.v >= 0].groupby("g").v.nunique().reindex(range(n_groups), fill_value=0)
    assert distinct.tolist() == want_distinct.tolist()
    assert missing.tolist() == want_missing.tolist()


def test_group_minmax(rng):
    n, k = 3000, 7
    groups = rng.integers(0, k, n)
    values = rng.normal(size=n)
    values[rng.random(n) < 0.2] = np.nan
    values[:5] = [np.inf, -np.inf, 0.0, -0.0, np.nan]
    groups[groups == 6] = 5  # group 6 stays empty
    values[groups == 4] = np.nan  # group 4 has no number
    lo, hi = _native.group_minmax_f64(groups, k, values)
    for g in range(k):
        sel = values[groups == g]
        if np.isnan(sel).all():
            assert np.isnan(lo[g]) and np.isnan(hi[g])
        else:
            assert lo[g] == np.nanmin(sel) and hi[g] == np.nanmax(sel)

    ints = rng.integers(-(2**62), 2**62, n)
    ints[::7] = np.iinfo(np.int64).min  # NaT
    lo, hi, count = _native.group_minmax_i64(groups, k, ints, True)
    for g in range(k):
        sel = ints[(groups == g) & (ints != np.iinfo(np.int64).min)]
        assert count[g] == len(sel)
        if len(sel):
            assert (lo[g], hi[g]) == (sel.min(), sel.max())


@pytest.mark.parametrize("n_cols", [1, 2, 5])
def test_duplicate_counts_match_groupby(rng, n_cols):
    n = 4000
    frame = pd.DataFrame({f"c{j}": rng.integers(0, 4, n).astype(float) for j in range(n_cols)})
    frame.iloc[rng.integers(0, n, 100), 0] = np.nan
    codes, cards = [], []
    for col in frame.columns:
        c, uniques = pd.factorize(frame[col])
        codes.append(c.astype(np.int64))
        cards.append(len(uniques))
    counts = _native.duplicate_counts(codes, cards, n)
    want = frame.groupby(list(frame.columns))[frame.columns[0]].transform("count")
    assert counts.tolist() == want.fillna(0).astype(int).tolist()


def test_duplicate_counts_refold_wide_keys(rng):
    # cardinalities whose product overflows 64 bits force the key to be re-densified
    n = 2000
    base = rng.integers(0, 50, n)
    codes = [np.where(base % 2 == 0, base, base + j).astype(np.int64) for j in range(12)]
    cards = [2**20] * 12
    counts = _native.duplicate_counts(codes, cards, n)
    want = pd.DataFrame(np.column_stack(codes)).groupby(list(range(12)))[0].transform("count")
    assert counts.tolist() == want.tolist()


def test_kernels_refuse_out_of_range_codes():
    with pytest.raises(ValueError):
        _native.group_distinct_missing(np.array([0, 3]), 2, np.array([0, 0]), 1)
    with pytest.raises(ValueError):
        _native.duplicate_counts([np.array([0, 5])], [2], 2)
    with pytest.raises(ValueError):
        _native.group_minmax_f64(np.array([0]), 1, np.array([1.0, 2.0]))


def test_format_record_ids():
    ids = _native.format_record_ids(
        [(0, np.array([17, 18]), 0), (2, np.array([4.0, 2.5]), 0), (5, ["ä", None], 0)],
        ["customer", "order", "name"],
        2,
        np.array([1, 0]),
    )
    assert ids == ["customer=18|order=2.5|name=None", "customer=17|order=4.0|name=ä"]
    with pytest.raises(IndexError):
        _native.format_record_ids([(0, np.array([1]), 0)], ["a"], 1, np.array([3]))


# Text decoded with surrogateescape (a Latin-1 file read as UTF-8, say) holds lone surrogates.
ESCAPED = b"caf\xe9".decode("utf-8", "surrogateescape")


@pytest.mark.parametrize(
    "frame, names",
    [
        (pd.DataFrame({"k": [ESCAPED, "b"], "v": [1, 1]}), ["k"]),  # id value
        (pd.DataFrame({ESCAPED: [1, 2], "v": [1, 1]}), [ESCAPED]),  # id column name
        (pd.DataFrame({"k": ["\ud800x", None], "j": [3, 4], "v": [1, 1]}), ["k", "j"]),  # not from escaping
    ],
)
def test_record_ids_of_lone_surrogates_match_the_python_renderer(frame, names, monkeypatch):
    from vemo_ostrel.core.datasets.pandas import base_pandas_dataset as bpd
    from vemo_ostrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    expected = frame.apply(lambda row: "|".join("{}={}".format(n, row[n]) for n in names), axis=1).tolist()
    assert bpd._record_ids(frame, names).tolist() == expected

    def integrity_checks():
        ds = SimplePandasDataset(x_train=frame, feature_names=list(frame.columns), id_features=names,
                                 categorical_features=["v"])
        duplicates = [row["duplicate_record_id"] for _, row in ds.check_duplicate_row_violations(("v",))]
        gaps = SimplePandasDataset(x_train=frame.assign(v=[None, 1.0]), feature_names=list(frame.columns),
                                   id_features=names + ["v"], categorical_features=["v"])
        return duplicates, [row["missing_record_id"] for _, row in gaps.check_missing_ids("v")]

    got = integrity_checks()
    assert (len(got[0]), len(got[1])) == (2, 1)
    monkeypatch.setattr(bpd, "record_id_texts", lambda table, id_names: None)  # the Python renderer
    assert got == integrity_checks()
