"""Distinct texts stay distinct categories in every entry that codes values for the kernels, also
texts with lone surrogates or NUL characters (pandas alone lumps them together: it keys text by its
UTF-8 as a C string, which the first lack and the second cut short)."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core import calculation_handlers as ch
from vemo_ostrel.core._factorize import factorize
from vemo_ostrel.core.datasets.pandas import base_pandas_dataset as bpd
from vemo_ostrel.core.measures.drift_measures import psi
from vemo_ostrel.core.measures.measures import cramersv, epsilonSquare, rankbiserial
from vemo_ostrel.core.metrics.recommender import map_at_k

ESCAPED = [b"caf\xe9".decode("utf-8", "surrogateescape"), b"\xff".decode("utf-8", "surrogateescape"), "\ud800x"]
TEXT = np.array(ESCAPED + ["a", ESCAPED[1], ESCAPED[0], "a", ESCAPED[2]], dtype=object)
FIRST_APPEARANCE = [0, 1, 2, 3, 1, 0, 3, 2]


@pytest.mark.parametrize("values", [TEXT, pd.Series(TEXT), pd.Index(TEXT), TEXT.astype(str)],
                         ids=["objects", "series", "index", "numpy-str"])
@pytest.mark.parametrize("sort", [False, True])
def test_factorize_keeps_texts_with_lone_surrogates_apart(values, sort):
    codes, uniques = factorize(values, sort=sort)
    order = sorted(set(TEXT)) if sort else list(dict.fromkeys(TEXT))
    assert list(uniques) == order
    assert codes.tolist() == [order.index(v) for v in TEXT]
    assert type(uniques) is type(pd.factorize(values)[1])


@pytest.mark.parametrize(
    "entry, want",
    [
        (lambda: ch.category_codes(TEXT)[0].tolist(), FIRST_APPEARANCE),
        (lambda: bpd._value_codes(pd.Series(TEXT))[0].tolist(), FIRST_APPEARANCE),
        (lambda: bpd._group_codes(pd.Series(TEXT))[0].tolist(), FIRST_APPEARANCE),
        (lambda: bpd._duplicate_counts(pd.DataFrame({"t": TEXT}), ["t"]).tolist(), [2] * 8),
        (lambda: ch.default_histogram_handler(TEXT[:4], TEXT[4:], is_categorical=True),
         ([0.25] * 4, [0.25] * 4)),
        (lambda: round(psi(TEXT[[0, 0, 3]], TEXT[[1, 1, 3]], is_categorical=True).value, 4), 11.7381),
        (lambda: cramersv(TEXT[[0, 1, 0, 1]], ["p", "q", "q", "p"]).value, 0.0),  # no association
        (lambda: rankbiserial(TEXT[[0, 0, 1, 1, 3, 3]], [5.0, 6.0, 1.0, 2.0, 3.0, 4.0]).value, 1.0),
        (lambda: round(epsilonSquare(TEXT, np.array(FIRST_APPEARANCE, dtype=float)).value, 12), 1.0),
    ],
    ids=["category_codes", "value_codes", "group_codes", "duplicate_counts", "categorical_shares", "psi",
         "cramersv", "rankbiserial", "epsilonSquare"],
)
def test_coded_entries_keep_texts_with_lone_surrogates_apart(entry, want):
    assert entry() == want


def test_recommender_users_with_lone_surrogates_are_different_users():
    pred = pd.DataFrame({"user_id": ESCAPED[:2], "item_id": ["a", "b"], "score": [5.0, 4.0]})
    label = pred.rename(columns={"score": "rating"}).assign(rating=[1.0, 5.0])
    # the first user's only item is not relevant, the second's is: one user counts, with precision 1
    assert map_at_k(pred, label, k=1, relevance_threshold=3).value == 1.0


@pytest.mark.parametrize("sort", [False, True])
def test_factorize_keeps_texts_that_differ_after_a_nul_apart(sort):
    values = np.array(["", "\x00", "a", "a\x00b", "\x00"], dtype=object)
    codes, uniques = factorize(values, sort=sort)
    assert list(uniques) == (sorted(set(values)) if sort else ["", "\x00", "a", "a\x00b"])
    assert [uniques[c] for c in codes] == list(values)
    assert bpd._duplicate_counts(pd.DataFrame({"t": values}), ["t"]).tolist() == [1, 2, 1, 1, 2]


def _repeated(values, n=400, seed=0):
    # the same few objects over and over, as parsed columns hold them (equal texts as distinct objects too)
    pool = np.empty(len(values), dtype=object)
    pool[:] = values
    return pool[np.random.default_rng(seed).integers(0, len(values), n)]


@pytest.mark.parametrize("values", [
    _repeated(["b", "a", None, "c"]),
    _repeated(["x", float("nan"), "y", None]),
    _repeated([1, "1", 2.5, True, None]),  # mixed types
    _repeated(["a", "".join(["a"]), "a" + "", "b"]),  # equal texts, distinct objects
    _repeated([float("nan")] * 3 + [None]),
    _repeated(["q\x00", "q", "\udce9", "quote \" and `tick` #"]),
    np.array(["only distinct %d" % i for i in range(50)], dtype=object),  # mostly distinct: the plain road
    np.array([], dtype=object),
])
def test_unique_objects_is_pandas_unique(values):
    from vemo_ostrel.core._factorize import unique_objects

    got, expected = unique_objects(values), pd.unique(values)
    assert len(got) == len(expected)
    assert all((a is b) or (a == b and type(a) is type(b)) or (a != a and b != b) for a, b in zip(got, expected))


def test_feature_categories_of_a_text_column_with_repeated_objects():
    column = _repeated(["b", "a", None, "c", "a"], n=1000)
    frame = pd.DataFrame({"t": column, "v": np.arange(1000.0)})
    from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder

    built = (SimpleDatasetBuilder().add_name("u").add_feature_names(["t"]).add_feature_data(frame[["t"]])
             .add_target_name("v").add_target_data(frame["v"]).add_categorical_features(["t"])
             .add_train_test_valid_splits().build())
    assert built.get_feature_categories("t") == bpd._sorted_categories(pd.unique(column))
