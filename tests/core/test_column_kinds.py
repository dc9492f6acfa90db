"""The column kinds that real data holds, run through every snapshot scan, the default run of the scan
pipelines and snapshot creation.

Each frame holds a numeric feature, an integer category, a binary protected attribute, a target, a
prediction and one column of the kind named. Every cell either completes (its scan stored COMPLETED)
or is refused before any work with the error listed in REFUSED_DATASETS; never an error from inside a
library.
"""
import dataclasses
import importlib.util
import re
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets import BiasDatasetBuilder
from vemo_ostrel.core.datasets.dataset_error import DatasetError
from vemo_ostrel.core.db.models import ChartSubmission, DataFeatureProfile, ScanStatus
from vemo_ostrel.core.models import Model
from vemo_ostrel.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
from vemo_ostrel.core.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline
from vemo_ostrel.core.pipelines.identify_metric_issues_pipeline import (
    AccuracyMetricsScanPipeline,
    BiasMetricsScanPipeline,
)
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.projects import Project

ROWS = 40
BIAS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def _store_support():
    name = "vemo_ostrel_store_test_support"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, Path(__file__).parent / "db" / "store_support.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


def cycled(values, n):
    return [values[i % len(values)] for i in range(n)]


def series(values, dtype=None):
    return lambda n, side: pd.Series(cycled(values(side) if callable(values) else values, n), dtype=dtype)


# name: (column values of (rows, side) where side 0 is the base frame and 1 the comparison one,
#        categorical, column name, rows of the comparison frame or None for as many as the base)
KINDS = {
    "text with None": (series(["x", "y", None, "z"], object), True, "k", None),
    "text with NaN": (series(["x", "y", np.nan, "z"], object), True, "k", None),
    "mixed ints and texts": (series([1, "a", 2, "b"], object), True, "k", None),
    "mixed floats and texts": (series([1.5, "a", 2.5, "b"], object), True, "k", None),
    "all NaN": (series([np.nan], float), False, "k", None),
    "all None": (series([None], object), False, "k", None),
    "constant": (series([1.0]), False, "k", None),
    "bool": (series([True, False, False]), False, "k", None),
    "datetime": (lambda n, side: pd.Series(pd.date_range("2024-01-01", periods=n, freq="D") + pd.Timedelta(
        days=30 * side)), False, "k", None),
    "timedelta": (lambda n, side: pd.Series(pd.to_timedelta(np.arange(n) + 10 * side, unit="h")), False, "k", None),
    "inf and NaN": (series(lambda side: [1.0, np.inf, -np.inf, np.nan, 2.0 + side]), False, "k", None),
    "quotes in values": (series(['12" pipe', "it's", "plain"], object), True, "k", None),
    "backtick in values": (series(["a`b", "c", "d\\e"], object), True, "k", None),
    "hash in values": (series(["#1", "a # b", "c"], object), True, "k", None),
    "NUL and non-ASCII in values": (series(["a\x00b", "é", "日本"], object), True, "k", None),
    "quote in the name": (series(lambda side: [1.0 + side, 2.0, 3.5]), False, 'he said "x"', None),
    "hash in the name": (series(lambda side: [1.0 + side, 2.0, 4.5]), False, "# count", None),
    "NUL and non-ASCII in the name": (series(lambda side: [1.0 + side, 2.0, 5.5]), False, "größe\x00", None),
    "backtick in the name": (series([1.0, 2.0]), False, "a`b", None),
    "integers beyond 2**53": (lambda n, side: pd.Series(2**62 + np.arange(n, dtype=np.int64) * (side + 1)), False,
                              "k", None),
    "Int64": (series(lambda side: [1, 2, None, 4 + side], "Int64"), False, "k", None),
    "boolean": (series([True, False, None], "boolean"), False, "k", None),
    "string": (series(["x", "y", None], "string"), True, "k", None),
    "category": (series(["x", "y", "z"], "category"), True, "k", None),
    "a class in one split only": (series(lambda side: ["x", "y"] if side == 0 else ["x", "w"], object), True, "k",
                                  None),
    "0-row comparison": (series(lambda side: [1.0, 2.0, 3.0]), False, "k", 0),
    "1-row comparison": (series(lambda side: [1.0, 2.0, 3.0]), False, "k", 1),
}

