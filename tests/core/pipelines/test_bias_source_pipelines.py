"""Bias-source pipelines (label- and tree-segmented): defaults, store chain, model hand-over from a
parent, the factory on a debias host, and a run on the credit sample with a planted proxy."""
import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from steps_host import (
    BIAS,
    CATEGORICAL,
    CONTINUOUS,
    FixedModel,
    HostDataPipeline,
    HostDebiasPipeline,
    credit_dataset,
    credit_frame,
    credit_model,
)
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets.builders import BiasDatasetBuilder
from vemo_ostrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial, spearmans
from vemo_ostrel.core.metrics.accuracy import accuracy, true_pos_rate
from vemo_ostrel.core.models import DefaultRandomForestClassifier, Model
from vemo_ostrel.core.pipelines.identify_pipeline import FITTED_MODEL_WARNING, IdentifyBiasSources
from vemo_ostrel.core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.pipelines.steps import (
    FitSegmentStep,
    GetGroupLabelStep,
    GetTreeSegmentLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
)
from vemo_ostrel.core.store import Store

THRESHOLDS = {
    "proxy_issue": (0.0, 0.5),
    "correlation_issue": (0.0, 0.2),
    "skew_threshold": (0.0, 0.2),
    "limited_features_threshold": (0.0, 0.2),
    "sampling_threshold": (0.8, 1.0),
}
TAIL = [FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep, ProtectedStatsStep]
CLASSES = pytest.mark.parametrize(
    "cls, label_step", [(IdentifyBiasSources, GetGroupLabelStep), (IdentifyBiasSourcesAuto, GetTreeSegmentLabelStep)],
    ids=["labels", "trees"],
)


class ModelProbe(Step):
    """A step that carries a model and records the one it runs with."""

    def __init__(self, model=None):
        self.model = model
        self.seen = []

    def execute(self, log, pipeline):
        self.seen.append(self.model)


@CLASSES
def test_defaults_build_five_steps_and_fresh_fields(cls, label_step, caplog):
    with caplog.at_level(logging.WARNING):
        first, second = cls(), cls(steps=[], fit_metrics=[])
    assert not [r for r in caplog.records if r.levelno == logging.WARNING]
    for pipeline in (first, second):
        assert [type(s) for s in pipeline.steps] == [label_step] + TAIL
        assert isinstance(pipeline.model, DefaultRandomForestClassifier) and pipeline.model.model_fitted is None
        assert pipeline.fit_metrics == [accuracy] and pipeline.bias_metric is true_pos_rate
        assert pipeline.random_seed == 4 and pipeline.thresholds == THRESHOLDS
        assert (pipeline.continuous_continuous_measure, pipeline.categorical_categorical_measure,
                pipeline.binary_continuous_measure, pipeline.categorical_continuous_measure) == (
            pearsons, cramersv, pointbiserial, rankbiserial)
        assert pipeline.store._parent_store is None
        assert [pipeline.store.get_attribute(k) for k in ("computed_metrics", "protected_metrics", "diff_metrics")] \
            == [{}, {}, {}]
        fit = pipeline.steps[1]
        assert fit.model is pipeline.model and fit.fit_metrics == [accuracy] and fit.bias_metric is true_pos_rate
        assert fit.train_model_segment is False and pipeline.steps[2].cutoff == 0.4
        assert pipeline.TYPE == "identify"
    # nothing is shared between two pipelines
    assert first.model is not second.model and first.thresholds is not second.thresholds


