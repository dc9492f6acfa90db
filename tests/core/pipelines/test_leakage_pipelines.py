"""Leakage pipelines: planted target and protected copies found per segment, the recorded segments
and their tags, repeated runs on one store, thresholds, and the tree-segmented variant."""
import logging

import numpy as np
import pandas as pd
import pytest

from steps_host import FixedModel, HostDataPipeline, HostDebiasPipeline
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.pipelines.identify_pipeline import (
    IdentifyDemographicLeakagePipeline,
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
)
from vemo_ostrel.core.pipelines.identify_pipeline_auto import IdentifyFeatureLeakPipelineAuto
from vemo_ostrel.core.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from vemo_ostrel.core.pipelines.steps import (
    DemographicLeakageStep,
    GetGroupLabelStep,
    GetTreeSegmentLabelStep,
    TargetLeakageStep,
)
from vemo_ostrel.core.store import Store

NUMERIC_BIAS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                          negative_outcome_label=0)
CUSTOM = [IdentifyTargetLeakagePipeline, IdentifyDemographicLeakagePipeline]


def planted_dataset(everywhere=False):
    """2,400 rows in three regions; `leak` copies the target and `proxy` the protected value, in
    region 0 only unless `everywhere`."""
    rng = np.random.default_rng(0)
    n = 2400
    region = np.repeat([0.0, 1.0, 2.0], [1300, 700, 400])
    target = rng.integers(0, 2, n)
    gender = rng.integers(0, 2, n)
    inside = np.ones(n, dtype=bool) if everywhere else region == 0
    leak = np.where(inside, target + rng.normal(0, 0.05, n), rng.normal(0, 1, n))
    proxy = np.where(inside, gender + rng.normal(0, 0.05, n), rng.normal(0, 1, n))
    frame = pd.DataFrame({"region": region, "a": rng.normal(0, 1, n), "leak": leak, "proxy": proxy})
    names = list(frame.columns)
    return BiasPandasDataset(
        x_train=frame, y_train=pd.Series(target, name="target"), protected_train=pd.Series(gender, name="gender"),
        col={"features_col": names, "cat_col": ["region"], "cont_col": names[1:]}, protected_name="gender",
        target_categorical=True,
    )


@pytest.fixture(scope="module")
def planted():
    return planted_dataset()


def host(dataset):
    return HostDataPipeline(dataset=dataset, bias_params=NUMERIC_BIAS, model=FixedModel())


REGION_RULES = ["`region` == 0.0", "`region` == 1.0", "`region` == 2.0"]


def test_feature_leakage_finds_both_plants_and_records_tagged_segments(planted):
    data = host(planted)
    pipeline = IdentifyLeakagePipeline(pipeline=data, group_def=["feature_level"])
    pipeline.run()
    assert [(i.name, i.feature, i.segment) for i in pipeline.get_issues_output()] == [
        ("target_leakage_issue", "leak", 0), ("demographic_leakage_issue", "proxy", 0)]
    assert [a.name for a in pipeline.get_aggregate_issues()] == ["target_leakage_issue", "demographic_leakage_issue"]
    segments = pipeline.get_segments()
    assert [(s.name, s.business_rule, s.number_of_samples, s.tags) for s in segments] == [
        (k, rule, size, {"corrcoef"}) for k, (rule, size) in enumerate(zip(REGION_RULES, (1300, 700, 400)))]
    target_rows, demographic_rows = pipeline.get_issues_all()
    assert len(target_rows) == len(demographic_rows) == 12
    assert pipeline.get_issues() == pipeline.store.target_leakage_issues + pipeline.store.demographic_leakage_issues
    assert "IdentifyDataLeakage" in pipeline.store.tags and pipeline.TYPE == "identify-feature-leak"


def test_feature_leakage_as_the_phase_of_a_debias_host_with_a_named_metric(planted):
    def spread(x, y):
        return np.corrcoef(x, y)

    data = host(planted)
    pipeline = IdentifyLeakagePipeline(group_def=["unsupervised"], nr_groups=1, issue_threshold=0.5,
                                       issue_metric=spread)
    assert [s.issue_threshold for s in pipeline.steps[1:]] == [0.5, 0.5]
    debias = HostDebiasPipeline(data, steps=[pipeline])
    debias.run()
    assert pipeline.model is data.model
    assert [(s.business_rule, s.number_of_samples, s.tags) for s in pipeline.get_segments()] == [
        ("kmeans segment 0", 2400, {"spread"})]
    # the pipeline read and wrote the debias host's store
    assert pipeline.store is debias.store and debias.store.segment_masks


@pytest.mark.parametrize("cls", CUSTOM, ids=["target", "demographic"])
def test_custom_measure_segments_carry_the_measures_used_on_them(cls, planted):
    pipeline = cls(pipeline=host(planted), group_def=["feature_level"])
    pipeline.run()
    leaking = "leak" if cls is IdentifyTargetLeakagePipeline else "proxy"
    issue = "target_leakage_issue" if cls is IdentifyTargetLeakagePipeline else "demographic_leakage_issue"
    assert [(i.name, i.feature, i.segment) for i in pipeline.get_issues_output()] == [(issue, leaking, 0)]
    segments = pipeline.get_segments()
    assert [s.business_rule for s in segments] == REGION_RULES
    # the categorical region is scored with Cramer's V, the numeric features with the point-biserial
    assert all(s.tags == {"cramersv", "pointbiserial"} for s in segments)
    assert pipeline.leakage_step.issue_measure_used.__name__ == "pointbiserial"
    assert len(pipeline.get_issues_all()) == 12


