"""The names the pipelines package takes over from its submodules."""
import importlib

import pytest

SUBMODULES = [
    ("data_pipeline", ["DataPipeline"]),
    ("debias_pipeline", ["DebiasPipeline", "EvaluateSourcesBiasStep"]),
    ("ge_pipeline", ["GEPipeline"]),
    ("identify_pipeline", ["IdentifyBiasSources", "IdentifyDemographicLeakagePipeline", "IdentifyLeakagePipeline", "IdentifyTargetLeakagePipeline"]),
    ("identify_pipeline_auto", ["IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"]),
    ("identify_metric_issues_pipeline", ["AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"]),
    ("identify_drift_pipeline", ["IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"]),
    ("identify_concept_drift_pipeline", ["IdentifyConceptDriftPipeline"]),
    ("identify_rca_drift_pipeline", ["IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"]),
    ("identify_metric_issues_rca_pipeline", ["IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"]),
    ("identify_rca_concept_drift_pipeline", ["IdentifyConceptDriftIssuesRCA"]),
    ("repair_pipeline", ["RepairResamplePipeline"]),
    ("evaluate_debias_pipeline", ["EvaluateDebiasPipeline"]),
    ("eda_pipeline", ["BiasEDAPipeline"]),
    ("infer_protected_pipeline", ["InferProtectedDataPipeline"]),
    ("data_issues_pipeline.data_issues_pipeline", ["IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"]),
    ("steps", ["BinningStep", "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "DemographicLeakageStep", "FitModelStep", "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "make_binned_dataset", "make_repaired_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep", "RankBiasedSegmentsStep", "resample_group", "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "TargetLeakageStep"]),
    ("identify_timeseries_pipeline", ["TimeseriesPipeline"]),
    ("pipeline", ["PipelineState", "Pipeline"]),
]
PUBLIC = [
    "AccuracyMetricsScanPipeline",
    "BiasEDAPipeline",
    "BiasMetricsScanPipeline",
    "BinningStep",
    "CalculateMetricsStep",
    "CalculatePipelineChangeStatsStep",
    "CalculateRepairedMetricsStep",
    "DataPipeline",
    "DataPipelineKPIsStep",
    "DebiasPipeline",
    "DebiasPipelineKPIsStep",
    "DemographicLeakageStep",
    "EvaluateDebiasPipeline",
    "EvaluateSourcesBiasStep",
    "FitModelStep",
    "FitRepairedModelStep",
    "FitSegmentStep",
    "GEPipeline",
    "GetGroupLabelStep",
    "IdentifyAccuracyMetricIssuesRCA",
    "IdentifyBiasMetricIssuesRCA",
    "IdentifyBiasSources",
    "IdentifyBiasSourcesAuto",
    "IdentifyConceptDriftIssuesRCA",
    "IdentifyConceptDriftPipeline",
    "IdentifyDataIssuesPipeline",
    "IdentifyDemographicLeakagePipeline",
    "IdentifyFeatureDriftIssuesRCA",
    "IdentifyFeatureDriftPipeline",
    "IdentifyFeatureLeakPipelineAuto",
    "IdentifyLeakagePipeline",
    "IdentifySoloDatasetIssuesPipeline",
    "IdentifyTargetDriftIssuesRCA",
    "IdentifyTargetDriftPipeline",
    "IdentifyTargetLeakagePipeline",
    "InferProtectedDataPipeline",
    "make_binned_dataset",
    "make_repaired_dataset",
    "NearestNeighborsStep",
    "ProfilerStep",
    "ProtectedStatsStep",
    "RankBiasedSegmentsStep",
    "RepairResamplePipeline",
    "resample_group",
    "ResampleBiasedSegmentsStep",
    "ResampleCustomSegmentsStep",
    "ResampleUnbiasedSegmentsStep",
    "TargetLeakageStep",
    "TimeseriesPipeline",
    "PipelineState",
    "Pipeline",
]


def test_public_names_are_the_names_taken_over_in_the_fixed_order():
    package = importlib.import_module("vemo_ostrel.core.pipelines")
    assert package.__all__ == PUBLIC
    assert sorted(PUBLIC) == sorted(name for _, names in SUBMODULES for name in names)


@pytest.mark.parametrize("module, names", SUBMODULES, ids=[m for m, _ in SUBMODULES])
def test_each_name_is_the_object_of_its_submodule(module, names):
    package = importlib.import_module("vemo_ostrel.core.pipelines")
    submodule = importlib.import_module(f"vemo_ostrel.core.pipelines.{module}")
    for name in names:
        assert getattr(package, name) is getattr(submodule, name)


def test_star_import_brings_exactly_the_public_names():
    namespace = {}
    exec("from vemo_ostrel.core.pipelines import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(PUBLIC)
    # taken from the steps module only through the module itself
    assert "GetTreeSegmentLabelStep" not in namespace and "generate_cluster_labels" not in namespace
