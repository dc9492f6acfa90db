"""Feature, target and concept drift pipelines between a base and a comparison dataset."""
import importlib.util
import logging
import math
import sys
from pathlib import Path

import numpy as np
import pytest

from vemo_ostrel.core.measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES, DriftMeasure, kl_divergence
from vemo_ostrel.core.pipelines import identify_concept_drift_pipeline as concept_module
from vemo_ostrel.core.pipelines import identify_drift_pipeline as drift_module
from vemo_ostrel.core.pipelines.identify_concept_drift_pipeline import (
    CalculateConceptDriftMetricsStep,
    IdentifyConceptDriftPipeline,
    aligned,
    largest_class_value,
)
from vemo_ostrel.core.pipelines.identify_drift_pipeline import (
    CalculateDriftMetricsStep,
    IdentifyFeatureDriftPipeline,
    IdentifyTargetDriftPipeline,
)
from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState
from vemo_ostrel.core.store import Store

LOGGER = "vemo_ostrel.core.pipelines.pipeline"


def _scan_support():
    name = "vemo_ostrel_scan_test_support"
    if name not in sys.modules:
        path = Path(__file__).parents[1] / "snapshots" / "snapshot_scans" / "scan_support.py"
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


@pytest.fixture(scope="module")
def credit_pair():
    support = _scan_support()
    return support.credit_bias_dataset("credit"), support.credit_bias_dataset("credit_drifted")


def psi(*_, **__):
    pass


def ks(*_, **__):
    pass


def host(**entries):
    pipeline = Pipeline(steps=[object()], store=Store())
    pipeline.store.segment_masks = {"all": np.array([])}
    pipeline.store.segment_business_rules = {"all": "all"}
    pipeline.store.global_segment_size = 40
    for key, value in entries.items():
        setattr(pipeline.store, key, value)
    return pipeline


# ---------------------------------------------------------------- the threshold tests


@pytest.mark.parametrize(
    "value, ignore_lower, ignore_upper, found, tested",
    [
        (0.5, False, False, None, {"below": 1, "above": 1}),
        (1.0, False, False, None, {"below": 1, "above": 1}),
        (0.4, False, False, "below", {"below": 1, "above": 1}),
        (1.1, False, False, "above", {"below": 1, "above": 1}),
        (0.2, True, False, None, {"above": 1}),
        (1.1, True, False, "above", {"above": 1}),
        (3.0, False, True, None, {"below": 1}),
        (0.4, False, True, "below", {"below": 1}),
        # NaN, and a histogram measure's None, are no finding on either side.
        (math.nan, False, False, None, {"below": 1, "above": 1}),
        (math.nan, False, True, None, {"below": 1}),
        (None, False, False, None, {"below": 1, "above": 1}),
        (None, True, False, None, {"above": 1}),
    ],
)
@pytest.mark.parametrize("kind", ["feature", "target", "concept"])
def test_drift_value_tests(kind, value, ignore_lower, ignore_upper, found, tested):
    if kind == "feature":
        pipeline = host(drift_measures={"age": {"psi": value}})
        step = drift_module.TestDriftMeasureIssue(ignore_lower_threshold=ignore_lower, ignore_upper_threshold=ignore_upper, drift_measures=[psi, ks])
    elif kind == "target":
        pipeline = host(target_drift_measure_values={"psi": value})
        step = drift_module.TestTargetDriftMeasureIssue(ignore_lower_threshold=ignore_lower, ignore_upper_threshold=ignore_upper, drift_measures=[psi, ks])
    else:
        pipeline = host(concept_drift_measure_values={"age": {"psi": value}})
        step = concept_module.TestConceptDriftMeasureIssue(ignore_lower_threshold=ignore_lower, ignore_upper_threshold=ignore_upper, concept_drift_measures=[psi, ks])
    step.execute(pipeline.log, pipeline)

    prefix = f"{kind}_drift"
    (segment,) = pipeline.segments
    assert segment.tags == {"psi", "ks"} and segment.is_global is (kind != "concept")
    assert segment.number_of_samples == (0 if kind == "concept" else 40)
    psi_aggregates = [a for a in pipeline.aggregate_issues if a.measure is psi]
    assert {a.name.split("_")[-2]: a.total_issues_tested for a in psi_aggregates} == tested
    # The other measure has no value: its aggregates count nothing.
    assert all(a.total_issues_tested == 0 for a in pipeline.aggregate_issues if a.measure is ks)
    if found is None:
        assert pipeline.issues == []
        return
    (issue,) = pipeline.issues
    assert (issue.name, issue.measure, issue.measure_value, issue.threshold, issue.segment) == (
        f"{prefix}_{found}_threshold", psi, value, (0.5, 1.0), "all",
    )  # fmt: skip
    assert issue.feature == (None if kind == "target" else "age")


