"""The steps module as a unit: what it declares, in which order, and each constructor's defaults."""
import inspect
import logging

import numpy as np
import pytest

from vemo_ostrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vemo_ostrel.core.metrics.accuracy import true_pos_rate
from vemo_ostrel.core.metrics.metrics import predictions_changed
from vemo_ostrel.core.pipelines import steps
from vemo_ostrel.core.pipelines.step import Step

ORDER = [
    "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "generate_cluster_labels", "FitSegmentStep",
    "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "resample_group",
    "make_repaired_dataset", "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep",
    "ProtectedStatsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "TargetLeakageStep",
    "DemographicLeakageStep", "GetTreeSegmentLabelStep",
]

# Steps whose execute takes further named arguments; every other step refuses them.
TAKES_OPTIONS = {
    "FitModelStep", "CalculateMetricsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep",
    "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep",
}


def _own_names():
    defined = [
        (obj.__code__.co_firstlineno if inspect.isfunction(obj) else inspect.getsourcelines(obj)[1], name)
        for name, obj in vars(steps).items()
        if (inspect.isclass(obj) or inspect.isfunction(obj)) and obj.__module__ == steps.__name__
        and not name.startswith("_")
    ]
    return [name for _, name in sorted(defined)]


def test_module_defines_every_name_in_order_and_steps_derive_from_step_alone():
    assert _own_names() == ORDER
    assert steps.Step is Step
    for name in ORDER:
        obj = getattr(steps, name)
        if inspect.isclass(obj):
            assert obj.__bases__ == (Step,), name


@pytest.mark.parametrize("name", [n for n in ORDER if n[0].isupper()])
def test_execute_takes_further_named_arguments_only_where_declared(name):
    parameters = inspect.signature(getattr(steps, name).execute).parameters
    assert list(parameters)[:3] == ["self", "log", "pipeline"]
    takes = any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters.values())
    assert takes == (name in TAKES_OPTIONS)
    assert len(parameters) == 3 + takes


MEASURES = dict(continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv,
                binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial)

DEFAULTS = [
    (steps.CalculateMetricsStep, dict(x=None, pred=None, label=None, protected=None, bias_params=None,
                                      metrics=[true_pos_rate])),
    (steps.FitRepairedModelStep, dict(repaired_dataset_index=None, repaired_dataset_id=None, refit=True)),
    (steps.CalculateRepairedMetricsStep, dict(repaired_dataset_index=None, repaired_dataset_id=None, pred=None,
                                              step_metrics=None)),
    (steps.CalculatePipelineChangeStatsStep, dict(baseline_pipeline=None, metrics=[predictions_changed])),
    (steps.BinningStep, dict(binning_quantiles=[0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9])),
    (steps.NearestNeighborsStep, dict(nr_neighbors=10, scale_data=True)),
    (steps.DataPipelineKPIsStep, dict(type="data pipeline")),
    (steps.DebiasPipelineKPIsStep, dict(type="debias pipeline")),
    (steps.GetGroupLabelStep, dict(nr_groups=None, cluster_labels=None, group_def=None)),
    (steps.RankBiasedSegmentsStep, dict(cutoff=0.4)),
    (steps.ResampleBiasedSegmentsStep, dict(ratio_resample=1, feature_list=None)),
    (steps.ResampleUnbiasedSegmentsStep, dict(ratio_resample=1, feature_list=None)),
    (steps.ResampleCustomSegmentsStep, dict(ratio_resample=1, segment_masks=None)),
    (steps.ProfilerStep, dict(descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                              group_threshold=1000)),
    (steps.ProtectedStatsStep, dict(low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8,
                                    priv_skew_threshold=0.2, unpriv_skew_threshold=0.2,
                                    limited_features_threshold=0.2, correlation_threshold=0.2, proxy_threshold=0.5,
                                    group_threshold=1000, **MEASURES)),
    (steps.TargetLeakageStep, dict(issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000)),
    (steps.DemographicLeakageStep, dict(issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000)),
    (steps.GetTreeSegmentLabelStep, dict(proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2,
                                         group_threshold=1000, max_tree_depth=5, **MEASURES)),
]


@pytest.mark.parametrize("cls, fields", DEFAULTS, ids=[cls.__name__ for cls, _ in DEFAULTS])
def test_constructor_defaults(cls, fields):
    step = cls()
    # Function defaults are the functions themselves, not their names.
    assert {name: getattr(step, name) for name in fields} == fields
    for name, value in fields.items():
        if callable(value):
            assert getattr(step, name) is value


def test_constructors_with_required_and_replaced_arguments():
    with pytest.raises(TypeError):
        steps.FitModelStep(x=[1])
    with pytest.raises(TypeError):
        steps.FitSegmentStep()
    fit = steps.FitModelStep([1], [0])
    assert (fit.x, fit.y, fit.refit) == ([1], [0], True)
    segment = steps.FitSegmentStep(model="m")
    assert (segment.model, segment.fit_metrics, segment.bias_metric, segment.train_model_segment) == \
        ("m", None, true_pos_rate, False)
    # One shared default metric list; given lists are kept as the very objects.
    assert steps.CalculateMetricsStep().metrics is steps.CalculateMetricsStep().metrics
    points, metrics = [0.5], [true_pos_rate]
    assert steps.BinningStep(points).binning_quantiles is points
    assert steps.BinningStep([]).binning_quantiles == steps.BinningStep().binning_quantiles
    assert steps.BinningStep().binning_quantiles is not steps.BinningStep().binning_quantiles
    assert steps.CalculatePipelineChangeStatsStep(metrics=metrics).metrics is metrics
    assert steps.CalculatePipelineChangeStatsStep(metrics=[]).metrics == [predictions_changed]
    neighbours = steps.NearestNeighborsStep(n_neighbors=5)
    assert neighbours.nr_neighbors == 5 and not hasattr(neighbours, "n_neighbors")


def test_loading_binds_only_classes_functions_and_imported_names():
    # No logger, constant, table or registry entry of the module's own.
    for name, value in vars(steps).items():
        if name.startswith("__"):
            continue
        assert not isinstance(value, (logging.Logger, int, float, str, bytes, list, tuple, dict, set)), name
