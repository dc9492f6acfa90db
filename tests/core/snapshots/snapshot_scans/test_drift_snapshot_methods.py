"""The snapshot's three drift scan methods on the shipped credit samples: the tables they return,
the scans they store, and the arguments they take from the configuration."""
import json

import pandas as pd
import pytest

from vemo_ostrel.core import config
from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
from vemo_ostrel.core.db.events import Events
from vemo_ostrel.core.measures import DRIFT_MEASURES, drift_measure
from vemo_ostrel.core.models import PrecalculatedModel
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.utils import load_sample

CATEGORICAL = ["gender", "employment", "housing", "credit_history", "purpose"]
STABLE = {"gender", "employment", "housing", "loan_amount", "duration_months", "existing_loans"}
# what a user sets: PSI above 0.1 or Jensen-Shannon above 0.15, or a KS p-value below 0.001
FEATURE_THRESHOLDS = {"psi": [0.0, 0.1], "jensen_shannon": [0.0, 0.15], "kolmogorov_smirnov": [0.001, 1.0]}
ISSUE_COLUMNS = ["name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
                 "value", "record", "error_overview", "impact_analysis", "recommended_actions", "potential_causes"]


def credit(sample):
    frame = load_sample(sample)
    features = [c for c in frame.columns if c not in ("target", "prediction")]
    return (
        SimpleDatasetBuilder().add_name(sample).add_feature_names(features).add_feature_data(frame[features])
        .add_target_name("target").add_target_data(frame["target"]).add_prediction_name("prediction")
        .add_prediction_data(frame["prediction"]).add_categorical_features(CATEGORICAL)
        .add_train_test_valid_splits().build()
    )


@pytest.fixture(scope="module")
def datasets():
    return credit("credit"), credit("credit_drifted")


@pytest.fixture
def snapshot(session, datasets):
    base, drifted = datasets
    frame = load_sample("credit")
    model = PrecalculatedModel(frame.drop(columns=["target"]), "prediction")
    return Project("credit").snapshots.create(name="drift", dataset=base, comparison_dataset=drifted, model=model)


def found(issues: pd.DataFrame) -> set:
    return set(issues["feature"]) if len(issues) else set()


def test_the_three_scans_find_the_drift_and_are_stored(snapshot, raised):
    segments, issues, aggregates = snapshot.scan_drift_metrics(thresholds=FEATURE_THRESHOLDS,
                                                               ignore_lower_threshold=False)
    assert list(issues.columns) == ISSUE_COLUMNS
    assert segments[["name", "business_rule", "number_of_samples"]].values.tolist() == [["all", "all", 0]]
    assert set(issues["name"]) == {"feature_drift_above_threshold", "feature_drift_below_threshold"}
    assert {"age", "income", "purpose"} <= found(issues) and not found(issues) & STABLE
    assert aggregates["name"].tolist() == ["feature_drift_below_threshold", "feature_drift_above_threshold"] * 3
    assert aggregates["total_issues_tested"].tolist() == [10] * 6
    assert aggregates["issues_found"].sum() == len(issues)

    _, target_issues, target_aggregates = snapshot.scan_target_drift_metrics()
    assert len(target_issues) == 0  # the share of repaid loans barely moves
    assert target_aggregates["name"].tolist() == ["target_drift_above_threshold"] * 2 + [
        "target_drift_below_threshold", "target_drift_above_threshold"]
    _, target_issues, _ = snapshot.scan_target_drift_metrics(thresholds={"psi": (0.0, 0.0001)})
    assert target_issues[["name", "feature"]].values.tolist() == [["target_drift_above_threshold", "target"]]

    # income and the loan amount weigh differently on repayment in the drifted population
    _, concept_issues, concept_aggregates = snapshot.scan_concept_drift_metrics(
        thresholds={"jensen_shannon_distance": (0.0, 0.09)}, concept_drift_measures=["jensen_shannon_distance"])
    assert {"income", "loan_amount"} <= found(concept_issues) and not found(concept_issues) & (
        STABLE - {"loan_amount"})
    assert set(concept_issues["name"]) == {"concept_drift_above_threshold"}
    assert concept_aggregates["threshold"].tolist() == [(0.0, 0.09)]

    scans = snapshot.get_all_scans()
    assert [(s.name, s.type, s.status.name) for s in scans] == [
        ("Scan 1", "ACCURACY METRICS", "COMPLETED"), ("Scan 2", "DRIFT METRICS", "COMPLETED"),
        ("Scan 3", "DRIFT METRICS", "COMPLETED"), ("Scan 4", "DRIFT METRICS", "COMPLETED")]
    assert [len(s.issues) for s in scans] == [len(issues), 0, 1, len(concept_issues)]
    assert sorted((i.feature, i.measure) for i in scans[0].issues) == sorted(
        zip(issues["feature"], issues["measure"]))
    assert [len(s.aggregates) for s in scans] == [6, 4, 4, 1]  # the target scans test KS below 0.05 too
    finished = [args for event, args in raised if event is Events.SCAN_EXECUTION_FINISHED]
    assert [args[3] for args in finished] == ["scan_drift_metrics"] + ["scan_target_drift_metrics"] * 2 + [
        "scan_concept_drift_metrics"]


