"""The snapshot's root-cause drift scans: preconditions, measure selection, events and the stored scan."""
import re

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
from vemo_ostrel.core.db.events import Events
from vemo_ostrel.core.db.models import Scan as ScanRecord
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.pipelines.identify_metric_issues_rca_pipeline import (
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
)
from vemo_ostrel.core.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import (
    IdentifyFeatureDriftIssuesRCA,
    IdentifyTargetDriftIssuesRCA,
)
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshots import Snapshot, SnapshotScanType
from vemo_ostrel.core.utils import load_sample

CATEGORICAL = ["gender", "employment", "housing", "credit_history", "purpose"]


def credit_dataset(sample):
    frame = load_sample(sample)
    features = [c for c in frame.columns if c not in ("target", "prediction")]
    return (
        SimpleDatasetBuilder().add_name(sample).add_feature_names(features).add_feature_data(frame[features])
        .add_target_name("target").add_target_data(frame["target"]).add_categorical_features(CATEGORICAL)
        .add_train_test_valid_splits().build()
    )  # fmt: skip


def concept_dataset(seed, drifted):
    # the target follows c, except where a > 0.5 and b == 1 in the drifted data
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=1500), "b": rng.integers(0, 3, 1500), "c": rng.normal(size=1500)})
    target = (frame["c"] > 0).astype(int).rename("t")
    if drifted:
        segment = (frame["a"] > 0.5) & (frame["b"] == 1)
        target[segment] = 1 - target[segment]
    return (
        SimpleDatasetBuilder().add_name(f"concept{seed}").add_feature_names(["a", "b", "c"]).add_feature_data(frame)
        .add_target_name("t").add_target_data(target).add_categorical_features(["b"])
        .add_train_test_valid_splits().build()
    )  # fmt: skip


@pytest.fixture(scope="module")
def credit_pair():
    return credit_dataset("credit"), credit_dataset("credit_drifted")


@pytest.fixture
def project(session):
    return Project("rca")


def scan_events(raised):
    return [(event, args) for event, args in raised if event.name.startswith("SCAN")]


def test_drift_scan_finds_the_drifted_features_and_is_stored(session, project, credit_pair, raised):
    snapshot = project.snapshots.create(name="s", model=None, dataset=credit_pair[0], comparison_dataset=credit_pair[1])
    raised.clear()
    segments, issues, aggregates = snapshot.scan_drift_metrics_rca(
        drift_measures=["psi", "not_a_measure"], features=["age", "income", "housing"])
    # age and income moved over the whole data; housing's search finds segments of the drifted ages
    assert {"age", "income"} <= set(issues["feature"])
    assert set(issues["measure"]) == {"psi"}
    assert aggregates["name"].tolist() == ["feature_drift_RCA_above_threshold"]

    (started, start_args), (finished, finish_args) = scan_events(raised)
    assert (started, finished) == (Events.SCAN_STARTED, Events.SCAN_FINISHED)
    assert start_args[2] is SnapshotScanType.DRIFT_METRICS_RCA and finish_args[3] == "scan_drift_metrics_rca"
    (pipeline,) = finish_args[2]
    assert type(pipeline) is IdentifyFeatureDriftIssuesRCA and pipeline.state == PipelineState.COMPLETE
    assert pipeline.steps[0].threshold_interval == (0.0, 0.2) and pipeline.issue_storage_limit == 10000
    stored = session.get(ScanRecord, start_args[1]["scan"].id)
    assert stored.status is ScanStatus.COMPLETED
    assert len(stored.segments) == len(segments) and len(stored.issues) == len(issues) > 0


