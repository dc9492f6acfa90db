"""The bias scans from their defaults on a Spark dataset of the credit sample, under Spark's ANSI mode
(its default), where a text column cannot be cast to a number: individual fairness is NaN with a
warning naming the text features, and the scans complete."""
import logging
import math

import pytest

pytest.importorskip("pyspark")

import vemo_ostrel.spark  # noqa: E402,F401
from vemo_ostrel.core.biasparams import BiasParams  # noqa: E402
from vemo_ostrel.core.metrics.bias import individual_fairness  # noqa: E402
from vemo_ostrel.core.pipelines.identify_metric_issues_pipeline import BiasMetricsScanPipeline  # noqa: E402
from vemo_ostrel.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyBiasMetricIssuesRCA  # noqa: E402
from vemo_ostrel.core.pipelines.pipeline import PipelineState  # noqa: E402
from vemo_ostrel.core.snapshots import Snapshot  # noqa: E402
from vemo_ostrel.core.utils import load_sample  # noqa: E402
from vemo_ostrel.spark.datasets import BiasSparkDatasetBuilder  # noqa: E402

LOGGER = "vemo_ostrel.core.metrics.bias.metrics"
TEXT_FEATURES = "['employment', 'housing', 'credit_history', 'purpose']"
BIAS = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                  negative_outcome_label=0)


@pytest.fixture(scope="module")
def ansi(spark):
    saved = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", "true")
    yield spark
    spark.conf.set("spark.sql.ansi.enabled", saved)


@pytest.fixture(scope="module")
def credit(ansi):
    frame = load_sample("credit")
    return BiasSparkDatasetBuilder.datasets(
        ansi.createDataFrame(frame.iloc[:300]), validation_features=ansi.createDataFrame(frame.iloc[300:]),
        bias_params=BIAS, label="target", prediction="prediction", register_creation=False)


def run_pipeline(pipeline):
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    return pipeline.get_issues_output(), pipeline.get_aggregate_issues()


@pytest.mark.parametrize("run", [
    lambda dataset: Snapshot(id="s", name="s", dataset=dataset, model=None, project=None, comparison_dataset=None,
                             bias_params=BIAS).scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.05)})[2],
    lambda dataset: run_pipeline(BiasMetricsScanPipeline(dataset=dataset, bias_params=BIAS))[1],
    lambda dataset: run_pipeline(IdentifyBiasMetricIssuesRCA(dataset=dataset, bias_params=BIAS))[1],
], ids=["scan_bias_metrics", "BiasMetricsScanPipeline", "IdentifyBiasMetricIssuesRCA"])
def test_default_bias_scans_complete_on_text_features(caplog, credit, run):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        aggregates = run(credit)
    names = list(aggregates["name"]) if hasattr(aggregates, "columns") else [a.name for a in aggregates]
    # every default metric keeps its aggregate, individual fairness among them
    assert any(name.startswith("individual_fairness_") for name in names)
    assert any(name.startswith("demographic_parity_") for name in names)
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert warnings and all("individual_fairness is NaN" in m and TEXT_FEATURES in m for m in warnings)


@pytest.mark.parametrize(
    "rows, schema, named, reason",
    [
        ([(float(i), "east" if i % 2 else "west", i % 2) for i in range(20)], "x double, region string, p int",
         "['region']", "are not numbers"),
        ([(float(i), None if i == 3 else 1.0, i % 2) for i in range(20)], "x double, z double, p int",
         "['z']", "missing or infinite"),
        ([(float(i), float("nan") if i == 3 else 1.0, i % 2) for i in range(20)], "x double, z double, p int",
         "['z']", "missing or infinite"),
    ],
)
def test_unmeasurable_spark_features_give_nan(caplog, ansi, rows, schema, named, reason):
    data = ansi.createDataFrame(rows, schema)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        value = individual_fairness(data=data, pred="p", label="p").value
    assert math.isnan(value)
    (message,) = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert named in message and reason in message


def test_numeric_spark_features_are_measured(ansi):
    data = ansi.createDataFrame([(float(i), i % 2 == 0, 1) for i in range(20)], "x double, flag boolean, p int")
    assert individual_fairness(data=data, pred="p", label="p").value == 1.0