def test_feature_test_order_lookup_log_and_issue_limit(caplog):
    pipeline = host(drift_measures={"age": {"psi": 0.05, "ks": 0.7}, "income": {"psi": 0.7, "ks": 0.15}})
    pipeline.issue_storage_limit = 1
    step = drift_module.TestDriftMeasureIssue(threshold_lookup={"psi": (0.1, 0.2)}, drift_measures=[psi, ks])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        step.execute(pipeline.log, pipeline)

    assert [(i.feature, i.measure) for i in pipeline.issues] == [("age", psi)]  # the limit keeps the first
    assert [(a.measure, a.name, a.threshold, a.total_issues_tested, a.issues_found) for a in pipeline.aggregate_issues] == [
        (psi, "feature_drift_below_threshold", (0.1, 0.2), 2, 1),
        (psi, "feature_drift_above_threshold", (0.1, 0.2), 2, 1),
        (ks, "feature_drift_below_threshold", (0.5, 1.0), 2, 1),
        (ks, "feature_drift_above_threshold", (0.5, 1.0), 2, 0),
    ]
    assert caplog.messages[:3] == ["Identifying drift measure issues.", "psi for age = 0.05", "Threshold = (0.1, 0.2)"]


# ---------------------------------------------------------------- constructors


@pytest.mark.parametrize(
    "cls, kwargs, message",
    [
        (IdentifyFeatureDriftPipeline, {}, "^An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which"),
        (IdentifyTargetDriftPipeline, {"datasets": ()}, "^An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which"),
        (IdentifyConceptDriftPipeline, {"ignore_upper": True}, "^An IdentifyConceptDriftPipeline object needs a pair of Dataset objects  from"),
        (IdentifyFeatureDriftPipeline, {"datasets": (1, 2), "ignore_upper": True, "ignore_lower": True}, "Both thresholds"),
        (IdentifyTargetDriftPipeline, {"datasets": (1, 2), "ignore_upper": True, "ignore_lower": True}, "Both thresholds"),
        (IdentifyConceptDriftPipeline, {"datasets": (1, 2), "ignore_upper": True}, "Both thresholds"),
        (IdentifyTargetDriftPipeline, {"datasets": (1, 2, 3)}, "too many values"),
    ],
)
def test_constructor_refusals(cls, kwargs, message):
    with pytest.raises(ValueError, match=message):
        cls(**kwargs)


def test_constructors_keep_their_arguments(credit_pair):
    feature = IdentifyFeatureDriftPipeline(None, credit_pair, None, 0.4, 0.9, None, True)
    assert (feature.threshold_interval, feature.ignore_upper, feature.ignore_lower) == ((0.4, 0.9), True, False)
    assert feature.drift_measures is DRIFT_MEASURES and list(feature.features) == list(credit_pair[0].feature_names)
    assert feature.store.drift_measures == {} and feature.steps == []
    target = IdentifyTargetDriftPipeline(datasets=credit_pair, drift_measures=[], name="mine")
    assert target.drift_measures is DRIFT_MEASURES and target.name.startswith("IdentifyTargetDriftPipeline")
    assert target.kwargs == {"name": "mine"}
    store = Store()
    store.concept_drift_measures = "kept"
    concept = IdentifyConceptDriftPipeline(datasets=credit_pair, store=store, name="c", issue_storage_limit=3)
    assert concept.store is store and store.concept_drift_measures == "kept" and concept.name == "c"
    assert concept.concept_drift_measures is CONCEPT_DRIFT_MEASURES and concept.issue_storage_limit == 3
    assert (concept.threshold_interval, concept.ignore_lower, concept.ignore_upper) == ((0.05, 1.0), True, False)


@pytest.mark.parametrize(
    "features, message",
    [
        ([], "have no features in common present in  specified feature list."),
        (["nowhere"], "have no features in common present in  specified feature list."),
    ],
)
def test_feature_step_needs_common_features(credit_pair, features, message):
    with pytest.raises(ValueError, match=message):
        CalculateDriftMetricsStep(datasets=credit_pair, drift_measures=DRIFT_MEASURES, features=features)
    step = CalculateDriftMetricsStep(datasets=credit_pair, drift_measures=DRIFT_MEASURES, features=["age", "nowhere"])
    assert step.features == ["age"]


# ---------------------------------------------------------------- runs on the credit samples


def test_feature_drift_pipeline_on_the_samples(credit_pair):
    pipeline = IdentifyFeatureDriftPipeline(datasets=credit_pair, features=["income", "age", "employment"])
    pipeline.run()
    steps = list(pipeline.steps)
    pipeline.run()

    assert pipeline.steps == steps and pipeline.state is PipelineState.COMPLETE
    values = pipeline.store.drift_measures
    assert list(values) == ["age", "income", "employment"]  # in the base dataset's order
    assert list(values["age"]) == [m.__name__ for m in DRIFT_MEASURES]
    (segment,) = pipeline.segments
    assert (segment.name, segment.is_global, segment.number_of_samples) == ("all", True, credit_pair[0].number_of_samples)
    assert len(pipeline.aggregate_issues) == 2 * len(DRIFT_MEASURES)
    assert all(a.total_issues_tested == 3 for a in pipeline.aggregate_issues)
    for issue in pipeline.issues:
        assert issue.name in ("feature_drift_below_threshold", "feature_drift_above_threshold")
        assert values[issue.feature][issue.measure.__name__] == issue.measure_value


