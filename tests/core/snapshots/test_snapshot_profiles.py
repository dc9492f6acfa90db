"""What a snapshot with data profiles stores: the same histograms as the whole
converted frame gives, and the profiles of each column's value list."""

import numpy as np
import pandas as pd

from vemo_ostrel.core.charting import create_data_profile_records
from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import _counted_histogram
from vemo_ostrel.core.db.models import ChartSubmission, DataFeatureProfile
from vemo_ostrel.core.projects import Project


def _varied_dataset(rows=300, seed=8):
    rng = np.random.default_rng(seed)
    gaps = rng.random(rows) < 0.1
    floats = rng.normal(size=rows)
    floats[gaps] = np.nan
    texts = rng.choice(["red", "green", "blue"], rows).astype(object)
    texts[gaps] = None
    frame = pd.DataFrame({
        "floats": floats,
        "whole": rng.integers(0, 6, rows).astype(float),
        "ints": rng.integers(-500, 500, rows),
        "flags": rng.random(rows) < 0.4,
        "texts": texts,
        "kinds": pd.Categorical(rng.choice(["p", "q", "r"], rows)),
        "when": pd.to_datetime("2022-03-01") + pd.to_timedelta(rng.integers(0, 30, rows), unit="D"),
        "target": rng.integers(0, 2, rows),
    })
    return SimpleDatasetBuilder.dataset(
        frame, label="target", cat_col=["flags", "texts", "kinds"], date_col=["when"], name="varied"
    )


def _profile_row(record):
    return (record.feature, record.condition, record.type, record.distinct_values, record.minimum_value,
            record.maximum_value, record.num_missing_values, record.percentage_missing_values)


def test_stored_histograms_and_profiles_equal_the_earlier_path(session):
    dataset = _varied_dataset()
    Project("profiles").snapshots.create(name="s", dataset=dataset, model=None, generate_data_profiles=True)

    summary = session.query(ChartSubmission).filter(ChartSubmission.hash == dataset.overall_checksum).one().summary
    # The earlier path: the whole frame converted, then each column counted by pandas.
    frame = dataset.to_dataframe()
    names = [n for n in dataset.all_feature_names if n != "when"] + ["target"]
    assert summary == {name: _counted_histogram(frame[name].dropna(), 15) for name in names}

    class ByLists(type(dataset)):
        # Replacing get_feature_profile profiles each column from its list of values.
        def get_feature_profile(self, afeature, feature_vals, atype, condition=None):
            return super().get_feature_profile(afeature, feature_vals, atype, condition)

    by_lists = type(dataset).__new__(ByLists)
    by_lists.__dict__.update(dataset.__dict__)
    expected = [_profile_row(r) for r in create_data_profile_records(by_lists.generate_data_profile())]
    stored = session.query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum)
    assert _normalised_rows(_profile_row(r) for r in stored) == _normalised_rows(expected)


def _normalised_rows(rows):
    # SQLite hands a stored NaN back as NULL.
    return sorted(
        tuple(None if isinstance(v, float) and np.isnan(v) else v for v in row) for row in rows
    )
