"""The snapshot scans end to end on Spark datasets of the credit samples, against the pandas datasets.

Drift agrees for the measures whose histograms agree: no missing value or value outside the edges, and
equal-width bins (quantile edges are approximate in Spark). The module runs with ANSI SQL on, Spark 4's
default; the rest of the Spark tests keep it off.
"""
from importlib.resources import files
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import scipy.stats

pytest.importorskip("pyspark")

import vemo_ostrel.spark  # noqa: E402,F401
from vemo_ostrel.core.biasparams import BiasParams  # noqa: E402
from vemo_ostrel.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from vemo_ostrel.core.snapshots import Snapshot  # noqa: E402
from vemo_ostrel.spark.datasets import BiasSparkDatasetBuilder  # noqa: E402

ROLES = dict(label="target", prediction="prediction", register_creation=False)
BIAS = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                  negative_outcome_label=0)
NUMBERS = ["age", "income", "loan_amount"]


def sample(name):
    return pd.read_csv(files("vemo_ostrel.core.sample_data").joinpath(f"{name}.csv"))


@pytest.fixture(scope="module", autouse=True)
def ansi(spark):
    before = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", "true")
    yield
    spark.conf.set("spark.sql.ansi.enabled", before)


def test_the_module_runs_with_ansi_sql(spark):
    assert spark.conf.get("spark.sql.ansi.enabled") == "true"


