import uuid

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.implementations.test_recommenders import MixedDatatypesTestRecommender
from vemo_ostrel.engine.test_pool import ConfigTestPool

DATES = ["proportion_of_invalid_dates", "count_date_formats"]
UUIDS = [str(uuid.UUID(int=i * 7919 + 10**30)) for i in (1, 2)]


@pytest.fixture(scope="module")
def shipped():
    return MixedDatatypesTestRecommender(ConfigTestPool())


@pytest.mark.parametrize(
    "values, aliases",
    [
        (["2021-01-05", "hello", "hello"], DATES + ["check_utf_8_encoding"]),  # one value converts
        (["12", "3.5", "7", "7"], ["check_mixed_numbers_characters", "check_utf_8_encoding"]),
        (["12", "3.5", None, None], ["check_utf_8_encoding"]),
        (["12", "3.5", "abc", "abc"], ["check_utf_8_encoding"]),
        # integers in a text column: the string methods refuse them
        (pd.Series([1, 2, 2], dtype=object), DATES + ["check_mixed_numbers_characters", "check_utf_8_encoding"]),
        (["ABC", "DEF", "DEF"], ["check_mixed_capitalisation", "check_utf_8_encoding"]),
        (["Abc", "def", "def"], ["check_utf_8_encoding"]),
        (["123", "456", "456"], ["check_mixed_numbers_characters", "check_utf_8_encoding"]),
        # whitespace separates; the letter s does not
        (["A b", "C-d", "C-d"], ["different_separators_count", "check_utf_8_encoding"]),
        (["Yes", "Ss", "Ss"], ["check_utf_8_encoding"]),
        (["a@b.co", "c.d@e.org", "c.d@e.org"],
         ["check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding", "check_unique_emails"]),
        (["a@b.co", None, None], ["check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding"]),
        (UUIDS + UUIDS[:1],
         ["check_valid_uuid", "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding"]),
        ([1, 2, 3], ["check_unique_integers"]),
        ([1, 2, 2], []),
        (pd.Series([], dtype=object), ["check_valid_uuid", "check_mixed_numbers_characters", "check_unique_integers",
                                       "check_mixed_capitalisation", "different_separators_count",
                                       "check_utf_8_encoding", "check_unique_emails"]),
    ],  # fmt: skip
    ids=["date-like", "numeric-text", "numeric-missing", "numeric-abc", "integers-as-text", "upper", "mixed-case",
         "digits", "blank-separator", "letter-s", "emails", "email-missing", "uuids", "unique-ints", "repeated-ints",
         "no-rows"],  # fmt: skip
)
def test_each_column_property_selects_its_configurations(make_state, shipped, values, aliases):
    state = make_state({"c": values})
    tests = shipped.recommend(state=state, target_state=state)
    assert [t.alias for t in tests] == aliases
    assert all(t.parameters["features"] == ["c"] and t.parameters["dataset"] == state.object_id for t in tests)


def test_column_lists_follow_the_sample_and_configurations_their_selection(make_state, template, pool_of):
    def config(alias, metrics, feature_type=("categorical",)):
        parameters = {"dataset": None, "features": None, "metric_filter": metrics}
        return template("scan_mixed_datatypes", category="mixed_datatypes", alias=alias,
                        feature_type=list(feature_type), parameters=parameters)

    pool = pool_of([
        config("dates_a", ["x"], ["datetime"]), config("uuid_a", ["check_valid_uuid"]),
        config("uuid_b", ["check_valid_uuid"]), config("dates_b", ["y"], ["datetime"]),
        config("both", ["check_mixed_numbers_characters", "check_unique_integers"]),
    ])  # fmt: skip
    state = make_state({"n": ["1", "2", "3"], "u": UUIDS + UUIDS[:1], "d": ["2020-01-01", "x", "y"]})
    tests = MixedDatatypesTestRecommender(pool).recommend(state=state)
    assert [(t.alias, t.parameters["features"]) for t in tests] == [
        ("dates_a", ["d"]), ("dates_b", ["d"]), ("uuid_a", ["u"]), ("both", ["n"]), ("both", ["n", "d"]),
    ]  # fmt: skip
    assert pool.untouched()


@pytest.mark.parametrize("rows, sampled", [(999, 999), (1000, 1000), (2500, 1000)])
def test_frames_are_sampled_the_same_way_every_call(make_state, shipped, rows, sampled):
    state = make_state({"n": np.arange(rows)})
    first, second = shipped._get_sample(state), shipped._get_sample(state)
    assert len(first) == sampled and first.index.equals(second.index)
    if rows < 1000:
        assert first.index.equals(state.value.index)
