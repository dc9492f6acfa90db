"""The snapshot's bias-source scan: its three pipelines, what the identify pipeline is handed, the refusals
before the scan is stored, and the failures after it that leave the stored scan FAILED."""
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
from vemo_ostrel.core.pipelines.identify_pipeline import IdentifyBiasSources
from vemo_ostrel.core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshots import SnapshotScanType
from vemo_ostrel.core.utils import load_sample

CATEGORICAL = ["employment", "housing", "credit_history", "purpose"]
CONTINUOUS = ["age", "income", "loan_amount", "duration_months", "existing_loans"]
BIAS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
ROWS = 600  # 360 training rows: 2 % of them is 7.2, a size with a fractional part


def credit_frame():
    """The credit sample's first rows, every column a number (the grouping and the trees take numbers only)."""
    frame = load_sample("credit").drop(columns=["prediction"]).head(ROWS)
    for name in CATEGORICAL:
        frame[name] = frame[name].astype("category").cat.codes
    return frame.assign(gender=(frame["gender"] == "male").astype(int))


def bias_dataset(frame):
    return BiasDatasetBuilder.dataset(
        frame, label="target", cat_col=CATEGORICAL + ["gender"], cont_col=CONTINUOUS, bias_params=BIAS,
        train_valid_test_splits=(0.6, 0.2, 0.2), register_creation=False,
    )


def credit_model():
    return Model(model_architecture=make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)))


@pytest.fixture(scope="module")
def credit():
    return bias_dataset(credit_frame())


@pytest.fixture
def project(session):
    return Project("bias-sources")


@pytest.fixture
def snapshot(project, credit):
    return project.snapshots.create(name="credit", dataset=credit, model=credit_model(), bias_params=BIAS)


def scan_events(raised):
    return [(event, args) for event, args in raised if event.name.startswith("SCAN")]


def stored_scans(session, snapshot):
    return session.query(ScanRecord).filter(ScanRecord.snapshot_id == snapshot.id).all()


def constructor_spy(monkeypatch, cls):
    """Record the keywords each construction of `cls` receives, then build as usual."""
    handed = []
    original = cls.__init__

    def init(self, *args, **kwargs):
        handed.append(kwargs)
        original(self, *args, **kwargs)

    monkeypatch.setattr(cls, "__init__", init)
    return handed


def test_the_scan_returns_the_identify_pipelines_tables_and_stores_one_completed_scan(session, snapshot, raised):
    raised.clear()
    segments, issues, aggregates = snapshot.scan_bias_sources(nr_groups=3, issue_storage_limit=5)

    (started, start_args), (finished, finish_args) = scan_events(raised)
    assert (started, finished) == (Events.SCAN_STARTED, Events.SCAN_FINISHED)
    assert start_args[2] is SnapshotScanType.BIAS_SOURCES and finish_args[3] == "scan_bias_sources"
    data, identify, debias = finish_args[2]
    assert (type(data), type(identify), type(debias)) == (DataPipeline, IdentifyBiasSources, DebiasPipeline)
    assert all(p.state is PipelineState.COMPLETE for p in (data, identify, debias))
    # one metric list for all three, accuracy first
    assert data.metrics == [accuracy, equal_opportunity]
    assert debias.metrics is data.metrics and identify.fit_metrics is data.metrics
    # the identify pipeline ran nested on the debias pipeline's store, a child of the data pipeline's
    assert identify.store is debias.store and debias.store._parent_store is data.store
    assert [p.issue_storage_limit for p in (data, identify, debias)] == [5, 5, 5]

    assert segments["name"].tolist() == [s.name for s in identify.get_segments()] and len(segments) > 0
    assert issues["name"].tolist() == [i.name for i in identify.get_issues_output()]
    assert aggregates["name"].tolist() == [a.name for a in identify.get_aggregate_issues()]
    assert len(issues) <= 5

    (stored,) = stored_scans(session, snapshot)
    assert stored.id == start_args[1]["scan"].id and stored.status is ScanStatus.COMPLETED
    assert stored.type.name == SnapshotScanType.BIAS_SOURCES.value and stored.end_time is not None
    config = stored.config.config
    assert list(config) == ["scan_bias_sources"]
    assert config["scan_bias_sources"]["nr_groups"] == 3 and config["scan_bias_sources"]["auto"] is False
    assert config["scan_bias_sources"]["categorical_categorical_measure"] == "cramersv"


def run_nothing(monkeypatch):
    # The hand-over is what is checked: the pipelines need not run.
    for cls in (DataPipeline, DebiasPipeline):
        monkeypatch.setattr(cls, "run", lambda self: None)


@pytest.mark.parametrize(
    "arguments, cls, expected",
    [
        (dict(nr_groups=7), IdentifyBiasSources, dict(nr_groups=7, group_def=["unsupervised"], min_cluster_size=7.2)),
        (dict(auto=True, nr_groups=7), IdentifyBiasSourcesAuto, dict(min_cluster_size=7.2)),
        (dict(minimum_segment_size=0), IdentifyBiasSources, dict(nr_groups=20, min_cluster_size=0)),
        (dict(minimum_segment_size=35), IdentifyBiasSources, dict(min_cluster_size=35)),
    ],
    ids=["groups", "auto", "zero-size", "given-size"],
)
def test_what_the_identify_pipeline_is_handed(snapshot, monkeypatch, arguments, cls, expected):
    run_nothing(monkeypatch)
    handed = constructor_spy(monkeypatch, cls)
    snapshot.scan_bias_sources(**arguments)
    (kwargs,) = handed
    assert {key: kwargs[key] for key in expected} == expected
    assert type(kwargs["min_cluster_size"]) is type(expected["min_cluster_size"])
    assert kwargs["train_model_segment"] is False and kwargs["issue_storage_limit"] == 10000
    assert ("nr_groups" in kwargs, "group_def" in kwargs) == ((cls is IdentifyBiasSources,) * 2)
    assert "pipeline" not in kwargs and "store" not in kwargs