def test_target_drift_pipeline_on_the_samples(credit_pair):
    pipeline = IdentifyTargetDriftPipeline(datasets=credit_pair)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and pipeline.store.drift_measures == {}
    assert list(pipeline.store.target_drift_measure_values) == [m.__name__ for m in DRIFT_MEASURES]
    assert all(i.feature is None for i in pipeline.issues) and all(not a.features for a in pipeline.aggregate_issues)


def test_concept_drift_pipeline_on_the_samples(credit_pair):
    pipeline = IdentifyConceptDriftPipeline(datasets=credit_pair, threshold_lookup={"kl_divergence": (0.0, 0.01)})
    pipeline.run()
    values = pipeline.store.concept_drift_measure_values
    assert list(values) == list(credit_pair[0].feature_names)
    assert [a.name for a in pipeline.aggregate_issues] == ["concept_drift_above_threshold"] * len(CONCEPT_DRIFT_MEASURES)
    kl = next(a for a in pipeline.aggregate_issues if a.measure is kl_divergence)
    assert kl.threshold == (0.0, 0.01)
    assert kl.issues_found == sum(v["kl_divergence"] > 0.01 for v in values.values()) > 0
    assert pipeline.segments[0].is_global is False


# ---------------------------------------------------------------- concept drift per feature class


def running_reference(values):
    running = values[0]
    for value in values[1:]:
        if not running > value:
            running = value
    return running


@pytest.mark.parametrize(
    "per_class",
    [[0.2, math.nan, 0.1], [0.3], [math.nan], [0.1, 0.4, 0.2], [0.5, 0.1, math.nan], [math.nan, 0.3, 0.2], [0.0, -0.0, 0.0]],
)
def test_largest_class_value_follows_the_running_rule(per_class):
    values = iter(per_class)

    def measure(a, b):
        return DriftMeasure("m", next(values))

    table = np.ones((2, len(per_class)))
    name, value = largest_class_value(measure, table, table, None)
    assert name == "m" and value == pytest.approx(running_reference(per_class), nan_ok=True)


@pytest.mark.parametrize(
    "base, comparison",
    [
        # A feature class seen in the base only: the comparison has probability 0 there.
        ([[0.5, 1.0], [0.5, 0.0]], [[0.5], [0.5]]),
        # A target class seen in the comparison only.
        ([[1.0, 0.0]], [[0.5, 0.0], [0.5, 1.0]]),
    ],
)
def test_concept_tables_are_aligned_not_cut(base, comparison):
    base, comparison = np.array(base), np.array(comparison)
    a, b = aligned(base, comparison)
    assert a.shape == b.shape
    assert np.array_equal(a[: base.shape[0], : base.shape[1]], base) and np.array_equal(b[: comparison.shape[0], : comparison.shape[1]], comparison)
    assert a.sum() == base.sum() and b.sum() == comparison.sum()


def test_concept_step_with_tables_of_different_shapes(monkeypatch):
    tables = {"x": (np.array([[0.5, 1.0], [0.5, 0.0]]), np.array([[0.5], [0.5]]))}
    monkeypatch.setattr(
        "vemo_ostrel.core.pipelines.identify_concept_drift_pipeline.calculate_conditional_probs", lambda *a, **k: tables
    )

    class Base:
        number_of_samples = 4

    pipeline = Pipeline(steps=[object()], store=Store())
    step = CalculateConceptDriftMetricsStep(datasets=(Base(), Base()), concept_drift_measures=[kl_divergence])
    step.execute(pipeline.log, pipeline)
    value = pipeline.store.concept_drift_measure_values["x"]["kl_divergence"]
    # The missing class counts as probability 0 on the comparison side.
    first, second = kl_divergence([0.5, 0.5], [0.5, 0.5]).value, kl_divergence([1.0, 0.0], [0.0, 0.0]).value
    expected = first if first > second else second
    assert value == pytest.approx(expected, nan_ok=True)
    assert pipeline.store.global_segment_size == 4 and list(pipeline.store.segment_masks) == ["all"]


def test_further_keywords_reach_the_base_or_the_measures(credit_pair):
    target = IdentifyTargetDriftPipeline(datasets=credit_pair, name="mine")
    target.run()  # the keyword goes to every measure call, which absorbs it
    assert target.state is PipelineState.COMPLETE and target.name != "mine" and target.issue_storage_limit == 10000
    feature = IdentifyFeatureDriftPipeline(datasets=credit_pair, issue_storage_limit=1, features=["age", "income"])
    feature.run()
    assert len(feature.issues) == 1 < sum(a.issues_found for a in feature.aggregate_issues)
    with pytest.raises(TypeError):
        IdentifyFeatureDriftPipeline(datasets=credit_pair, steps=[])