def test_target_and_concept_scans(session, project, credit_pair, raised):
    snapshot = project.snapshots.create(name="t", model=None, dataset=credit_pair[0], comparison_dataset=credit_pair[1])
    raised.clear()
    snapshot.scan_target_drift_metrics_rca(drift_measures=["psi"], minimum_segment_size=200)
    ((_, start_args), (_, finish_args)) = scan_events(raised)
    # target drift is stored under the feature drift's scan type
    assert start_args[2] is SnapshotScanType.DRIFT_METRICS_RCA and finish_args[3] == "scan_target_drift_metrics_rca"
    assert type(finish_args[2][0]) is IdentifyTargetDriftIssuesRCA

    concept = project.snapshots.create(name="c", model=None, dataset=concept_dataset(1, False),
                                       comparison_dataset=concept_dataset(2, True))
    raised.clear()
    segments, issues, _ = concept.scan_concept_drift_metrics_rca(
        concept_drift_measures=["earth_mover_distance"], features=["c"], minimum_segment_size=100, max_tree_depth=3)
    ((_, start_args), (_, finish_args)) = scan_events(raised)
    assert start_args[2] is SnapshotScanType.CONCEPT_DRIFT_METRICS_RCA
    assert type(finish_args[2][0]) is IdentifyConceptDriftIssuesRCA
    found = segments[segments["name"].isin(issues["segment"])]
    # each segment found lies above some a > 0.25: where the target's relation to c was flipped
    lower_bounds = [re.search(r"([-\d.e]+) < `a`|`a` > ([-\d.e]+)", rule) for rule in found["business_rule"]]
    assert len(found) > 0 and all(m and float(m.group(1) or m.group(2)) > 0.25 for m in lower_bounds), found
    assert len(session.get(ScanRecord, start_args[1]["scan"].id).issues) == len(issues)


@pytest.mark.parametrize(
    "call, error, message, started",
    [
        (lambda s: s.scan_drift_metrics_rca(drift_measures=["nope"]), ValueError,
         "^No appplicable drift measures available.$", True),
        (lambda s: s.scan_target_drift_metrics_rca(drift_measures=["nope"]), ValueError,
         "^No appplicable drift measures available.$", True),
        (lambda s: s.scan_concept_drift_metrics_rca(concept_drift_measures=["nope"]), ValueError,
         "^No appplicable concept drift measures available.$", True),
        (lambda s: s.scan_drift_metrics_rca(threshold_lower=0.1), TypeError, "threshold_lower", True),
        (lambda s: s.scan_concept_drift_metrics_rca(threshold_lower=0.1), TypeError, "threshold_lower", True),
        (lambda s: s.scan_drift_metrics_rca(ignore_lower_threshold=True, ignore_upper_threshold=True), ValueError,
         "Both thresholds cannot be ignored.", True),
    ],
)
def test_refusals_after_the_scan_started(session, project, credit_pair, raised, call, error, message, started):
    snapshot = project.snapshots.create(name="r", model=None, dataset=credit_pair[0], comparison_dataset=credit_pair[1])
    raised.clear()
    with pytest.raises(error, match=message):
        call(snapshot)
    ((event, start_args),) = scan_events(raised)
    assert event is Events.SCAN_STARTED
    # stored as failed, as every other scan that fails: never left started
    record = session.get(ScanRecord, start_args[1]["scan"].id)
    assert record.status is ScanStatus.FAILED and record.end_time is not None


@pytest.mark.parametrize("datasets, error, message", [
    ((True, False), ValueError, "^Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets$"),
    ((False, True), ValueError, "^Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets$"),
    ((True, True), NotImplementedError, "^scan_concept_drift_metrics_rca not implemented for .* backend.$"),
])
def test_concept_scan_preconditions_come_before_any_event(project, credit_pair, raised, monkeypatch, datasets, error,
                                                           message):
    base, comparison = (d if given else None for d, given in zip(credit_pair, datasets))
    snapshot = Snapshot(id="p", name="p", dataset=base, model=None, project=project, comparison_dataset=comparison)
    if all(datasets):
        monkeypatch.setattr(type(base), "data_backend", property(lambda self: "SPARK"))
    raised.clear()
    with pytest.raises(error, match=message):
        snapshot.scan_concept_drift_metrics_rca()
    assert scan_events(raised) == []