def test_measures_are_looked_up_by_name_for_any_pair_of_kinds(snapshot, monkeypatch):
    run_nothing(monkeypatch)
    handed = constructor_spy(monkeypatch, IdentifyBiasSources)
    # positionally, in the declared order
    snapshot.scan_bias_sources(False, 20, None, "spearmans", "pearsons", "pointbiserial", "rankbiserial")
    (kwargs,) = handed
    assert (kwargs["continuous_continuous_measure"], kwargs["categorical_categorical_measure"],
            kwargs["categorical_continuous_measure"], kwargs["binary_continuous_measure"]) == (
        spearmans, pearsons, pointbiserial, rankbiserial)


def simple_snapshot(project, credit):
    frame = credit_frame()
    plain = SimpleDatasetBuilder.dataset(frame, label="target", cat_col=CATEGORICAL + ["gender"],
                                         cont_col=CONTINUOUS, register_creation=False)
    return project.snapshots.create(name="plain", dataset=plain, model=None, bias_params=BIAS)


def no_training_snapshot(project, credit):
    frame = credit_frame()
    features, target = frame.drop(columns=["target"]), frame[["target"]]
    empty = BiasDatasetBuilder.datasets(
        training_features=features.head(0), training_target=target.head(0), validation_features=features,
        validation_target=target, label="target", cat_col=CATEGORICAL + ["gender"], cont_col=CONTINUOUS,
        bias_params=BIAS, register_creation=False,
    )
    return project.snapshots.create(name="empty", dataset=empty, model=None, bias_params=BIAS)


def spark_snapshot(project, credit, monkeypatch):
    monkeypatch.setattr(type(credit), "data_backend", property(lambda self: DataBackend.SPARK))
    return project.snapshots.create(name="spark", dataset=credit, model=None, bias_params=BIAS)


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda p, c, m: spark_snapshot(p, c, m), NotImplementedError,
         "scan_bias_sources not implemented for DataBackend.SPARK backend."),
        (lambda p, c, m: simple_snapshot(p, c), ValueError,
         "The snapshot (class {dataset_class}) does  not contain an appropriate dataset for this scan."),
        (lambda p, c, m: no_training_snapshot(p, c), ValueError,
         "The snapshot contains no training data to scan for bias sources."),
    ],
    ids=["spark", "not-bias", "no-training"],
)
def test_refusals_come_before_any_stored_scan(session, project, credit, monkeypatch, raised, build, error, message):
    scanned = build(project, credit, monkeypatch)
    raised.clear()
    with pytest.raises(error) as refused:
        # an unknown measure is not looked at before the scan starts
        scanned.scan_bias_sources(binary_continuous_measure="nope")
    assert str(refused.value) == message.format(dataset_class=type(scanned.dataset))
    assert scan_events(raised) == [] and stored_scans(session, scanned) == []


@pytest.mark.parametrize(
    "bias_params, arguments, message",
    [
        (None, {}, "A DataPipeline object needs bias parameters passed in the bias_params variable"),
        (BIAS, dict(continuous_continuous_measure="nope"),
         'Unable to find continuous/continuous correlation  measure "nope"'),
        (BIAS, dict(categorical_categorical_measure="nope"),
         'Unable to find categorical/categorical correlation measure "nope"'),
        (BIAS, dict(categorical_continuous_measure="nope"),
         'Unable to find categorical/continuous correlation measure "nope"'),
        (BIAS, dict(binary_continuous_measure="nope", categorical_categorical_measure="neither"),
         'Unable to find categorical/categorical correlation measure "neither"'),
        (BIAS, dict(binary_continuous_measure="no pe"), 'Unable to find binary/continuous correlation measure "no pe"'),
    ],
    ids=["no-bias-params", "cont-cont", "cat-cat", "cat-cont", "first-in-order", "bin-cont"],
)
def test_a_failure_after_the_start_stores_the_scan_as_failed(session, project, credit, monkeypatch, raised,
                                                            bias_params, arguments, message):
    monkeypatch.setattr(DebiasPipeline, "run", lambda self: pytest.fail("the scan went on after its failure"))
    data_runs = []
    monkeypatch.setattr(DataPipeline, "run", lambda self: data_runs.append(self))
    scanned = project.snapshots.create(name="f", dataset=credit, model=credit_model(), bias_params=bias_params)
    raised.clear()
    with pytest.raises(ValueError) as failed:
        scanned.scan_bias_sources(**arguments)
    assert str(failed.value) == message
    # measures are resolved after the data pipeline ran
    assert len(data_runs) == (0 if bias_params is None else 1)
    ((event, start_args),) = scan_events(raised)
    assert event is Events.SCAN_STARTED
    (stored,) = stored_scans(session, scanned)
    assert stored.status is ScanStatus.FAILED and stored.end_time is not None