@pytest.mark.parametrize(
    "cls, group_thresholds",
    [(IdentifyBiasSources, (1000, 500)), (IdentifyBiasSourcesAuto, (500, 500))],
    ids=["labels", "trees"],
)
def test_min_cluster_size_reaches_the_volume_thresholds(cls, group_thresholds):
    pipeline = cls(min_cluster_size=500, cutoff=0.3, train_model_segment=True, continuous_continuous_measure=spearmans)
    profiler, stats = pipeline.steps[3], pipeline.steps[4]
    assert (profiler.group_threshold, stats.group_threshold) == group_thresholds
    assert stats.continuous_continuous_measure is pearsons
    assert pipeline.steps[1].train_model_segment is True and pipeline.steps[2].cutoff == 0.3
    if cls is IdentifyBiasSourcesAuto:
        tree = pipeline.steps[0]
        assert (tree.group_threshold, tree.max_tree_depth, tree.proxy_threshold) == (500, 5, 0.5)
        assert tree.continuous_continuous_measure is spearmans
    else:
        assert pipeline.steps[0].group_def == ["unsupervised", "feature_level"]


@CLASSES
def test_store_chain_and_accessors(cls, label_step):
    data = HostDataPipeline(dataset=credit_dataset(), model=credit_model())
    pipeline = cls(pipeline=data)
    assert pipeline.get_dataset() is data.store.dataset
    assert pipeline.get_debias_params_all() is BIAS
    assert pipeline.get_debias_params_by_key("protected") == "gender"
    assert pipeline.get_debias_params_by_key("no_such_field") is None
    with pytest.raises(TypeError):
        pipeline.get_debias_params_by_key(3)
    for accessor, key in ((pipeline.get_profile, "profiler_dataframe_top5"), (pipeline.get_issues, "issues_summary")):
        with pytest.raises(AttributeError, match=key):
            accessor()
    assert pipeline.parent is data and pipeline.auto_debias() is None

    given = Store(parent_store=data.store)
    kept = {"already": 1}
    given.computed_metrics = kept
    on_given = cls(pipeline=data, store=given)
    assert on_given.store is given and given.computed_metrics is kept
    assert given.protected_metrics == {} and given.diff_metrics == {}


@CLASSES
def test_a_fitted_model_warns_once_at_construction(cls, label_step, caplog):
    with caplog.at_level(logging.WARNING):
        pipeline = cls(identify_model=FixedModel(fitted=True))
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [FITTED_MODEL_WARNING]
    assert pipeline.steps[1].model is pipeline.model


@CLASSES
def test_a_parent_model_reaches_the_steps(cls, label_step, caplog):
    data = HostDataPipeline(dataset=credit_dataset(), model=credit_model())
    own = FixedModel(fitted=False)
    probe = ModelProbe(own)
    alone = cls(identify_model=own, steps=[ModelProbe(own)], store=Store(parent_store=data.store))
    with caplog.at_level(logging.INFO):
        alone.run()
    assert "Using parent model" not in caplog.text
    assert alone.model is own and alone.steps[0].seen == [own]

    nested = cls(identify_model=own, steps=[probe])
    debias = HostDebiasPipeline(data, steps=[nested])
    caplog.clear()
    with caplog.at_level(logging.INFO):
        debias.run()
    assert [r.getMessage() for r in caplog.records].count("Using parent model") == 1
    assert nested.model is data.model and probe.model is data.model and probe.seen == [data.model]
    assert nested.state == PipelineState.COMPLETE


@CLASSES
def test_factory_sets_up_on_the_latest_repaired_dataset(cls, label_step):
    data = HostDataPipeline(dataset=credit_dataset(), model=credit_model())
    debias = HostDebiasPipeline(data)
    repaired = [credit_dataset(), credit_dataset(), credit_dataset()]
    debias.store.repaired_datasets.extend(repaired)
    first = cls.from_debias_pipeline(debias, min_cluster_size=77)
    second = cls.from_debias_pipeline(debias)
    assert first.get_dataset() is repaired[2] and first.get_debias_params_all() is BIAS
    assert first.parent is data and first.steps[4].group_threshold == 77
    assert first.store._parent_store is debias.store
    # each call gets its own unfitted default model
    assert isinstance(first.model, DefaultRandomForestClassifier) and first.model is not second.model
    chosen = FixedModel(fitted=False)
    assert cls.from_debias_pipeline(debias, identify_model=chosen).model is chosen

    debias.store.repaired_datasets.clear()
    with pytest.raises(IndexError):
        cls.from_debias_pipeline(debias)
    bare = SimpleNamespace(store=Store(), data_pipeline=data)
    with pytest.raises(AttributeError, match="repaired_datasets"):
        cls.from_debias_pipeline(bare)