def test_left_out_arguments_come_from_the_methods_sections(snapshot, tmp_path, registries_saved):
    seen = []

    @drift_measure
    def recorder(expected_dist, new_dist, label=None):
        seen.append(label)
        return 0.0

    path = tmp_path / "vemo.json"
    path.write_text(json.dumps({
        "scan_drift_metrics": {"thresholds": dict(FEATURE_THRESHOLDS, recorder=[0.0, 1.0]),
                               "ignore_lower_threshold": False, "features": ["age", "gender"],
                               "extras": {"label": "from the file"}},
        "scan_concept_drift_metrics": {"number_of_bins": 4, "concept_drift_measures": ["kl_divergence"]},
        # the scan classes' own sections do not reach a scan started from the snapshot
        "drift_metrics": {"features": ["income"]},
    }))
    with config.vemo_config(path):
        _, issues, aggregates = snapshot.scan_drift_metrics()
        assert sorted(set(issues["feature"])) == ["age"]
        assert seen == ["from the file"] * 2
        assert aggregates["threshold"].tolist()[:2] == [[0.0, 0.1]] * 2  # as the file gives them
        snapshot.scan_drift_metrics(features=["gender"], label="from the call")
        assert seen[-1] == "from the call"

        _, _, concept_aggregates = snapshot.scan_concept_drift_metrics()
        assert concept_aggregates["measure"].tolist() == ["kl_divergence"]
        recorded = config._current_overriden_config["scan_concept_drift_metrics"]
        assert (recorded["number_of_bins"], recorded["issue_storage_limit"]) == (4, 10000)
    snapshot.scan_concept_drift_metrics()
    assert config._current_overriden_config["scan_concept_drift_metrics"]["number_of_bins"] == 10


@pytest.fixture
def registries_saved():
    saved = list(DRIFT_MEASURES)
    yield
    DRIFT_MEASURES[:] = saved


@pytest.mark.parametrize("method, message", [
    ("scan_drift_metrics", "A drift scan requires a snapshot with a dataset and a matching comparison dataset."),
    ("scan_target_drift_metrics",
     "A drift scan requires a snapshot with a dataset and a matching comparison dataset."),
    ("scan_concept_drift_metrics",
     "A concept drift scan requires a snapshot with a dataset and a matching comparison dataset."),
])
def test_a_snapshot_without_comparison_data_gets_a_clear_error(session, datasets, method, message):
    snapshot = Project("credit").snapshots.create(name="alone", dataset=datasets[0], model=None)
    with pytest.raises(ValueError) as error:
        getattr(snapshot, method)()
    assert str(error.value) == message
