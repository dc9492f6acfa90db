"""The embeddings, recommender and time-series scan pipelines and their threshold tests."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from vemo_ostrel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from vemo_ostrel.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
from vemo_ostrel.core.metrics.encodings import ENCODING_METRICS_REGISTRY
from vemo_ostrel.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY
from vemo_ostrel.core.metrics.timeseries import TIMESERIES_METRICS_REGISTRY
from vemo_ostrel.core.pipelines.embeddings_pipelines import EmbeddingsDriftScanPipeline
from vemo_ostrel.core.pipelines.embeddings_pipelines import identify_embeddings_drift_issues_pipeline as emb
from vemo_ostrel.core.pipelines.identify_timeseries_pipeline import (
    DEFAULT_THRESHOLDS,
    TestMetricIssue as TimeseriesTest,
    TimeseriesPipeline,
)
from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState
from vemo_ostrel.core.pipelines.recommender_pipelines import RecommenderAccuracyMetricsScanPipeline
from vemo_ostrel.core.pipelines.recommender_pipelines import identify_recommender_metric_issues_pipeline as rec
from vemo_ostrel.core.store import Store
from vemo_ostrel.core.utils import load_sample

LOGGER = "vemo_ostrel.core.pipelines.pipeline"


# ---------------------------------------------------------------- datasets from the shipped samples


@pytest.fixture(scope="module")
def embeddings():
    frame = load_sample("embeddings")
    return PandasEmbeddingsDataset(frame.iloc[:150]), PandasEmbeddingsDataset(frame.iloc[150:])


@pytest.fixture(scope="module")
def recommender():
    # Metadata is weighted by scores, so its text column goes in as indicator columns.
    items = pd.get_dummies(load_sample("recommender_items"), columns=["category"], dtype=float)
    return PandasRecommenderDataset(load_sample("recommender"), items)


def series_frame():
    frame = load_sample("timeseries")
    frame.index = pd.to_datetime(frame.pop("timestamp"))
    return frame


@pytest.fixture(scope="module")
def timeseries():
    frame = series_frame()
    half = len(frame) // 2
    return (
        PandasTimeSeriesDataset(frame["value"][:half], "train", predictions=frame["prediction"][:half]),
        PandasTimeSeriesDataset(frame["value"][half:], "test", predictions=frame["prediction"][half:]),
    )


# ---------------------------------------------------------------- the threshold test of one value per metric


def m_one(**_):
    pass


def m_two(**_):
    pass


def host(metrics, store=None):
    pipeline = Pipeline(steps=[object()], store=store or Store())
    pipeline.store.metrics = metrics
    return pipeline


@pytest.mark.parametrize(
    "value, ignore_lower, ignore_upper, found, tested, bounds",
    [
        (0.5, False, False, None, {"below": 1, "above": 1}, (0.5, 1.0)),
        (1.0, False, False, None, {"below": 1, "above": 1}, (0.5, 1.0)),
        (0.2, False, False, "below", {"below": 1, "above": 1}, (0.5, 1.0)),
        (1.7, False, False, "above", {"below": 1, "above": 1}, (0.5, 1.0)),
        (0.2, True, False, None, {"above": 1}, (0.2, 1.0)),
        (1.7, False, True, None, {"below": 1}, (0.5, 1.7)),
        (1.7, True, False, "above", {"above": 1}, (0.5, 1.0)),
        (math.nan, False, False, None, {"below": 1, "above": 1}, (0.5, 1.0)),
        (math.nan, True, False, None, {"above": 1}, (0.5, 1.0)),
        # A metric that could not say anything is no finding either.
        (None, False, False, None, {"below": 1, "above": 1}, (0.5, 1.0)),
    ],
)
def test_threshold_test_of_one_value(caplog, value, ignore_lower, ignore_upper, found, tested, bounds):
    pipeline = host({"m_one": value})
    step = rec.TestMetricIssue(metrics_list=[m_one], ignore_lower_threshold=ignore_lower, ignore_upper_threshold=ignore_upper)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        step.execute(pipeline.log, pipeline)

    assert [s.name for s in pipeline.segments] == ["all"] and pipeline.segments[0].tags == {"m_one"}
    assert f"Min threshold = {bounds[0]}, Max threshold = {bounds[1]}" in caplog.messages
    names = {f"m_one_{side}_threshold": side for side in tested}
    assert {names[a.name]: a.total_issues_tested for a in pipeline.aggregate_issues} == tested
    summary = pipeline.store.issues_summary
    assert list(summary.columns) == ["issue", "feature", "metric", "segment"]
    if found is None:
        assert pipeline.issues == [] and summary.empty
        assert all(a.issues_found == 0 for a in pipeline.aggregate_issues)
        return
    (issue,) = pipeline.issues
    assert (issue.name, issue.metric, issue.metric_value, issue.threshold) == (f"m_one_{found}_threshold", m_one, value, (0.5, 1.0))
    assert summary.values.tolist() == [[f"m_one_{found}_threshold", None, "m_one", ["all"]]]


def test_threshold_test_order_lookup_and_existing_segments():
    store = Store()
    store.segment_masks = {"young": [True, False]}
    store.segment_business_rules = {"young": "age < 30"}
    pipeline = host({"m_one": 3.0, "m_two": 0.3}, store)
    rec.TestMetricIssue(metric_thresholds={"m_two": (0.1, 0.4)}, metrics_list=[m_one, m_two]).execute(pipeline.log, pipeline)

    assert [(s.name, s.business_rule, s.number_of_samples) for s in pipeline.segments] == [("young", "age < 30", 1), ("all", "all", 0)]
    assert [i.name for i in pipeline.issues] == ["m_one_above_threshold"]
    assert [(a.name, a.threshold, a.total_issues_tested) for a in pipeline.aggregate_issues] == [
        ("m_one_below_threshold", (0.5, 1.0), 1),
        ("m_one_above_threshold", (0.5, 1.0), 1),
        ("m_two_below_threshold", (0.1, 0.4), 1),
        ("m_two_above_threshold", (0.1, 0.4), 1),
    ]


def test_the_two_modules_differ_in_the_upper_default_only():
    assert emb.TestMetricIssue().ignore_upper_threshold is True
    assert rec.TestMetricIssue().ignore_upper_threshold is False
    for step in (emb.TestMetricIssue(metric_thresholds={}), rec.TestMetricIssue()):
        assert step.threshold_lookup == {} and step.threshold_interval == (0.5, 1.0) and step.metrics_list == []


# ---------------------------------------------------------------- embeddings


def test_embeddings_pipeline_runs_from_its_defaults(embeddings):
    pipeline = EmbeddingsDriftScanPipeline(dataset=embeddings[0], comparison_dataset=embeddings[1])
    assert pipeline.store.tags == ["Scan encodings drift pipeline."] and pipeline.issue_storage_limit == 10000
    assert pipeline.name.startswith("EmbeddingsDriftMetricsIssuePipeline")
    with pytest.raises(AttributeError):
        pipeline.get_issues_summary()
    pipeline.run()
    steps = list(pipeline.steps)
    pipeline.run()

    assert pipeline.steps == steps and pipeline.state is PipelineState.COMPLETE
    assert list(pipeline.store.metrics) == ["encoding_drift", "hypercube_iou"]
    assert pipeline.segments[0].tags == {m.__name__ for m in ENCODING_METRICS_REGISTRY}
    # Only the lower side is tested by default.
    assert {a.name for a in pipeline.aggregate_issues} == {"encoding_drift_below_threshold", "hypercube_iou_below_threshold"}
    assert len(pipeline.get_issues_summary()) == len(pipeline.issues)


@pytest.mark.parametrize(
    "metric_filter, keys",
    [
        (["hypercube_iou"], ["hypercube_iou"]),
        (["hypercube_iou", "encoding_drift"], ["encoding_drift", "hypercube_iou"]),
        (["nothing"], []),
        ([], []),
    ],
)
def test_embeddings_metric_filter(embeddings, metric_filter, keys):
    pipeline = EmbeddingsDriftScanPipeline(dataset=embeddings[0], comparison_dataset=embeddings[1], metric_filter=metric_filter)
    pipeline.run()
    assert list(pipeline.store.metrics) == keys
    assert {i.metric.__name__ for i in pipeline.issues} <= set(keys)


def test_embeddings_extra_keywords_reach_the_test_step(embeddings):
    pipeline = EmbeddingsDriftScanPipeline(
        dataset=embeddings[0], comparison_dataset=embeddings[1], threshold_interval=(0.0, 0.01), name="emb"
    )
    pipeline.run()
    assert pipeline.name == "emb" and all(a.threshold == (0.0, 0.01) for a in pipeline.aggregate_issues)
    with pytest.raises(ValueError, match="Both the upper and lower threshold cannot be ignored."):
        EmbeddingsDriftScanPipeline(dataset=1, comparison_dataset=2, ignore_lower_threshold=True)


# ---------------------------------------------------------------- recommender


def test_recommender_default_scan_skips_metrics_without_a_test_sample(recommender, caplog):
    pipeline = RecommenderAccuracyMetricsScanPipeline(recommender)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        pipeline.run()

    assert pipeline.state is PipelineState.COMPLETE
    assert pipeline.store.tags == ["scan recommender accuracy metrics pipeline"] and pipeline.store.dataset is recommender
    assert list(pipeline.store.metrics) == [
        "precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse", "coverage",
        "personalisation", "intra_list_similarity",
    ]  # fmt: skip
    assert "Skipped the recommender metric concept_drift: no pred_test, label_test given" in caplog.messages
    assert "Skipped the recommender metric prediction_drift: no pred_test given" in caplog.messages
    # Both sides are tested unless the caller says otherwise.
    assert len(pipeline.aggregate_issues) == 2 * len(pipeline.store.metrics)
    assert pipeline.segments[0].tags == {m.__name__ for m in RECOMMENDER_METRICS_REGISTRY}


def test_recommender_metric_options(recommender):
    pipeline = RecommenderAccuracyMetricsScanPipeline(
        recommender, metric_kwargs=dict(relevance_threshold=0.5, k=5, metric_filter=["precision", "nothing"])
    )
    pipeline.run()
    assert list(pipeline.store.metrics) == ["precision"]
    assert not math.isnan(pipeline.store.metrics["precision"])  # 0.5 replaces the step's 4.0, under which none is relevant
    nothing = RecommenderAccuracyMetricsScanPipeline(recommender, metric_kwargs=dict(metric_filter=[]))
    nothing.run()
    assert nothing.store.metrics == {} and nothing.aggregate_issues == []


@pytest.mark.parametrize(
    "metric_kwargs, message",
    [
        ({"ignore_lower_threshold": True, "ignore_upper_threshold": True}, "Both the upper and lower threshold"),
        ({"ignore_upper_threshold": True}, None),
        ({"ignore_lower_threshold": True}, None),
        (None, None),
    ],
)
def test_recommender_flags_follow_one_default(recommender, metric_kwargs, message):
    if message:
        with pytest.raises(ValueError, match=message):
            RecommenderAccuracyMetricsScanPipeline(recommender, metric_kwargs=metric_kwargs)
        return
    pipeline = RecommenderAccuracyMetricsScanPipeline(recommender, metric_kwargs=dict(metric_kwargs or {}, metric_filter=["mae"]))
    pipeline.run()
    flags = metric_kwargs or {}
    sides = [s for s, ignored in (("below", flags.get("ignore_lower_threshold")), ("above", flags.get("ignore_upper_threshold"))) if not ignored]
    assert [a.name for a in pipeline.aggregate_issues] == [f"mae_{s}_threshold" for s in sides]


def test_recommender_construction_errors(recommender):
    class Mine(RecommenderAccuracyMetricsScanPipeline):
        pass

    with pytest.raises(ValueError, match="^A Mine object needs a Dataset object to read data from.$"):
        Mine(None)
    with pytest.raises(ValueError, match="predictions"):
        rec.CalculateRecommenderAccuracyMetrics(label=1)
    with pytest.raises(ValueError, match="to  calculate accuracy metrics"):
        rec.CalculateRecommenderAccuracyMetrics(pred=1)
    # Given steps are kept: nothing of the dataset is read.
    pipeline = RecommenderAccuracyMetricsScanPipeline(recommender, steps=["mine"])
    pipeline.init_steps()
    assert pipeline.steps == ["mine"]


# ---------------------------------------------------------------- time series


def test_timeseries_default_scan_runs_without_a_comparison(timeseries, caplog):
    pipeline = TimeseriesPipeline(dataset=timeseries[0], threshold_lookup=None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        pipeline.run()

    assert pipeline.state is PipelineState.COMPLETE and pipeline.store.tags == ["Timeseries pipeline."]
    assert "anomalies_statistical_drift_profile" not in pipeline.store.metrics
    assert "rca_residual_diagnostics_profile" in pipeline.store.metrics
    assert any(m.startswith("Skipped the time-series metric anomalies_statistical_drift_profile") for m in caplog.messages)
    for issue in pipeline.issues:
        assert isinstance(issue.metric_value, float)  # the number, not the check's whole result


def test_timeseries_full_scan_with_a_comparison(timeseries):
    pipeline = TimeseriesPipeline(dataset=timeseries[0], comparison_dataset=timeseries[1], threshold_lookup={})
    pipeline.run()

    metrics = pipeline.store.metrics
    assert list(metrics) == [m.__name__ for m in TIMESERIES_METRICS_REGISTRY]
    # 15 entries, two of which share the adf_pvalue names.
    assert len(pipeline.aggregate_issues) == 28
    stl = next(i for i in pipeline.issues if i.name == "seasonality_ratio_above_threshold")
    assert stl.metric_value == metrics["regularity_stl_decomposition_profile"]["seasonality_ratio"] > 0.1
    assert stl.threshold == (None, 0.1)
    summary = pipeline.get_issues_summary()
    assert summary["issue"].tolist() == [i.name for i in pipeline.issues]
    assert "seasonality_ratio" in summary["metric"].tolist()
    assert summary["segment"].tolist() == [["all"]] * len(pipeline.issues)


def ts_host(metrics):
    pipeline = Pipeline(steps=[object()], store=Store())
    pipeline.store.metrics = metrics
    return pipeline


def stl(**_):
    pass


stl.__name__ = "regularity_stl_decomposition_profile"


@pytest.mark.parametrize(
    "result, bounds, found, counts",
    [
        ({"seasonality_ratio": 0.3}, (None, 0.1), "above", (1, 2)),
        ({"seasonality_ratio": 0.1}, (None, 0.1), None, (1, 1)),
        ({"seasonality_ratio": 0.01}, (0.05, 0.2), "below", (2, 1)),
        ({"seasonality_ratio": math.nan}, (0.05, 0.2), None, (1, 1)),
        # What an empty series or a failed check reports: nothing to judge, no failure.
        ({"seasonality_ratio": None, "message": "Empty series"}, (None, 0.1), None, (1, 1)),
        ({"error": "boom"}, (None, 0.1), None, (1, 1)),
        # No bound set: the key need not exist.
        ({}, (None, None), None, (1, 1)),
        ({"seasonality_ratio": 5.0}, (0, 0.0), None, (1, 1)),
    ],
)
def test_timeseries_bounds(result, bounds, found, counts):
    pipeline = ts_host({stl.__name__: result})
    TimeseriesTest(threshold_lookup={stl.__name__: {"seasonality_ratio": bounds}}, metrics_list=[stl]).execute(pipeline.log, pipeline)

    below, above = pipeline.aggregate_issues
    assert (below.name, above.name) == ("seasonality_ratio_below_threshold", "seasonality_ratio_above_threshold")
    assert (below.total_issues_tested, above.total_issues_tested) == counts
    if found is None:
        assert pipeline.issues == [] and pipeline.store.issues_summary.empty
        return
    (issue,) = pipeline.issues
    assert (issue.name, issue.metric, issue.metric_value, issue.threshold) == (
        f"seasonality_ratio_{found}_threshold", stl, result["seasonality_ratio"], bounds,
    )  # fmt: skip
    assert pipeline.store.issues_summary.values.tolist() == [[issue.name, None, "seasonality_ratio", ["all"]]]


def test_timeseries_table_and_filter(timeseries):
    assert TimeseriesTest().threshold_lookup == DEFAULT_THRESHOLDS and TimeseriesTest().threshold_lookup is not DEFAULT_THRESHOLDS
    only = {"regularity_stl_decomposition_profile": {"seasonality_ratio": (None, 0.5)}}
    pipeline = TimeseriesPipeline(
        dataset=timeseries[0], threshold_lookup=only, metric_filter=["rca_seasonality_strength_check_profile", "regularity_stl_decomposition_profile"]
    )
    pipeline.run()
    assert list(pipeline.store.metrics) == ["regularity_stl_decomposition_profile", "rca_seasonality_strength_check_profile"]
    assert [a.name for a in pipeline.aggregate_issues] == ["seasonality_ratio_below_threshold", "seasonality_ratio_above_threshold"]

    empty = TimeseriesPipeline(dataset=timeseries[0], threshold_lookup=None, metric_filter=[], name="ts")
    empty.run()
    assert empty.name == "ts" and empty.store.metrics == {} and empty.aggregate_issues == [] and empty.issues == []
    assert [s.name for s in empty.segments] == ["all"] and len(empty.segments[0].tags) == len(TIMESERIES_METRICS_REGISTRY)
    assert list(empty.get_issues_summary().columns) == ["issue", "feature", "metric", "segment"]
    with pytest.raises(TypeError):
        TimeseriesPipeline(dataset=timeseries[0])  # the table is a required keyword


def test_timeseries_empty_series_does_not_fail_the_scan():
    empty = pd.Series([np.nan] * 10, index=pd.date_range("2022-01-01", periods=10), dtype=float)
    dataset = PandasTimeSeriesDataset(empty, "empty", predictions=empty)
    pipeline = TimeseriesPipeline(dataset=dataset, comparison_dataset=dataset, threshold_lookup=None)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and pipeline.issues == []