def test_features_default_to_the_significant_ones(project, credit_pair, monkeypatch):
    snapshot = project.snapshots.create(name="f", model=None, dataset=credit_pair[0], comparison_dataset=credit_pair[1])
    seen = []
    monkeypatch.setattr(IdentifyFeatureDriftIssuesRCA, "run", lambda self: seen.append(self.steps[0].features))
    snapshot.significant_features = ["age"]
    snapshot.scan_drift_metrics_rca(drift_measures=["psi"])
    snapshot.scan_drift_metrics_rca(drift_measures=["psi"], features=[])
    assert seen == [["age"], []]


@pytest.fixture(scope="module")
def credit_bias():
    from vemo_ostrel.core.biasparams import BiasParams
    from vemo_ostrel.core.datasets import BiasDatasetBuilder

    params = BiasParams("gender", "male", "female", 1, 0)
    return BiasDatasetBuilder.dataset(
        load_sample("credit"), label="target", prediction="prediction", cat_col=CATEGORICAL + ["target"],
        bias_params=params, name="credit", register_creation=False,
    ), params  # fmt: skip


def test_accuracy_scan_finds_the_weak_credit_histories(session, project, credit_bias, raised, monkeypatch):
    dataset, params = credit_bias
    snapshot = project.snapshots.create(name="a", model=None, dataset=dataset)
    handed = []
    original = IdentifyAccuracyMetricIssuesRCA.__init__
    monkeypatch.setattr(IdentifyAccuracyMetricIssuesRCA, "__init__",
                        lambda self, **kw: handed.append(kw) or original(self, **kw))
    raised.clear()
    segments, issues, aggregates = snapshot.scan_accuracy_metrics_rca(positive_outcome_class=1)
    # the predictions are poor where the credit history is not good
    found = segments[segments["name"].isin(issues["segment"])]["business_rule"]
    assert len(found) > 0 and all("`credit_history`" in rule for rule in found), found
    (kw,) = handed
    assert (kw["bias_params"].positive_outcome_label, kw["bias_params"].negative_outcome_label) == (1, 0)
    assert kw["bias_params"].protected is None and "threshold_lower" not in kw
    ((_, start_args), (_, finish_args)) = scan_events(raised)
    assert start_args[2] is SnapshotScanType.ACCURACY_METRICS_RCA and finish_args[3] == "scan_accuracy_metrics_rca"
    stored = session.get(ScanRecord, start_args[1]["scan"].id)
    assert stored.status is ScanStatus.COMPLETED and len(stored.issues) == len(issues)

    snapshot.bias_params = params
    snapshot.scan_accuracy_metrics_rca(negative_outcome_class=5)
    assert handed[1]["bias_params"] is params

    raised.clear()
    snapshot.scan_bias_metrics_rca(metric_filter=["demographic_parity"])
    ((_, start_args), (_, finish_args)) = scan_events(raised)
    assert start_args[2] is SnapshotScanType.BIAS_METRICS_RCA and type(finish_args[2][0]) is IdentifyBiasMetricIssuesRCA


@pytest.mark.parametrize("call, message", [
    (lambda s: s.scan_accuracy_metrics_rca(),
     "^Unable to scan for accuracy issues on this snapshot as it has no model and the dataset has no predictions.$"),
    (lambda s: s.scan_bias_metrics_rca(), r"^The snapshot \(class .*SimplePandasDataset.*\) does  not contain an "
                                          "appropriate dataset for this scan.$"),
])
def test_metric_scans_refuse_before_any_event(project, credit_pair, raised, call, message):
    # a plain dataset without predictions and no model
    snapshot = project.snapshots.create(name="m", model=None, dataset=credit_pair[0])
    raised.clear()
    with pytest.raises(ValueError, match=message):
        call(snapshot)
    assert scan_events(raised) == []
