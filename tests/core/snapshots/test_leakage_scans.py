"""The snapshot's leakage scan over the bias workflow and its target-leakage comparison of two datasets:
what they find and store, what the comparison keeps, the refusals before a stored scan and the failures
after one."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets import BiasDatasetBuilder, DataBackend, SimpleDatasetBuilder
from vemo_ostrel.core.db.events import Events
from vemo_ostrel.core.db.models import Scan as ScanRecord
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.measures import pearsons, pointbiserial, rankbiserial, spearmans
from vemo_ostrel.core.metrics.accuracy import accuracy
from vemo_ostrel.core.metrics.bias import equal_opportunity
from vemo_ostrel.core.models import Model
from vemo_ostrel.core.pipelines.data_pipeline import DataPipeline
from vemo_ostrel.core.pipelines.debias_pipeline import DebiasPipeline
from vemo_ostrel.core.pipelines.identify_pipeline import IdentifyLeakagePipeline, IdentifyTargetLeakagePipeline
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshots import SnapshotScanType

BIAS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
FEATURES = ["a", "b", "c"]


def planted_frame(rows, leaking=(), proxy=False, seed=0):
    """Noise features a, b, c; each named in `leaking` is a near copy of the target, and c of the
    protected attribute when `proxy`."""
    rng = np.random.default_rng(seed)
    target, gender = rng.integers(0, 2, rows), rng.integers(0, 2, rows)
    frame = pd.DataFrame({name: rng.normal(0, 1, rows) for name in FEATURES})
    for name in leaking:
        frame[name] = target + rng.normal(0, 0.05, rows)
    if proxy:
        frame["c"] = gender + rng.normal(0, 0.05, rows)
    return frame.assign(gender=gender, target=target)


def bias_dataset(frame):
    return BiasDatasetBuilder.dataset(frame, label="target", cat_col=["gender"], cont_col=FEATURES, bias_params=BIAS,
                                      train_valid_test_splits=(0.6, 0.4, 0.0), register_creation=False)


def plain_dataset(frame, splits=(0.6, 0.4, 0.0)):
    return SimpleDatasetBuilder.dataset(frame.drop(columns=["gender"]), label="target", cont_col=FEATURES,
                                        train_valid_test_splits=splits, register_creation=False)


def model():
    return Model(model_architecture=make_pipeline(StandardScaler(), LogisticRegression()))


@pytest.fixture(scope="module")
def planted():
    # 1,050 training rows: the one group is above the leakage pipeline's own minimum of 1,000 rows
    return bias_dataset(planted_frame(1750, leaking=["a"], proxy=True))


@pytest.fixture
def project(session):
    return Project("leakage")


def scan_events(raised):
    return [(event, args) for event, args in raised if event.name.startswith("SCAN")]


def stored_scans(session, snapshot):
    return session.query(ScanRecord).filter(ScanRecord.snapshot_id == snapshot.id).all()


def test_leakage_scan_finds_the_target_and_protected_copies_and_stores_one_scan(session, project, planted, raised):
    snapshot = project.snapshots.create(name="l", dataset=planted, model=model(), bias_params=BIAS)
    raised.clear()
    segments, issues, aggregates = snapshot.scan_leakage(leakage_threshold=0.5, issue_storage_limit=3)

    assert [tuple(row) for row in issues[["name", "feature"]].values] == [
        ("target_leakage_issue", "a"), ("demographic_leakage_issue", "c")]
    assert aggregates["name"].tolist() == ["target_leakage_issue", "demographic_leakage_issue"]
    assert segments["business_rule"].tolist() == ["kmeans segment 0"]

    (started, start_args), (finished, finish_args) = scan_events(raised)
    assert (started, finished) == (Events.SCAN_STARTED, Events.SCAN_FINISHED)
    assert start_args[2] is SnapshotScanType.LEAKAGE_SOURCES and finish_args[3] == "scan_leakage"
    data, identify, debias = finish_args[2]
    assert (type(data), type(identify), type(debias)) == (DataPipeline, IdentifyLeakagePipeline, DebiasPipeline)
    assert all(p.state is PipelineState.COMPLETE for p in (data, identify, debias))
    # one group, the threshold given, and no refit or re-measuring after the search
    assert identify.issue_threshold == 0.5 and identify.group_threshold == 1000
    assert (identify.steps[0].nr_groups, identify.steps[0].group_def) == (1, ["unsupervised"])
    assert debias.steps == [identify] and identify.store is debias.store
    assert data.metrics == [accuracy, equal_opportunity] and debias.metrics is data.metrics
    assert [p.issue_storage_limit for p in (data, identify, debias)] == [10000, 3, 3]

    (stored,) = stored_scans(session, snapshot)
    assert stored.status is ScanStatus.COMPLETED and stored.type.name == SnapshotScanType.LEAKAGE_SOURCES.value
    assert sorted(i.issue for i in stored.issues) == ["demographic_leakage_issue", "target_leakage_issue"]
    assert stored.config.config == {"scan_leakage": {"leakage_threshold": 0.5, "issue_storage_limit": 3}}


def test_leakage_scan_without_bias_parameters_stores_a_failed_scan(session, project, planted, raised):
    snapshot = project.snapshots.create(name="nb", dataset=planted, model=model())
    raised.clear()
    with pytest.raises(ValueError) as failed:
        snapshot.scan_leakage()
    assert str(failed.value) == "A DataPipeline object needs bias parameters passed in the bias_params variable"
    ((event, _),) = scan_events(raised)
    assert event is Events.SCAN_STARTED
    (stored,) = stored_scans(session, snapshot)
    assert stored.status is ScanStatus.FAILED and stored.end_time is not None


@pytest.mark.parametrize(
    "base_leaks, comparison_leaks, reported, tested",
    [
        (["a", "b"], ["b"], ["a"], 2),
        (["a"], ["a"], [], 1),
        ([], ["a"], [], 0),
        ([], [], [], 0),
    ],
    ids=["a-b", "both", "comparison-only", "none"],
)
def test_comparison_reports_the_leakage_of_the_base_dataset_only(session, project, raised, base_leaks,
                                                                  comparison_leaks, reported, tested):
    # plain datasets and no bias parameters: the comparison needs neither
    base = plain_dataset(planted_frame(300, leaking=base_leaks, seed=1))
    comparison = plain_dataset(planted_frame(200, leaking=comparison_leaks, seed=2))
    snapshot = project.snapshots.create(name="c", dataset=base, comparison_dataset=comparison, model=None)
    raised.clear()
    segments, issues, aggregates = snapshot.scan_target_leakage_comparison(leakage_threshold=0.8)

    (_, start_args), (_, finish_args) = scan_events(raised)
    assert start_args[2] is SnapshotScanType.LEAKAGE_SOURCES and finish_args[3] == "scan_target_leakage_comparison"
    main, other = finish_args[2]
    assert (type(main), type(other)) == (IdentifyTargetLeakagePipeline, IdentifyTargetLeakagePipeline)
    assert (main.store.dataset, other.store.dataset) == (base, comparison)
    assert sorted(i.feature for i in main.get_issues_output()) == base_leaks
    assert sorted(i.feature for i in other.get_issues_output()) == comparison_leaks

    assert issues.get("feature", pd.Series(dtype=object)).tolist() == reported
    assert set(issues.get("name", [])) <= {"target_leakage_comparison_issue"}
    if reported:
        # a copy of the base issue: only the name differs
        (copied,) = [i for i in main.get_issues_output() if i.feature == "a"]
        assert (issues["measure_value"][0], issues["segment"][0], issues["threshold"][0]) == (
            copied.measure_value, copied.segment, copied.threshold)
    (aggregate,) = aggregates.to_dict("records")
    assert (aggregate["name"], aggregate["threshold"]) == ("target_leakage_comparison_issue", (0.0, 0.8))
    assert (aggregate["issues_found"], aggregate["total_issues_tested"], aggregate["features"]) == (
        len(reported), tested, set(reported))
    # the caller gets the base pipeline's segments
    assert segments["name"].tolist() == [s.name for s in main.get_segments()]

    # the stored scan keeps what the two pipelines found, not the comparison
    (stored,) = stored_scans(session, snapshot)
    assert stored.status is ScanStatus.COMPLETED
    assert [i.issue for i in stored.issues] == ["target_leakage_issue"] * (len(base_leaks) + len(comparison_leaks))
    assert list(stored.config.config) == ["scan_target_leakage_comparison"]


@pytest.mark.parametrize("minimum_segment_size, expected", [(None, 3.6), (0, 0), (7, 7)])
def test_both_comparison_pipelines_get_the_base_datasets_group_threshold(project, monkeypatch, minimum_segment_size,
                                                                         expected):
    handed = []
    original = IdentifyTargetLeakagePipeline.__init__

    def init(self, **kwargs):
        handed.append(kwargs)
        original(self, **kwargs)

    monkeypatch.setattr(IdentifyTargetLeakagePipeline, "__init__", init)
    frame = planted_frame(300)
    # 180 base training rows; the comparison's size does not count
    snapshot = project.snapshots.create(name="g", dataset=plain_dataset(frame), model=None,
                                        comparison_dataset=plain_dataset(planted_frame(1000)))
    # positionally, in the declared order
    snapshot.scan_target_leakage_comparison(0.9, minimum_segment_size, "spearmans", "pearsons")
    assert len(handed) == 2 and handed[0] == handed[1] and handed[0]["group_def"] is not handed[1]["group_def"]
    assert handed[0]["group_threshold"] == pytest.approx(expected)
    assert type(handed[0]["group_threshold"]) is type(expected)
    assert {key: handed[0][key] for key in ("leak_threshold", "nr_groups", "group_def", "issue_storage_limit")} == {
        "leak_threshold": 0.9, "nr_groups": 1, "group_def": ["unsupervised"], "issue_storage_limit": 10000}
    # looked up by name, for any pair of feature kinds
    assert (handed[0]["cont_cont_measure"], handed[0]["cat_cat_measure"], handed[0]["cat_cont_measure"],
            handed[0]["binary_cont_measure"]) == (spearmans, pearsons, rankbiserial, pointbiserial)


def spark(dataset, monkeypatch):
    monkeypatch.setattr(type(dataset), "data_backend", property(lambda self: DataBackend.SPARK))
    return dataset


NOT_BIAS = "The snapshot (class {dataset_class}) does  not contain an appropriate dataset for this scan."


@pytest.mark.parametrize(
    "method, arguments, datasets, error, message",
    [
        ("scan_leakage", {}, lambda m: (spark(bias_dataset(planted_frame(50)), m), None), NotImplementedError,
         "scan_leakage not implemented for DataBackend.SPARK backend."),
        ("scan_leakage", {}, lambda m: (plain_dataset(planted_frame(50)), None), ValueError, NOT_BIAS),
        ("scan_target_leakage_comparison", dict(continuous_continuous_measure="nope"),
         lambda m: (spark(plain_dataset(planted_frame(50)), m), None), NotImplementedError,
         "scan_target_leakage_comparison not implemented for DataBackend.SPARK backend."),
        ("scan_target_leakage_comparison", {}, lambda m: (plain_dataset(planted_frame(50)), None), ValueError,
         "The comparison leakage scan requires two datasets"),
        # the measure comes first, and this scan words it with one blank
        ("scan_target_leakage_comparison", dict(continuous_continuous_measure="nope"),
         lambda m: (plain_dataset(planted_frame(50)), None), ValueError,
         'Unable to find continuous/continuous correlation measure "nope"'),
        ("scan_target_leakage_comparison", dict(binary_continuous_measure="nope"),
         lambda m: (plain_dataset(planted_frame(50)), plain_dataset(planted_frame(50))), ValueError,
         'Unable to find binary/continuous correlation measure "nope"'),
    ],
    ids=["leakage-spark", "leakage-not-bias", "comparison-spark", "comparison-one-dataset",
         "comparison-measure-first", "comparison-measure"],
)
def test_refusals_come_before_any_stored_scan(session, project, monkeypatch, raised, method, arguments, datasets,
                                              error, message):
    base, comparison = datasets(monkeypatch)
    snapshot = project.snapshots.create(name="r", dataset=base, comparison_dataset=comparison, model=None,
                                        bias_params=BIAS)
    raised.clear()
    with pytest.raises(error) as refused:
        getattr(snapshot, method)(**arguments)
    assert str(refused.value) == message.format(dataset_class=type(base))
    assert scan_events(raised) == [] and stored_scans(session, snapshot) == []


def test_a_failing_comparison_run_stores_the_scan_as_failed(session, project, raised):
    frame = planted_frame(100)
    snapshot = project.snapshots.create(name="x", dataset=plain_dataset(frame), model=None,
                                        comparison_dataset=plain_dataset(frame))
    snapshot.comparison_dataset = "not a dataset"
    raised.clear()
    # the error of the comparison pipeline's run reaches the caller as it was raised
    with pytest.raises(AttributeError, match="'str' object has no attribute 'number_of_training_samples'"):
        snapshot.scan_target_leakage_comparison()
    ((event, _),) = scan_events(raised)
    assert event is Events.SCAN_STARTED
    (stored,) = stored_scans(session, snapshot)
    assert stored.status is ScanStatus.FAILED
