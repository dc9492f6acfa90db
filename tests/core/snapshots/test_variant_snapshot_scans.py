"""The scan methods of the embeddings, recommender and time-series snapshots."""
import json

import pandas as pd
import pytest

from vemo_ostrel.core.config import vemo_config
from vemo_ostrel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from vemo_ostrel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from vemo_ostrel.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
from vemo_ostrel.core.db.events import Events
from vemo_ostrel.core.db.models import Scan as ScanRecord
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshots import SnapshotScanType
from vemo_ostrel.core.utils import load_sample


@pytest.fixture
def project(session):
    return Project("variants")


@pytest.fixture(scope="module")
def embeddings():
    frame = load_sample("embeddings")
    return PandasEmbeddingsDataset(frame.iloc[:150]), PandasEmbeddingsDataset(frame.iloc[150:])


@pytest.fixture(scope="module")
def recommender():
    items = pd.get_dummies(load_sample("recommender_items"), columns=["category"], dtype=float)
    return PandasRecommenderDataset(load_sample("recommender"), items)


@pytest.fixture(scope="module")
def series():
    frame = load_sample("timeseries")
    frame.index = pd.to_datetime(frame.pop("timestamp"))
    half = len(frame) // 2
    return (
        PandasTimeSeriesDataset(frame["value"][:half], "train", predictions=frame["prediction"][:half]),
        PandasTimeSeriesDataset(frame["value"][half:], "test", predictions=frame["prediction"][half:]),
    )


def scan_events(raised):
    return [(event, args) for event, args in raised if event.name.startswith("SCAN")]


def test_embeddings_drift_scan(project, embeddings, raised):
    snapshot = project.embeddings_snapshots.create(name="e", dataset=embeddings[0], comparison_dataset=embeddings[1])
    segments, issues, aggregates = snapshot.scan_drift_metrics()
    assert segments["name"].tolist() == ["all"]
    assert sorted(aggregates["name"]) == ["encoding_drift_below_threshold", "hypercube_iou_below_threshold"]
    assert set(issues["name"]) <= set(aggregates["name"]) and scan_events(raised) == []

    _, issues, aggregates = snapshot.scan_drift_metrics(metric_filter=["hypercube_iou"], issue_storage_limit=0)
    assert aggregates["name"].tolist() == ["hypercube_iou_below_threshold"] and issues.empty
    with pytest.raises(ValueError, match="Both the upper and lower threshold cannot be ignored."):
        snapshot.scan_drift_metrics(ignore_lower_threshold=True)
    alone = project.embeddings_snapshots.create(name="e", dataset=embeddings[0])
    with pytest.raises(ValueError, match="^This snapshot needs a comparison dataset in order to be able to run a drift"):
        alone.scan_drift_metrics()


def test_timeseries_scan_with_and_without_a_comparison(project, series):
    alone = project.timeseries_snapshots.create(name="t", dataset=series[0])
    segments, issues, aggregates = alone.scan_timeseries_metrics()
    assert segments["name"].tolist() == ["all"] and not aggregates.empty
    assert "ks_pvalue_below_threshold" not in set(issues["name"])  # no comparison: that check is skipped

    pair = project.timeseries_snapshots.create(name="t", dataset=series[0], comparison_dataset=series[1])
    _, issues, aggregates = pair.scan_timeseries_metrics(
        metric_filter=["anomalies_statistical_drift_profile"], threshold_lookup=None
    )
    assert issues["name"].tolist() == ["ks_pvalue_below_threshold", "t_pvalue_below_threshold"]
    assert issues["metric_value"].map(type).tolist() == [float, float]


def test_recommender_scan_is_stored_without_a_snapshot(session, project, recommender, raised):
    snapshot = project.recommender_snapshots.create(name="r", dataset=recommender)
    segments, issues, aggregates = snapshot.scan_accuracy_metrics(metric_filter=["mae", "ndcg"])

    (started, start_args), (finished, finish_args) = scan_events(raised)
    assert (started, finished) == (Events.SCAN_STARTED, Events.SCAN_FINISHED)
    assert start_args[2] is SnapshotScanType.RECOMMENDER_METRICS and finish_args[3] == "scan_accuracy_metrics"
    (pipeline,) = finish_args[2]
    stored = session.get(ScanRecord, start_args[1]["scan"].id)
    assert stored.snapshot_id is None and stored.status is ScanStatus.COMPLETED
    assert sorted(m.name for m in stored.metrics) == ["mae", "ndcg"] == sorted(pipeline.store.metrics)
    assert len(stored.issues) == len(issues) and len(stored.issuesaggregate) == len(aggregates) == 4
    assert segments["name"].tolist() == ["all"]


@pytest.mark.parametrize(
    "snapshot_dataset, kwargs, message",
    [
        ("ok", {"ignore_lower_threshold": True, "ignore_upper_threshold": True}, "Both the upper and lower"),
        (None, {}, "^A RecommenderAccuracyMetricsScanPipeline object needs a Dataset object"),
    ],
)
def test_recommender_arguments_are_refused_before_a_scan_exists(project, recommender, raised, snapshot_dataset, kwargs, message):
    snapshot = project.recommender_snapshots.create(name="r", dataset=recommender if snapshot_dataset else None)
    with pytest.raises(ValueError, match=message):
        snapshot.scan_accuracy_metrics(**kwargs)
    assert scan_events(raised) == []


def test_a_failed_recommender_scan_is_stored_as_failed(session, project, recommender, raised):
    snapshot = project.recommender_snapshots.create(name="r", dataset=recommender)
    # Two keywords of the same name reach the calculation step: its construction fails inside the run.
    with pytest.raises(TypeError):
        snapshot.scan_accuracy_metrics(pred=1)
    ((_, start_args),) = scan_events(raised)
    assert session.get(ScanRecord, start_args[1]["scan"].id).status is ScanStatus.FAILED


def test_scan_arguments_come_from_the_configuration(project, embeddings, tmp_path):
    snapshot = project.embeddings_snapshots.create(name="e", dataset=embeddings[0], comparison_dataset=embeddings[1])
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_drift_metrics": {"metric_filter": ["encoding_drift"], "extras": {"threshold_interval": [0.0, 0.001]}}}))
    with vemo_config(path):
        _, _, aggregates = snapshot.scan_drift_metrics()
    assert aggregates["name"].tolist() == ["encoding_drift_below_threshold"]
    assert list(aggregates["threshold"]) == [[0.0, 0.001]]


def test_each_variant_record_has_its_own_store(project):
    for manager in (project.embeddings_snapshots, project.timeseries_snapshots, project.recommender_snapshots):
        first, second = manager.create(name="a", dataset=None), manager.create(name="b", dataset=None)
        first.store.seen = True
        assert first.store is not second.store and second.store.get("seen", False) is False