@pytest.fixture(scope="module")
def snapshots(spark):
    frames = {name: sample(name) for name in ("credit", "credit_drifted")}

    def snapshot(builder, convert):
        # explicit splits: a one-frame Spark dataset draws its own random validation rows
        base, comparison = (builder.datasets(convert(frames[n].iloc[:len(frames[n]) * 3 // 4]),
                                             validation_features=convert(frames[n].iloc[len(frames[n]) * 3 // 4:]),
                                             bias_params=BIAS, **ROLES) for n in frames)
        return Snapshot(id="s", name="s", dataset=base, model=None, project=None, comparison_dataset=comparison,
                        bias_params=BIAS)

    return snapshot(BiasSparkDatasetBuilder, spark.createDataFrame), snapshot(BiasDatasetBuilder, lambda frame: frame)



def issues_of(table):
    return list(zip(table["name"], table["feature"], table["metric_value"])) if len(table) else []


def agree(ours, theirs):
    assert [(n, f) for n, f, _ in issues_of(ours[1])] == [(n, f) for n, f, _ in issues_of(theirs[1])]
    assert [v for _, _, v in issues_of(ours[1])] == pytest.approx([v for _, _, v in issues_of(theirs[1])], rel=1e-9)
    pd.testing.assert_frame_equal(ours[2].reset_index(drop=True), theirs[2].reset_index(drop=True))


@pytest.mark.parametrize("scan, kwargs", [
    ("scan_accuracy_metrics", {"thresholds": {"accuracy": [0.99, 1.0], "true_pos_rate": [0.99, 1.0],
                                              "true_neg_rate": [0.99, 1.0]}}),
    ("scan_bias_metrics", {"thresholds": {"demographic_parity": [0.0, 0.0], "equal_odds_tpr": [0.0, 0.0],
                                          "equal_odds_tnr": [0.0, 0.0], "equal_opportunity": [0.0, 0.0]},
                           "metric_filter": ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                                             "equal_opportunity"]}),
    ("scan_drift_metrics", {"features": NUMBERS, "drift_measures": ["psi", "kolmogorov_smirnov"],
                            "thresholds": {"psi": [0.0, 0.0], "kolmogorov_smirnov": [1.0, 1.0]}}),
])
def test_scans_agree_with_pandas(snapshots, scan, kwargs):
    ours, theirs = (getattr(s, scan)(**kwargs) for s in snapshots)
    agree(ours, theirs)
    assert len(ours[1]) > 0


def _measure_values(table):
    return {(f, m): v for f, m, v in zip(table["feature"], table["measure"], table["measure_value"])}


def _spark_breakpoints(dataset, comparison, name):
    """Scott breakpoints as a Spark dataset makes them: its combined spread is the sample standard
    deviation (divisor n - 1), where a pandas dataset's is the population one."""
    from vemo_ostrel.core.datasets.utils import calculate_histogram_bin_breakpoints

    both = pd.concat([dataset.feature(name), comparison.feature(name)])
    sampled = SimpleNamespace(number_of_samples=dataset.number_of_samples, feature_max=dataset.feature_max,
                              feature_min=dataset.feature_min,
                              feature_combined_std=lambda other, name: float(np.std(both, ddof=1)))
    return calculate_histogram_bin_breakpoints(sampled, comparison, name)


def test_drift_measure_values_agree_per_measure(snapshots):
    from vemo_ostrel.core.measures.drift_measures import psi

    options = {"features": NUMBERS, "drift_measures": ["psi", "kolmogorov_smirnov"],
               "thresholds": {"psi": [0.0, 0.0], "kolmogorov_smirnov": [0.0, 0.0]}}
    ours, theirs = (_measure_values(s.scan_drift_metrics(**options)[1]) for s in snapshots)
    assert sorted(ours) == sorted(theirs) == sorted((f, m) for f in NUMBERS for m in ("psi", "kolmogorov_smirnov"))
    base, comparison = snapshots[1].dataset, snapshots[1].comparison_dataset
    for name in NUMBERS:
        first, second = base.feature(name), comparison.feature(name)
        # psi over Spark's breakpoints, counted in memory: the same number up to summation order
        expected = psi(first, second, is_categorical=False, breakpoints=_spark_breakpoints(base, comparison, name))
        assert ours[name, "psi"] == pytest.approx(expected.value, rel=1e-9), name
        # the Spark test gives the asymptotic p-value with Stephens' correction, pandas SciPy's exact one
        statistic = scipy.stats.ks_2samp(first, second)
        en = np.sqrt(len(first) * len(second) / (len(first) + len(second)))
        asymptotic = scipy.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * statistic.statistic)
        assert ours[name, "kolmogorov_smirnov"] == pytest.approx(asymptotic, rel=1e-9), name
        assert theirs[name, "kolmogorov_smirnov"] == pytest.approx(statistic.pvalue, rel=1e-9), name
    # where no value changes bin between the two spreads, both back ends give the same psi
    assert ours["age", "psi"] == pytest.approx(theirs["age", "psi"], rel=1e-9)
    assert ours["income", "psi"] != pytest.approx(theirs["income", "psi"], rel=1e-6)


@pytest.fixture(scope="module")
def credit_halves(spark):
    frame = sample("credit").iloc[:400]
    return frame.iloc[:200], frame.iloc[200:]


def weak_rules(builder, convert, halves):
    from vemo_ostrel.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyAccuracyMetricIssuesRCA

    dataset = builder.datasets(convert(halves[0]), validation_features=convert(halves[1]), bias_params=BIAS, **ROLES)
    rca = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, metric_filter=["accuracy"], max_tree_depth=2,
                                          threshold_lookup={"accuracy": (0.75, 1.0)})
    rca.run()
    by_name = {s.name: s for s in rca.get_segments()}
    return {by_name[i.segment].business_rule: i.metric_value for i in rca.get_issues_output()}


def test_accuracy_root_cause_on_spark_finds_the_weak_credit_history(spark, credit_halves):
    # the sample's own predictions are markedly worse where credit_history is "fair"
    ours = weak_rules(BiasSparkDatasetBuilder, spark.createDataFrame, credit_halves)
    theirs = weak_rules(BiasDatasetBuilder, lambda frame: frame, credit_halves)
    fair = [rule for rule in ours if '`credit_history`  == "fair"' in rule]
    assert fair and any('`credit_history`  == "fair"' in rule for rule in theirs), (ours, theirs)
    assert all(value < 0.75 for value in ours.values())


def test_spark_recommender_scan_skips_temporal_metrics_with_a_reason(spark, caplog):
    import logging

    from vemo_ostrel.core.pipelines.recommender_pipelines import RecommenderAccuracyMetricsScanPipeline
    from vemo_ostrel.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset

    items = pd.get_dummies(sample("recommender_items"), columns=["category"], dtype=float)
    dataset = SparkRecommenderDataset(spark.createDataFrame(sample("recommender")), spark.createDataFrame(items))
    pipeline = RecommenderAccuracyMetricsScanPipeline(dataset, metric_kwargs={"metric_filter": [
        "precision", "concept_drift", "prediction_drift"]})
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert list(pipeline.store.metrics) == ["precision"]
    assert "Skipped the recommender metric concept_drift: no pred_test, label_test given" in caplog.messages
    assert "Skipped the recommender metric prediction_drift: no pred_test given" in caplog.messages


def test_the_drift_scan_runs_as_many_spark_jobs_for_many_features_as_for_few(spark, snapshots):
    # every feature's bounds, buckets and distribution functions come from the same few jobs
    tracker = spark.sparkContext.statusTracker()
    options = {"drift_measures": ["psi", "jensen_shannon", "kolmogorov_smirnov"]}
    base, comparison = snapshots[0].dataset, snapshots[0].comparison_dataset
    assert base.number_of_samples and comparison.number_of_samples  # counted once, before the jobs counted

    def jobs(features):
        before = len(tracker.getJobIdsForGroup())
        snapshots[0].scan_drift_metrics(features=features, **options)
        return len(tracker.getJobIdsForGroup()) - before

    few, many = jobs(NUMBERS[:1]), jobs(NUMBERS + ["credit_history", "housing", "purpose"])
    assert many == few