# Whole kinds refused when the dataset is built, before any scan.
REFUSED_DATASETS = {
    "mixed ints and texts": (ValueError, r"Columns \['k'\] of your dataframe contain mixed types"),
    "backtick in the name": (DatasetError, "Column name 'a`b' contains a backtick"),
    "0-row comparison": (DatasetError, "No training, test or validation data provided."),
    "1-row comparison": (ValueError, r"The frame's 1 rows are too few to split"),
}


_FITTED = {}


def user_model(dataset, protected=False):
    """The user's own scikit-learn pipeline, fitted by them on the dataset's feature frame (and the protected
    column if asked): it picks the number and the category by name, imputes and one-hot encodes them, and
    leaves the kind's column aside. One fit per dataset, shared by every cell."""
    key = (id(dataset), protected)
    if key not in _FITTED:
        frame = dataset.features_training
        if protected:
            frame = frame.assign(gender=dataset.protected_training.to_numpy())
        encode = ColumnTransformer([("number", SimpleImputer(), ["num"]),
                                    ("category", OneHotEncoder(handle_unknown="ignore"), ["cat"])])
        fitted = make_pipeline(encode, LogisticRegression()).fit(frame, dataset.target_training.to_numpy())
        _FITTED[key] = (dataset, Model(model_fitted=fitted))  # the dataset held so that its id stays its own
    return _FITTED[key][1]


THRESHOLDS = {"demographic_parity": (0.0, 0.1)}
SCANS = {
    "scan_accuracy_metrics": lambda s: s.scan_accuracy_metrics(),
    "scan_bias_metrics": lambda s: s.scan_bias_metrics(thresholds=THRESHOLDS),
    "scan_target_leakage": lambda s: s.scan_target_leakage(),
    "scan_demographic_leakage": lambda s: s.scan_demographic_leakage(),
    "scan_leakage": lambda s: s.scan_leakage(),
    "scan_target_leakage_comparison": lambda s: s.scan_target_leakage_comparison(),
    "scan_bias_sources": lambda s: s.scan_bias_sources(),
    "scan_duplicate_rows": lambda s: s.scan_duplicate_rows(),
    "scan_missing_data": lambda s: s.scan_missing_data(),
    "scan_outliers": lambda s: s.scan_outliers(),
    "scan_sparsity": lambda s: s.scan_sparsity(),
    "scan_data_issues": lambda s: s.scan_data_issues(),
    "scan_drift_metrics": lambda s: s.scan_drift_metrics(),
    "scan_target_drift_metrics": lambda s: s.scan_target_drift_metrics(),
    "scan_concept_drift_metrics": lambda s: s.scan_concept_drift_metrics(),
    "scan_accuracy_metrics_rca": lambda s: s.scan_accuracy_metrics_rca(),
    "scan_bias_metrics_rca": lambda s: s.scan_bias_metrics_rca(thresholds=THRESHOLDS),
    "scan_drift_metrics_rca": lambda s: s.scan_drift_metrics_rca(),
    "scan_target_drift_metrics_rca": lambda s: s.scan_target_drift_metrics_rca(),
    "scan_concept_drift_metrics_rca": lambda s: s.scan_concept_drift_metrics_rca(),
    "unknown_missing_categories_scan": lambda s: s.unknown_missing_categories_scan(),
    "scan_distribution_change": lambda s: s.scan_distribution_change(),
    "scan_categorical_data_metrics": lambda s: s.scan_categorical_data_metrics(),
    "scan_mixed_datatypes": lambda s: s.scan_mixed_datatypes(),
    "scan_fingerprints": lambda s: s.scan_fingerprints(s),
}