@pytest.mark.parametrize("cls", CUSTOM, ids=["target", "demographic"])
def test_default_and_custom_steps(cls):
    pipeline = cls(steps=[])
    label, leak = pipeline.steps
    assert pipeline.label_step is label and pipeline.leakage_step is leak
    assert isinstance(label, GetGroupLabelStep) and label.group_def == ["cluster_level", "feature_level"]
    expected = TargetCustomMetricLeakageStep if cls is IdentifyTargetLeakagePipeline \
        else DemographicCustomMetricLeakageStep
    assert isinstance(leak, expected) and (leak.issue_threshold, leak.group_threshold) == (0.9, 1000)
    custom = cls(steps=[GetGroupLabelStep(group_def=["feature_level"])], random_seed=9, group_threshold=5)
    assert not hasattr(custom, "leakage_step") and (custom.random_seed, custom.group_threshold) == (9, 5)


@pytest.mark.parametrize("cls", CUSTOM, ids=["target", "demographic"])
@pytest.mark.parametrize(
    "leak_threshold, issue_threshold, expected",
    [(None, None, 0.9), (0.5, None, 0.5), (None, 0.4, 0.4), (0.3, 0.3, 0.3), (0.3, 0.4, ValueError)],
)
def test_either_threshold_name_is_honoured(cls, leak_threshold, issue_threshold, expected):
    given = {k: v for k, v in (("leak_threshold", leak_threshold), ("issue_threshold", issue_threshold))
             if v is not None}
    if expected is ValueError:
        with pytest.raises(ValueError, match="leak_threshold"):
            cls(**given)
        return
    pipeline = cls(**given)
    assert pipeline.issue_threshold == expected and pipeline.leakage_step.issue_threshold == expected


def test_a_second_run_replaces_its_own_summary_rows_and_tags(planted):
    data = host(planted)
    shared = Store(parent_store=data.store)
    target = IdentifyTargetLeakagePipeline(store=shared, group_def=["feature_level"], leak_threshold=0.5)
    demographic = IdentifyDemographicLeakagePipeline(store=shared, group_def=["feature_level"], issue_threshold=0.5)
    target.run()
    first_rows = list(shared.issues_summary)
    first_tags = list(shared.tags)
    demographic.run()
    demographic_rows = [row for row in shared.issues_summary if row.issue_name == "demographic_leakage_issue"]
    target.run()
    summary = shared.issues_summary
    # the label step adds its segments to the ones already in the store, so the second run finds more
    assert first_rows and demographic_rows and not any(r is f for r in summary for f in first_rows)
    assert [r for r in summary if r.issue_name == "target_leakage_issue"] == shared.target_leakage_issues
    assert [r for r in summary if r.issue_name == "demographic_leakage_issue"] == demographic_rows
    assert first_tags.count("Identify Data Leakage - Target leakage") == 1
    assert shared.tags.count("Identify Data Leakage - Target leakage") == 1
    assert shared.tags.count("Identify Data Leakage - Demographic leakage") == 1
    assert shared.tags.count("IdentifyBiasSources - groups by feature levels") == 2
    assert shared.tags.count("IdentifyDataLeakage") == 2
    assert [s.name for s in target.get_segments()] == [0, 1, 2]


def test_save_segments_before_a_run_gives_untagged_segments(planted):
    pipeline = IdentifyTargetLeakagePipeline(pipeline=host(planted))
    pipeline.store.segment_masks = {"a": np.array([True, False]), "b": np.array([True, True])}
    pipeline.store.segment_business_rules = {"a": "x == 1", "b": "x == 1"}
    pipeline.save_segments()
    assert [(s.name, s.tags, s.number_of_samples) for s in pipeline.get_segments()] == [("a", set(), 1)]


def test_target_leakage_on_a_written_dataset_without_a_parent(planted, caplog):
    pipeline = IdentifyTargetLeakagePipeline(group_def=["unsupervised"], nr_groups=1, group_threshold=100)
    pipeline.store.dataset = planted
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert "Using parent model" not in caplog.text
    assert [(i.feature, i.segment) for i in pipeline.get_issues_output()] == []
    with pytest.raises(AttributeError, match="bias_params"):
        pipeline.get_debias_params_all()
    with pytest.raises(AttributeError, match="profiler_dataframe_top5"):
        pipeline.get_profile()


# -- tree-segmented -------------------------------------------------------------------------------


def test_tree_leakage_defaults():
    pipeline = IdentifyFeatureLeakPipelineAuto(steps=[], issue_threshold=0.1, group_threshold=5)
    tree, target, demographic = pipeline.steps
    assert isinstance(tree, GetTreeSegmentLabelStep) and (tree.proxy_threshold, tree.group_threshold) == (0.6, 1000)
    assert isinstance(target, TargetLeakageStep) and isinstance(demographic, DemographicLeakageStep)
    for step in (target, demographic):
        assert (step.issue_metric, step.issue_threshold, step.group_threshold) == (np.corrcoef, 0.9, 1000)
    assert pipeline.store.tags == ["IdentifyDataLeakageAuto"] and pipeline.TYPE == "identify-feature-leak-auto"


def test_tree_leakage_saves_the_segments_its_issues_name():
    data = host(planted_dataset(everywhere=True))
    data.store.encoder = None
    pipeline = IdentifyFeatureLeakPipelineAuto(pipeline=data)
    pipeline.run()
    issues = pipeline.get_issues_output()
    assert {i.feature for i in issues} == {"leak", "proxy"}
    named = {i.segment for i in issues}
    segments = pipeline.get_segments()
    assert named and {s.name for s in segments} == named
    for segment in segments:
        assert segment.tags == {"corrcoef"} and segment.number_of_samples >= 1000
        assert segment.business_rule == pipeline.store.segment_business_rules[segment.name]
    with pytest.raises(AttributeError, match="bias_params|dataset"):
        IdentifyFeatureLeakPipelineAuto().run()
