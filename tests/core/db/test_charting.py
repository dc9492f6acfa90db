import logging

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

from vemo_ostrel.core import charting
from vemo_ostrel.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vemo_ostrel.core.db.events import Events
from vemo_ostrel.core.db.models import ChartSubmission, DataFeatureProfile
from vemo_ostrel_store_test_support import long_text, normalised


class ChartedDataset:
    def __init__(self, checksum="abc", profiles=None):
        self.overall_checksum = checksum
        self.all_feature_names = ("a", "when", "key", "b")
        self.target_name = "y"
        self.prediction_name = "p"
        self.has_predictions = False
        self.date_feature_names = ["when"]
        self.id_feature_names = ["key"]
        self.profiles = profiles
        self.profile_calls = []

    def histogram(self, name, bins=15):
        return [[f"{name}{i}" for i in range(2)], [np.int64(bins), float("nan") if name == "b" else 1]]

    def generate_data_profile(self, group_by=None):
        self.profile_calls.append(group_by)
        return DataProfile(name="d", hash=self.overall_checksum, feature_profiles=list(self.profiles))


PROFILES = [
    FeatureDataProfile(feature="a", type=FeatureType.Categorical, distinct_values=np.int64(3), minimum=1.0, maximum=4.0,
                       missing_values=np.int64(1), missing_values_percentage=0.25),
    FeatureDataProfile(feature="a", condition="`g` == 1", distinct_values=2),
    FeatureDataProfile(feature="y"),
]  # fmt: skip


def test_summary_is_built_once_per_content(session, raised, caplog):
    dataset = ChartedDataset()
    with caplog.at_level(logging.INFO, logger="vemo_ostrel.core.charting"):
        first = charting.generate_summary_histograms(dataset, bins=4)
    assert list(first) == ["a", "b", "y"]  # date and id features skipped, no prediction column
    assert first["a"] == [["a0", "a1"], [4, 1]] and np.isnan(first["b"][1][1])
    assert "Created histogram summary of data (3 fields)" in caplog.text
    (stored,) = session.query(ChartSubmission).all()
    assert [e for e, _ in raised] == [Events.SUMMARY_CREATED] and raised[0][1] == (stored,)

    dataset.has_predictions = True
    again = charting.generate_summary_histograms(dataset)
    assert again == {"a": [["a0", "a1"], [4, 1]], "b": [["b0", "b1"], [4, "nan"]], "y": [["y0", "y1"], [4, 1]]}
    assert "Histogram summary already created for this data." in caplog.text
    assert [e for e, _ in raised] == [Events.SUMMARY_CREATED] * 2 and raised[1][1][0].id == stored.id
    assert session.query(ChartSubmission).count() == 1


def test_empty_summary_is_stored_like_any_other(session):
    dataset = ChartedDataset("empty")
    dataset.all_feature_names = ("when",)
    dataset.target_name = "key"
    assert charting.generate_summary_histograms(dataset) == {}
    assert charting.generate_summary_histograms(dataset) == {}
    assert session.query(ChartSubmission).count() == 1


def test_summary_stored_meanwhile_by_another_writer_is_returned(store, monkeypatch):
    session = store.get_session()
    dataset = ChartedDataset("raced")
    real_histogram = dataset.histogram

    def histogram_while_another_writer_stores(name, bins=15):
        if name == "a":
            other = store.get_session_factory().session_factory()
            other.add(ChartSubmission(hash="raced", summary={"theirs": 1}))
            other.commit()
            other.close()
        return real_histogram(name, bins)

    monkeypatch.setattr(dataset, "histogram", histogram_while_another_writer_stores)
    assert charting.generate_summary_histograms(dataset) == {"theirs": 1}
    assert session.query(ChartSubmission).count() == 1


