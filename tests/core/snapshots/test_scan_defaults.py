"""The snapshot scans from their defaults on the shipped credit sample: the default bias metrics complete
although individual fairness cannot take the text features, the default drift test sees drift by the
KS p-value, the returned tables name their measures, and every scan method shows its thresholds' form."""
import inspect
import logging
import math

import pytest

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vemo_ostrel.core.models import PrecalculatedModel
from vemo_ostrel.core.pipelines.identify_metric_issues_pipeline import BiasMetricsScanPipeline
from vemo_ostrel.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyBiasMetricIssuesRCA
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshots import Snapshot
from vemo_ostrel.core.utils import load_sample

CATEGORICAL = ["gender", "employment", "housing", "credit_history", "purpose", "target"]
BIAS = BiasParams("gender", "male", "female", 1, 0)
METRICS_LOGGER = "vemo_ostrel.core.metrics.bias.metrics"
TEXT_FEATURES = "['employment', 'housing', 'credit_history', 'purpose']"


def bias_dataset(frame, name="credit"):
    return BiasDatasetBuilder.dataset(frame, label="target", prediction="prediction", cat_col=CATEGORICAL,
                                      bias_params=BIAS, name=name)


@pytest.fixture(scope="module")
def credit():
    return load_sample("credit")


@pytest.fixture
def snapshot(credit):
    model = PrecalculatedModel(credit.drop(columns=["target"]), "prediction")
    return Project("defaults").snapshots.create(
        name="credit", dataset=bias_dataset(credit), comparison_dataset=bias_dataset(load_sample("credit_drifted")),
        model=model, bias_params=BIAS)


def fairness_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == METRICS_LOGGER]


# ------------------------------------------------------------------------------------ bias defaults


def test_default_bias_scan_completes_with_individual_fairness_nan(caplog, snapshot):
    with caplog.at_level(logging.WARNING):
        _, issues, aggregates = snapshot.scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.05)})
    # all six default metrics keep their aggregate; NaN passes as clean and counts as tested
    assert [name.rsplit("_above", 1)[0] for name in aggregates["name"]] == [
        "demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness",
        "individual_fairness_cf"]
    assert aggregates["total_issues_tested"].tolist() == [1] * 6
    assert not set(issues["name"]) & {"individual_fairness_above_threshold"}
    warnings = fairness_warnings(caplog)
    assert warnings and all("individual_fairness is NaN" in m and TEXT_FEATURES in m for m in warnings)
    assert snapshot.get_all_scans()[-1].status.name == "COMPLETED"


@pytest.mark.parametrize("pipeline_class", [BiasMetricsScanPipeline, IdentifyBiasMetricIssuesRCA])
def test_default_bias_pipelines_complete_with_individual_fairness_nan(caplog, credit, pipeline_class):
    pipeline = pipeline_class(dataset=bias_dataset(credit), bias_params=BIAS)
    with caplog.at_level(logging.WARNING):
        pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    names = [aggregate.name for aggregate in pipeline.get_aggregate_issues()]
    assert any(name.startswith("individual_fairness_") for name in names)
    assert not any(issue.name.startswith("individual_fairness_") for issue in pipeline.get_issues_output())
    warnings = fairness_warnings(caplog)
    # named by feature, also where the root-cause tree hands the metric its rows
    assert warnings and all(TEXT_FEATURES in m for m in warnings)


def test_individual_fairness_is_measured_once_the_features_are_numbers(credit):
    numeric = credit.drop(columns=["employment", "housing", "credit_history", "purpose"])
    dataset = BiasDatasetBuilder.dataset(numeric, label="target", prediction="prediction",
                                         cat_col=["gender", "target"], bias_params=BIAS)
    pipeline = BiasMetricsScanPipeline(dataset=dataset, bias_params=BIAS,
                                       metric_filter=["individual_fairness"])
    pipeline.run()
    value = pipeline.store.metrics["individual_fairness"]
    assert not math.isnan(value) and 0.0 <= value <= 1.0


# ------------------------------------------------------------------------------------ drift defaults


def ks_features(issues):
    return sorted(issues.loc[issues["measure"] == "kolmogorov_smirnov", "feature"]) if len(issues) else []


def test_default_drift_scan_flags_drift_by_the_ks_p_value(snapshot):
    _, issues, aggregates = snapshot.scan_drift_metrics()
    assert {"age", "income"} <= set(ks_features(issues))
    assert set(issues["name"]) == {"feature_drift_below_threshold"}
    assert (issues["measure_value"] < 0.05).all() and issues["threshold"].tolist() == [(0.05, 1.0)] * len(issues)
    # psi and Jensen-Shannon keep (0.5, 1.0) with their lower side ignored
    by_measure = aggregates.groupby("measure")["threshold"].apply(list).to_dict()
    assert by_measure == {"psi": [(0.5, 1.0)], "jensen_shannon": [(0.5, 1.0)],
                          "kolmogorov_smirnov": [(0.05, 1.0), (0.05, 1.0)]}