PIPELINES = {
    "IdentifyFeatureDriftPipeline": lambda base, comparison: IdentifyFeatureDriftPipeline(datasets=(base, comparison)),
    "IdentifyTargetDriftPipeline": lambda base, comparison: IdentifyTargetDriftPipeline(datasets=(base, comparison)),
    "IdentifyConceptDriftPipeline": lambda base, comparison: IdentifyConceptDriftPipeline(
        datasets=(base, comparison)),
    "AccuracyMetricsScanPipeline": lambda base, _: AccuracyMetricsScanPipeline(dataset=base, model=user_model(base),
                                                                               bias_params=BIAS),
    "BiasMetricsScanPipeline": lambda base, _: BiasMetricsScanPipeline(dataset=base, model=user_model(base),
                                                                       bias_params=BIAS),
}

BUILT = [kind for kind in KINDS if kind not in REFUSED_DATASETS]
CELLS = [(kind, scan) for kind in BUILT for scan in SCANS]

# The scans that cluster the rows on their feature values take numbers without gaps: they refuse the
# other kinds before any work, naming the column and what to do.
CLUSTERING_SCANS = ["scan_leakage", "scan_target_leakage_comparison", "scan_bias_sources"]
UNCLUSTERABLE = {
    "the text columns ['k']": ["text with None", "text with NaN", "mixed floats and texts", "quotes in values",
                               "backtick in values", "hash in values", "NUL and non-ASCII in values", "string",
                               "category", "a class in one split only"],
    "the missing or infinite values in ['k']": ["all NaN", "all None", "inf and NaN", "Int64", "boolean"],
    "the date and time columns ['k']": ["datetime"],
}
REFUSED_CELLS = {
    (kind, scan): (ValueError, re.escape(f"{scan} clusters the rows on their feature values and correlates columns "
                                         f"as numbers, and cannot take {what}. Encode text columns as numbers"))
    for what, kinds in UNCLUSTERABLE.items() for kind in kinds for scan in CLUSTERING_SCANS
}


def frames(kind):
    make, _, name, comparison_rows = KINDS[kind]
    result = []
    for side in (0, 1):
        rng = np.random.default_rng(side)
        frame = pd.DataFrame({"num": rng.normal(side, 1, ROWS), "cat": rng.integers(0, 3, ROWS),
                              "gender": rng.integers(0, 2, ROWS), "target": rng.integers(0, 2, ROWS),
                              "prediction": rng.integers(0, 2, ROWS)})
        frame[name] = make(ROWS, side).to_numpy() if not isinstance(make(ROWS, side).dtype, pd.api.extensions.
                                                                    ExtensionDtype) else make(ROWS, side).array
        if side == 1 and comparison_rows is not None:
            frame = frame.iloc[:comparison_rows]
        result.append(frame)
    return result


def datasets(kind):
    _, categorical, name, _ = KINDS[kind]
    return [BiasDatasetBuilder.dataset(frame, label="target", prediction="prediction",
                                       cat_col=["cat", "gender"] + ([name] if categorical else []), bias_params=BIAS,
                                       name=f"{kind} {side}", register_creation=False)
            for side, frame in enumerate(frames(kind))]


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    support = _store_support()
    from vemo_ostrel.core.db.models import session as store_module

    saved = store_module._dsn
    url, drop = support.new_database_url("sqlite", tmp_path_factory.mktemp("column_kinds"))
    support.point_store_at(url)
    yield Project("column kinds")
    support.point_store_at(saved)
    drop()


@pytest.fixture(scope="module")
def snapshot_of(project):
    made = {}

    def snapshot(kind):
        if kind not in made:
            base, comparison = datasets(kind)
            made[kind] = project.snapshots.create(name=kind, dataset=base, comparison_dataset=comparison,
                                                  model=user_model(base), bias_params=BIAS, generate_data_profiles=True)
        return made[kind]

    return snapshot


@pytest.mark.parametrize("kind, scan", CELLS, ids=[f"{kind}-{scan}" for kind, scan in CELLS])
def test_every_scan_completes_on_every_column_kind(snapshot_of, kind, scan):
    snapshot = snapshot_of(kind)
    before = len(snapshot.get_all_scans())
    if (kind, scan) in REFUSED_CELLS:
        error, message = REFUSED_CELLS[kind, scan]
        with pytest.raises(error, match=message) as caught:
            SCANS[scan](snapshot)
        assert type(caught.value) is error and len(snapshot.get_all_scans()) == before
        return
    segments, issues, aggregates = SCANS[scan](snapshot)
    assert all(isinstance(table, pd.DataFrame) for table in (segments, issues, aggregates))
    stored = snapshot.get_all_scans()
    assert len(stored) == before + 1 and stored[-1].status is ScanStatus.COMPLETED