def test_profiles_are_stored_once_per_content(session, raised, caplog):
    dataset = ChartedDataset(profiles=PROFILES)
    with caplog.at_level(logging.INFO, logger="vemo_ostrel.core.charting"):
        assert charting.generate_data_profile(dataset, group_by="g") is None
        charting.generate_data_profile(dataset, group_by="other")
    assert dataset.profile_calls == ["g"]
    assert "Generated data profile for dataset with hash abc" in caplog.text
    assert "Data Profile already created for dataset" in caplog.text
    rows = session.query(DataFeatureProfile).order_by(DataFeatureProfile.id).all()
    assert [(r.feature, r.condition, r.type) for r in rows] == [("a", None, 1), ("a", "`g` == 1", 2), ("y", None, 2)]
    assert (rows[0].distinct_values, rows[0].minimum_value, rows[0].maximum_value) == (3, 1.0, 4.0)
    assert (rows[0].num_missing_values, rows[0].percentage_missing_values) == (1, 0.25)
    assert normalised(rows[2].minimum_value) is None
    assert [args[0].id for e, args in raised if e is Events.DATA_PROFILE_CREATED] == [r.id for r in rows]


def test_a_grouped_profile_with_a_long_category_is_stored(session):
    condition = f"`g` == '{long_text(4000)}'"
    conditions = [condition, condition + "x"]
    profiles = [FeatureDataProfile(feature="a", condition=c) for c in conditions]
    charting.generate_data_profile(ChartedDataset("long", profiles=profiles), group_by="g")
    assert [r.condition for r in session.query(DataFeatureProfile).order_by(DataFeatureProfile.id)] == conditions
    session.add(DataFeatureProfile(hash="long", feature="a", condition=condition))
    with pytest.raises(sa.exc.IntegrityError):
        session.commit()


def test_an_empty_profile_stores_nothing_and_is_profiled_again(session, raised):
    dataset = ChartedDataset(profiles=[])
    charting.generate_data_profile(dataset)
    charting.generate_data_profile(dataset)
    assert dataset.profile_calls == [None, None] and session.query(DataFeatureProfile).count() == 0 and raised == []


def test_profile_records_are_unsaved_rows():
    rows = charting.create_data_profile_records(DataProfile(name="d", hash="h", feature_profiles=PROFILES))
    assert [r.hash for r in rows] == ["h"] * 3 and all(r.id is None for r in rows)
    assert charting.create_data_profile_records(DataProfile(name="d")) == []


@pytest.mark.parametrize(
    "index, use_int_bins, text",
    [
        (pd.Interval(2.0, 3.0), True, "2"),
        (pd.Interval(3.0, 4.0), True, "4"),
        (pd.Interval(0.126, 1.0), False, "0.13"),
        (pd.Interval(2, 3), False, "2"),  # the bound's own text form: an integer stays an integer
        (pd.Interval(np.float64(-1.5), np.float64(0.5)), True, "0"),
        (7, False, "7"),
        ("x", True, "x"),
    ],
)
def test_str_index(index, use_int_bins, text):
    assert charting.str_index(index, use_int_bins) == text


def test_same_values_under_other_names_get_a_summary_of_their_own(session, raised):
    from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder

    values = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 5.0], "k": ["a", "b", "a", "b", "a"], "y": [0, 1, 0, 1, 1]})
    renamed = values.rename(columns={"x": "price", "k": "kind # 'q'", "y": "sold"})
    first, second = (SimpleDatasetBuilder.dataset(frame, train_valid_test_splits=(0.6, 0.4, 0.0), cat_col=[cat])
                     for frame, cat in ((values, "k"), (renamed, "kind # 'q'")))  # fmt: skip
    assert first.overall_checksum == second.overall_checksum  # the checksum covers values only

    mine = charting.generate_summary_histograms(first)
    theirs = charting.generate_summary_histograms(second)
    assert list(mine) == ["x", "k", "y"] and list(theirs) == ["price", "kind # 'q'", "sold"]
    assert list(mine.values()) == list(theirs.values())
    # each is found again under its own names, and the first keeps the bare checksum
    assert charting.generate_summary_histograms(second) == theirs
    assert charting.generate_summary_histograms(first) == mine
    stored = {row.hash: list(row.summary) for row in session.query(ChartSubmission).all()}
    assert stored[first.overall_checksum] == ["x", "k", "y"] and len(stored) == 2
    assert [e for e, _ in raised] == [Events.SUMMARY_CREATED] * 4
