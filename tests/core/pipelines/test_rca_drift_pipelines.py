"""Root-cause drift search: the feature, target and concept drift steps, their pipelines and breakpoints."""
import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
from vemo_ostrel.core.datasets.utils import MAX_HISTOGRAM_BREAKPOINTS
from vemo_ostrel.core.measures import CONCEPT_DRIFT_MEASURES
from vemo_ostrel.core.measures.drift_measures import jensen_shannon, psi
from vemo_ostrel.core.pipelines import identify_rca_concept_drift_pipeline as concept_module
from vemo_ostrel.core.pipelines import identify_rca_drift_pipeline as drift_module
from vemo_ostrel.core.pipelines.identify_rca_concept_drift_pipeline import (
    IdentifyConceptDriftIssuesRCA,
    RCAConceptDriftSegmentsStep,
)
from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import (
    IdentifyFeatureDriftIssuesRCA,
    IdentifyTargetDriftIssuesRCA,
    RCAFeatureDriftSegmentsStep,
    RCATargetDriftSegmentsStep,
    calculate_breakpoints,
)
from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState
from vemo_ostrel.core.store import Store

LOGGER = "vemo_ostrel.core.pipelines.pipeline"


def dataset(frame, target, categorical=("b",), name="d"):
    features = [c for c in frame.columns if c != target]
    return (
        SimpleDatasetBuilder().add_name(name).add_feature_names(features).add_feature_data(frame[features])
        .add_target_name(target).add_target_data(frame[target]).add_categorical_features(list(categorical))
        .add_train_test_valid_splits().build()
    )  # fmt: skip