# the scans that run the user's model (the metric scans read the frames' prediction column)
MODEL_SCANS = ["scan_leakage", "scan_bias_sources", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca"]


@pytest.mark.parametrize("scan", MODEL_SCANS)
@pytest.mark.parametrize("kind", BUILT)
def test_a_model_fitted_with_the_protected_column_is_refused_up_front(snapshot_of, kind, scan):
    built = snapshot_of(kind)
    snapshot = dataclasses.replace(built, model=user_model(built.dataset, protected=True))
    before = len(snapshot.get_all_scans())
    error, message = REFUSED_CELLS.get((kind, scan), (ValueError, (
        r"The model expects the columns \['gender'\].*'gender' is the protected attribute, which the dataset "
        r"keeps apart from its features.*Fit the model on the dataset's features")))
    with pytest.raises(error, match=message) as caught:
        SCANS[scan](snapshot)
    assert type(caught.value) is error and len(snapshot.get_all_scans()) == before


SPLIT_SCANS = list(SCANS)


@pytest.fixture(scope="module")
def split_snapshots(project):
    made = {}

    def snapshot(validation_rows):
        if validation_rows not in made:
            base, comparison = (BiasDatasetBuilder.datasets(
                training_features=frame.iloc[:30], validation_features=frame.iloc[30:30 + validation_rows],
                label="target", prediction="prediction", cat_col=["cat", "gender"], bias_params=BIAS,
                register_creation=False) for frame in frames("constant"))
            made[validation_rows] = project.snapshots.create(
                name=f"{validation_rows} validation rows", dataset=base, comparison_dataset=comparison,
                model=user_model(base), bias_params=BIAS, generate_data_profiles=True)
        return made[validation_rows]

    return snapshot


@pytest.mark.parametrize("scan", SPLIT_SCANS)
@pytest.mark.parametrize("validation_rows", [0, 1], ids=["0-row split", "1-row split"])
def test_every_scan_completes_on_a_split_of_no_or_one_row(split_snapshots, validation_rows, scan):
    snapshot = split_snapshots(validation_rows)
    SCANS[scan](snapshot)
    assert snapshot.get_all_scans()[-1].status is ScanStatus.COMPLETED


@pytest.mark.parametrize("pipeline", list(PIPELINES))
@pytest.mark.parametrize("kind", BUILT)
def test_every_pipeline_completes_on_every_column_kind(kind, pipeline):
    built = PIPELINES[pipeline](*datasets(kind))
    built.run()
    assert built.state == PipelineState.COMPLETE


@pytest.mark.parametrize("kind", list(REFUSED_DATASETS))
def test_kinds_refused_before_any_work_name_the_fault(kind):
    error, message = REFUSED_DATASETS[kind]
    with pytest.raises(error, match=message) as caught:
        datasets(kind)
    assert type(caught.value) is error


@pytest.mark.parametrize("profiles", [False, True], ids=["histograms", "profiles"])
@pytest.mark.parametrize("kind", BUILT)
def test_snapshot_creation_counts_every_kind(project, kind, profiles):
    from vemo_ostrel.core.db.models import get_session

    base, comparison = datasets(kind)
    project.snapshots.create(name=f"{kind} {profiles}", dataset=base, comparison_dataset=comparison, model=None,
                             generate_data_profiles=profiles)
    session = get_session()
    _, _, name, _ = KINDS[kind]
    for dataset in (base, comparison):
        summary = session.query(ChartSubmission).filter(ChartSubmission.hash == dataset.overall_checksum).one().summary
        labels, counts = summary[name]
        assert len(labels) == len(counts) and sum(counts) <= dataset.number_of_samples
        if profiles:
            stored = session.query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum)
            assert name in {record.feature for record in stored}