def test_algorithm_name_is_the_parents():
    data = HostDataPipeline(dataset=credit_dataset(), model=DefaultRandomForestClassifier())
    assert IdentifyBiasSources().get_algorithm_class_name() is None
    assert IdentifyBiasSources(pipeline=data).get_algorithm_class_name() == "RandomForest"


def test_emptied_steps_fail_before_running():
    pipeline = IdentifyBiasSources()
    pipeline.steps = []
    with pytest.raises(NotImplementedError, match="Pipeline must define steps"):
        pipeline.run()


# -- runs on the credit sample ---------------------------------------------------------------------


def proxied_credit(numeric_protected=False):
    """The credit sample, categories as codes, with `existing_loans` replaced by a near copy of the
    protected attribute (as 1/0 when `numeric_protected`, which the issue trees need)."""
    frame = credit_frame().copy()
    rng = np.random.default_rng(3)
    frame["existing_loans"] = (frame["gender"] == "male").astype(float) + rng.normal(0, 0.05, len(frame))
    for name in CATEGORICAL:
        frame[name] = frame[name].astype("category").cat.codes
    if not numeric_protected:
        return credit_dataset(frame=frame), BIAS
    frame["gender"] = (frame["gender"] == "male").astype(int)
    bias = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                      negative_outcome_label=0)
    dataset = BiasDatasetBuilder.dataset(
        frame, label="target", cat_col=CATEGORICAL + ["gender"], cont_col=CONTINUOUS, bias_params=bias,
        train_valid_test_splits=(0.6, 0.2, 0.2), register_creation=False,
    )
    return dataset, bias


def array_model() -> Model:
    return Model(model_architecture=make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)))


def protected_stats_ready() -> bool:
    try:
        ProtectedStatsStep().execute(logging.getLogger("probe"), None)
    except NotImplementedError:
        return False
    except Exception:
        return True
    return True


def test_label_segments_are_fitted_ranked_and_profiled_under_a_debias_host():
    data = HostDataPipeline(dataset=proxied_credit()[0], model=array_model())
    pipeline = IdentifyBiasSources(group_def=["feature_level"], min_cluster_size=50)
    pipeline.steps = pipeline.steps[:4]
    HostDebiasPipeline(data, steps=[pipeline]).run()
    store = pipeline.store
    levels = sum(credit_frame()[c].nunique() for c in CATEGORICAL)
    assert len(store.segment_masks) == levels
    assert set(store.segment_bias_metrics) | set(store.get("failed_fit_segment_labels", [])) == set(store.segment_masks)
    assert set(store.biased_segment_labels) <= set(store.segment_masks)
    top5 = pipeline.get_profile()
    assert isinstance(top5, pd.DataFrame) and len(top5) <= 5 * levels
    # the fits ran on the data pipeline's model, not on the unfitted default
    assert pipeline.steps[1].model is data.model and data.model.model_fitted is not None


@pytest.mark.skipif(not protected_stats_ready(), reason="the protected-statistics step is not built on this branch")
@pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto], ids=["labels", "trees"])
def test_the_planted_proxy_becomes_an_issue(cls):
    dataset, bias = proxied_credit(numeric_protected=cls is IdentifyBiasSourcesAuto)
    data = HostDataPipeline(dataset=dataset, bias_params=bias, model=array_model())
    data.store.encoder = None
    options = {"group_def": ["unsupervised"], "nr_groups": 2} if cls is IdentifyBiasSources else {}
    pipeline = cls(min_cluster_size=100, **options)
    HostDebiasPipeline(data, steps=[pipeline]).run()
    proxies = {(i.name, i.feature) for i in pipeline.get_issues_output() if "proxy" in i.name}
    assert any(feature == "existing_loans" for _, feature in proxies)
    assert pipeline.get_issues() is pipeline.store.issues_summary