@pytest.mark.parametrize("seed", range(4))
def test_default_drift_scan_is_quiet_on_two_halves_of_one_sample(credit, seed):
    shuffled = credit.sample(frac=1, random_state=seed).reset_index(drop=True)
    halves = [SimpleDatasetBuilder.dataset(part.reset_index(drop=True), label="target", prediction="prediction",
                                           cat_col=CATEGORICAL) for part in (shuffled.iloc[:200], shuffled.iloc[200:])]
    snapshot = Project("halves").snapshots.create(name=f"h{seed}", dataset=halves[0], comparison_dataset=halves[1],
                                                  model=None)
    _, issues, _ = snapshot.scan_drift_metrics()
    assert len(set(issues["feature"]) if len(issues) else set()) <= 1


@pytest.mark.parametrize(
    "kwargs, flagged",
    [
        # a KS threshold of the caller's replaces the default, with the caller's flags
        ({"thresholds": {"kolmogorov_smirnov": (1e-50, 1.0)}}, []),
        ({"thresholds": {"kolmogorov_smirnov": (1e-50, 1.0)}, "ignore_lower_threshold": False}, []),
        ({"thresholds": {"kolmogorov_smirnov": (0.05, 1.0)}}, []),
        ({"thresholds": {"kolmogorov_smirnov": (0.05, 1.0)}, "ignore_lower_threshold": False}, ["age", "income"]),
        # thresholds for other measures leave the KS default in place, whatever the flags
        ({"thresholds": {"psi": (0.0, 10.0)}}, ["age", "income"]),
        ({"ignore_lower_threshold": True, "ignore_upper_threshold": True}, ["age", "income"]),
    ],
)
def test_the_ks_default_holds_only_without_a_ks_threshold(snapshot, kwargs, flagged):
    _, issues, _ = snapshot.scan_drift_metrics(features=["age", "income"], drift_measures=["kolmogorov_smirnov"],
                                               **kwargs)
    assert ks_features(issues) == flagged


def test_target_drift_scan_takes_the_same_ks_default(snapshot):
    _, _, aggregates = snapshot.scan_target_drift_metrics(drift_measures=["kolmogorov_smirnov"])
    assert list(zip(aggregates["name"], aggregates["threshold"])) == [
        ("target_drift_below_threshold", (0.05, 1.0)), ("target_drift_above_threshold", (0.05, 1.0))]


# ------------------------------------------------------------------------------------ measure names


@pytest.mark.parametrize("scan", [
    lambda s: s.scan_drift_metrics(),
    lambda s: s.scan_target_drift_metrics(thresholds={"psi": (0.0, 1e-4)}),
    lambda s: s.scan_concept_drift_metrics(thresholds={"jensen_shannon_distance": (0.0, 0.09)}),
    lambda s: s.scan_drift_metrics_rca(drift_measures=["psi"], features=["age", "income"]),
    lambda s: s.scan_target_leakage(),
], ids=["drift", "target drift", "concept drift", "drift root cause", "target leakage"])
def test_returned_tables_hold_measure_names(snapshot, scan):
    _, issues, aggregates = scan(snapshot)
    assert len(aggregates)
    for table in (issues, aggregates):
        if len(table):
            measures = table["measure"].dropna()
            assert all(isinstance(m, str) and not m.startswith("<") for m in measures), measures.tolist()
    stored = snapshot.get_all_scans()[-1]
    assert {issue.measure for issue in stored.issues} == set(issues["measure"]) if len(issues) else True


# ------------------------------------------------------------------------------------ docstrings


SCAN_METHODS = sorted(name for name in dir(Snapshot) if name.startswith("scan_") or name.endswith("_scan"))


@pytest.mark.parametrize("name", SCAN_METHODS)
def test_every_scan_method_shows_the_form_of_its_thresholds(name):
    doc = inspect.getdoc(getattr(Snapshot, name))
    assert doc and len(doc.splitlines()) >= 3, name
    parameters = inspect.signature(getattr(Snapshot, name)).parameters
    if "thresholds" in parameters:
        # a mapping from a name to an interval, with an example
        assert "``thresholds``" in doc and "(lower, upper)" in doc and "{" in doc
    else:
        assert "threshold" in doc or "margin" in doc