def planted(rows, seed, drift=None):
    """Features a, b, c and target t; the drift lies only where a > 0.5 and b == 1 (a tenth of the rows):
    c moves ("feature"), t becomes 1 ("target") or t's relation to c flips ("concept")."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.integers(0, 3, rows), "c": rng.normal(size=rows)})
    segment = (frame["a"] > 0.5) & (frame["b"] == 1)
    frame["t"] = (frame["c"] > 0).astype(int) if drift == "concept" else rng.integers(0, 2, rows)
    if drift == "feature":
        frame.loc[segment, "c"] += 3.0
    elif drift == "target":
        frame.loc[segment, "t"] = 1
    elif drift == "concept":
        frame.loc[segment, "t"] = 1 - frame.loc[segment, "t"]
    return frame


@pytest.fixture(scope="module")
def pair():
    return dataset(planted(300, 1), "t", name="base"), dataset(planted(300, 2), "t", name="comparison")


def found_rules(pipeline):
    names = {issue.segment for issue in pipeline.get_issues_output()}
    return {s.business_rule for s in pipeline.get_segments() if s.name in names}


# -- breakpoints ---------------------------------------------------------------------------------


def fake(values):
    values = np.asarray(values)
    return SimpleNamespace(values=values, number_of_samples=len(values), feature_max=lambda name: values.max(),
                           feature_min=lambda name: values.min(),
                           feature_combined_std=lambda other, name: np.concatenate([values, other.values]).astype(float).std())


@pytest.mark.parametrize(
    "base, comparison, expected",
    [
        # Scott's width from the combined spread; the last point lies beyond the largest value
        (range(1, 11), range(1, 11), [1.0, 4.6930, 8.3859, 12.0789]),
        # no spread: one bin, both ends equal
        ([3.0] * 4, [3.0] * 2, [3.0, 3.0]),
        # a range too wide to count bins in is one bin from the smallest to the largest value
        ([-1e308, 1e308], [1e308], [-1e308, 1e308]),
        # a spread beyond the largest float (999 zeros and one 1e300) is one bin too, not [nan]
        (np.r_[np.zeros(999), 1e300], [0.0], [0.0, 1e300]),
        # booleans are binned as 0 and 1
        (np.array([True, False, True]), np.array([False]), [0.0, 1.0993]),
    ],
)
def test_calculate_breakpoints(base, comparison, expected):
    points = calculate_breakpoints(fake(base), fake(comparison), "x")
    np.testing.assert_allclose(points, expected, rtol=1e-4)


def test_breakpoints_are_capped_like_the_histogram_ones():
    # a tight cluster with one far value asks for tens of thousands of bins
    values = np.r_[np.zeros(500_000), [1e6]]
    points = calculate_breakpoints(fake(values), fake(values), "x")
    assert len(points) == MAX_HISTOGRAM_BREAKPOINTS and points[0] == 0.0 and points[-1] >= 1e6
    assert np.all(np.diff(points) > 0)
    column = concept_module.column_breakpoints(values, values)
    assert len(column) == MAX_HISTOGRAM_BREAKPOINTS


# -- the steps, with a tree that records what it is given ------------------------------------------


class RecordingTree:
    """Stands in for a segment tree: records its settings, returns the rules given for its score side."""

    made = []
    rules = {}

    def __init__(self, **settings):
        self.settings = settings
        RecordingTree.made.append(settings)

    def build_decision_tree(self):
        pass

    def _summaries(self):
        return {rule: SimpleNamespace(business_rule_or_mask=np.ones(5, dtype=bool), raw_business_rule=rule, parent_business_rule="",
                                      number_of_samples=5, total_number_of_samples=10, score=0.9)
                for rule in RecordingTree.rules[self.settings["maximize"]]}

    def get_segments(self):
        return {rule: s for rule, s in self._summaries().items() if rule.startswith("hot")}

    def get_all_segments(self, include_segments_below_min=False):
        assert include_segments_below_min
        return self._summaries()


@pytest.fixture
def recording(monkeypatch):
    RecordingTree.made = []
    RecordingTree.rules = {False: ["hot a", "cold b"], True: ["cold b", "hot c"]}
    for module, name in [(drift_module, "VemoDriftDecisionTreePandas"), (drift_module, "VemoDriftDecisionTreeDataset"),
                         (concept_module, "VemoConceptDriftDecisionTree")]:
        monkeypatch.setattr(module, name, RecordingTree)
    return RecordingTree


STEPS = [
    (RCAFeatureDriftSegmentsStep, {"features": ["a", "b"]}, "feature_drift_RCA"),
    (RCATargetDriftSegmentsStep, {}, "target_drift_RCA"),
    (RCAConceptDriftSegmentsStep, {"features": ["a", "b"]}, "concept_drift_RCA"),
]


@pytest.mark.parametrize("step_class, options, prefix", STEPS)
def test_sides_thresholds_lookup_and_aggregates(recording, pair, step_class, options, prefix):
    step = step_class(*pair, min_segment_size=7, threshold_lookup={"psi": (0.1, 0.3)},
                      drift_measures_list=[psi, jensen_shannon], **options)
    host = Pipeline(steps=[step])
    host.run()
    assert host.state == PipelineState.COMPLETE
    trees = recording.made
    per_score = len(options.get("features", [None]))
    assert len(trees) == per_score * 2 * 2
    # below side first, each measure with its own interval
    assert [(t["measure"].__name__, t["maximize"], t["threshold"]) for t in trees[:4]] == [
        ("psi", False, 0.1), ("psi", True, 0.3), ("jensen_shannon", False, 0.5), ("jensen_shannon", True, 1.0)]
    assert all(t["min_samples"] == 7 and "encoders" not in t for t in trees)
    aggregates = host.get_aggregate_issues()
    assert [(a.name, a.threshold) for a in aggregates] == [
        (prefix + "_below_threshold", (0.1, 0.3)), (prefix + "_below_threshold", (0.5, 1.0))]
    assert {i.name for i in host.get_issues_output()} == {prefix + "_below_threshold", prefix + "_above_threshold"}
    # one index per rule over the whole run, in the order rules are first met
    assert sorted({s.name: s.business_rule for s in host.get_segments()}.items()) == [
        ("0", "hot a"), ("1", "cold b"), ("2", "hot c")]


def test_target_step_reports_a_rule_once(recording, pair):
    host = Pipeline(steps=[RCATargetDriftSegmentsStep(*pair, min_segment_size=1, drift_measures_list=[psi])])
    host.run()
    # "cold b" of the above side was met on the below side: not handed on again
    assert sorted(s.business_rule for s in host.get_segments()) == ["cold b", "hot a", "hot c"]
    assert [(i.name, i.segment) for i in host.get_issues_output()] == [
        ("target_drift_RCA_below_threshold", "0"), ("target_drift_RCA_above_threshold", "2")]
    # the aggregate, named after the below side, counts what its side found and tested
    (aggregate,) = host.get_aggregate_issues()
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features) == (2, 1, {"t"})


@pytest.mark.parametrize("step_class, options, _", STEPS)
@pytest.mark.parametrize(
    "extra, depth",
    [({}, 5), ({"max_tree_depth": 2}, 2), ({"max_tree_depth": 2, "max_depth": 3}, 3)],
)
def test_max_tree_depth_limits_the_trees(recording, pair, step_class, options, _, extra, depth):
    step = step_class(*pair, min_segment_size=1, drift_measures_list=[psi], ignore_upper=True, **options, **extra)
    step.execute(logging.getLogger("t"), Pipeline(steps=[]))
    assert {t["max_depth"] for t in recording.made} == {depth}
    assert {t["max_tree_depth"] for t in recording.made} == {extra.get("max_tree_depth", 5)}


@pytest.mark.parametrize("step_class, options, _", STEPS)
def test_breakpoints_once_per_feature_logged_per_tree(recording, pair, monkeypatch, caplog, step_class, options, _):
    calls = []
    for module, name, real in [(drift_module, "calculate_histogram_bin_breakpoints",
                                drift_module.calculate_histogram_bin_breakpoints),
                               (concept_module, "column_breakpoints", concept_module.column_breakpoints)]:
        monkeypatch.setattr(module, name, lambda *a, real=real, **k: calls.append(1) or real(*a, **k))
    encoders = {"b": object()}
    step = step_class(*pair, min_segment_size=1, drift_measures_list=[psi, jensen_shannon], encoders=encoders,
                      **options)
    with caplog.at_level(logging.DEBUG, logger="t"):
        step.execute(logging.getLogger("t"), Pipeline(steps=[]))
    categorical = [t for t in recording.made if t["is_categorical"]]
    assert all(t["breakpoints"] is None for t in categorical)
    assert all(t["encoders"] is encoders for t in recording.made)
    continuous = [t for t in recording.made if not t["is_categorical"]]
    # the target here is categorical; each of the two features is searched with a continuous a
    assert len(continuous) == (0 if step_class is RCATargetDriftSegmentsStep else 4)
    assert len(calls) == (1 if continuous else 0)
    assert all(t["breakpoints"] is continuous[0]["breakpoints"] for t in continuous)
    debug = [r for r in caplog.records if r.getMessage().startswith("Calculated breakpoints for ")]
    assert len(debug) == (len(continuous) if step_class is not RCAConceptDriftSegmentsStep else 0)


@pytest.mark.parametrize("step_class, _, __", STEPS)
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, "x"), {}, "object needs base and comparison dataset object to read data from."),
        (("x", None), {"ignore_upper": True, "ignore_lower": True}, "object needs base and comparison"),
        (("x", "y"), {"ignore_upper": True, "ignore_lower": True}, "^Both thresholds cannot be ignored.$"),
    ],
)
def test_step_refusals(step_class, _, __, args, kwargs, message):
    with pytest.raises(ValueError, match=message) as raised:
        step_class(*args, **kwargs)
    if "needs" in message:
        assert str(raised.value).startswith("A " + step_class.__name__ + " object")


def test_log_lines(recording, pair, caplog):
    step = RCAConceptDriftSegmentsStep(*pair, min_segment_size=1, features=["a"], drift_measures_list=[psi],
                                       ignore_upper=True)
    with caplog.at_level(logging.INFO, logger="t"):
        step.execute(logging.getLogger("t"), Pipeline(steps=[]))
    assert [r.getMessage() for r in caplog.records] == [
        "RCA concept drift scan for feature a", "Measure = psi", "Searching for segments below the threshold 0.5"]


# -- pipelines -----------------------------------------------------------------------------------

PIPELINES = [
    (IdentifyFeatureDriftIssuesRCA, RCAFeatureDriftSegmentsStep, "IdentifyFeatureDriftPipeline"),
    (IdentifyTargetDriftIssuesRCA, RCATargetDriftSegmentsStep, "IdentifyTargetDriftPipeline"),
    (IdentifyConceptDriftIssuesRCA, RCAConceptDriftSegmentsStep, "IdentifyConceptDriftPipeline"),
]


@pytest.mark.parametrize("pipeline_class, step_class, name", PIPELINES)
def test_pipeline_construction(pair, pipeline_class, step_class, name):
    built = pipeline_class(base_dataset=pair[0], comparison_dataset=pair[1])
    (step,) = built.steps
    assert type(step) is step_class and built.min_segment_size == 6 and step.group_threshold == 6
    assert (step.threshold_interval, step.ignore_upper, step.ignore_lower, step.max_tree_depth) == (
        (0.5, 1.0), True, False, 5)
    assert built.name.startswith(name) and built.parent_id is None and built.issue_storage_limit == 10000

    parent = Pipeline(steps=[])
    parent.store.seen = 1
    child = pipeline_class(pipeline=parent, base_dataset=pair[0], comparison_dataset=pair[1], min_segment_size=0,
                           issue_storage_limit=3, max_tree_depth=2, name="mine")
    assert child.parent_id == parent.id and child.store.seen == 1 and child.min_segment_size == 0
    assert (child.issue_storage_limit, child.steps[0].max_tree_depth, child.name) == (3, 2, "mine")
    own = Store()
    assert pipeline_class(pipeline=parent, store=own, base_dataset=pair[0], comparison_dataset=pair[1]).store is own

    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        pipeline_class(base_dataset=pair[0], comparison_dataset=pair[1], ignore_lower_threshold=True)
    with pytest.raises(TypeError):
        pipeline_class(base_dataset=pair[0], comparison_dataset=pair[1], ignore_upper=False)


@pytest.mark.parametrize("rows, size", [(1000, 20), (1234, 25), (49, 1), (1, 1), (0, 0)])
def test_default_minimum_segment_size(rows, size):
    assert drift_module.default_min_segment_size(SimpleNamespace(number_of_samples=rows), None) == size


@pytest.mark.parametrize(
    "pipeline_class, drift, threshold, measures",
    [
        (IdentifyFeatureDriftIssuesRCA, "feature", 1.0, [psi]),
        (IdentifyTargetDriftIssuesRCA, "target", 0.3, [psi]),
        (IdentifyConceptDriftIssuesRCA, "concept", 0.2, CONCEPT_DRIFT_MEASURES[:1]),
    ],
)
def test_pipelines_find_the_planted_segment(pipeline_class, drift, threshold, measures):
    base_frame, comparison_frame = planted(1500, 1, None if drift != "concept" else drift), planted(1500, 2, drift)
    options = {} if pipeline_class is IdentifyTargetDriftIssuesRCA else {"features": ["c"]}
    # the whole data stays under the threshold, the planted segment crosses it
    built = pipeline_class(base_dataset=dataset(base_frame, "t"), comparison_dataset=dataset(comparison_frame, "t"),
                           threshold_lower=0.0, threshold_upper=threshold, ignore_lower_threshold=True,
                           ignore_upper_threshold=False, min_segment_size=100, max_tree_depth=3,
                           drift_measures=measures, **options)
    built.run()
    assert built.state == PipelineState.COMPLETE
    rules = found_rules(built)
    assert rules and "all" not in rules
    # every segment found lies where the drift was planted
    assert all(comparison_frame.query(rule)["a"].min() > 0.25 for rule in rules), rules
    (aggregate,) = built.get_aggregate_issues()
    assert aggregate.issues_found == len(built.get_issues_output())
