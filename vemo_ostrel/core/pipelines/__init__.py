from vemo_ostrel.core.pipelines.data_pipeline import DataPipeline
from vemo_ostrel.core.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from vemo_ostrel.core.pipelines.ge_pipeline import GEPipeline
from vemo_ostrel.core.pipelines.identify_pipeline import (
    IdentifyBiasSources,
    IdentifyDemographicLeakagePipeline,
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
)
from vemo_ostrel.core.pipelines.identify_pipeline_auto import (
    IdentifyBiasSourcesAuto,
    IdentifyFeatureLeakPipelineAuto,
)
from vemo_ostrel.core.pipelines.identify_metric_issues_pipeline import (
    AccuracyMetricsScanPipeline,
    BiasMetricsScanPipeline,
)
from vemo_ostrel.core.pipelines.identify_drift_pipeline import (
    IdentifyFeatureDriftPipeline,
    IdentifyTargetDriftPipeline,
)
from vemo_ostrel.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import (
    IdentifyFeatureDriftIssuesRCA,
    IdentifyTargetDriftIssuesRCA,
)
from vemo_ostrel.core.pipelines.identify_metric_issues_rca_pipeline import (
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
)
from vemo_ostrel.core.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
from vemo_ostrel.core.pipelines.repair_pipeline import RepairResamplePipeline
from vemo_ostrel.core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from vemo_ostrel.core.pipelines.eda_pipeline import BiasEDAPipeline
from vemo_ostrel.core.pipelines.infer_protected_pipeline import InferProtectedDataPipeline
from vemo_ostrel.core.pipelines.data_issues_pipeline.data_issues_pipeline import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
)
from vemo_ostrel.core.pipelines.steps import (
    BinningStep,
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DataPipelineKPIsStep,
    DebiasPipelineKPIsStep,
    DemographicLeakageStep,
    FitModelStep,
    FitRepairedModelStep,
    FitSegmentStep,
    GetGroupLabelStep,
    make_binned_dataset,
    make_repaired_dataset,
    NearestNeighborsStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    resample_group,
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    TargetLeakageStep,
)
from vemo_ostrel.core.pipelines.identify_timeseries_pipeline import TimeseriesPipeline
from vemo_ostrel.core.pipelines.pipeline import PipelineState, Pipeline

__all__ = [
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
