# Loaded in this order.
from .abstract_scan import AbstractSnapshotScan
from .accuracy_scans import AccuracyMetricScan
from .bias_metrics_scans import BiasMetricScan
from .concept_drift_metrics_scan import ConceptDriftMetricScan
from .distribution_change_snapshot import DistributionChangeMetricScan
from .drift_metrics_scan import DriftMetricScan, TargetDriftMetricScan
from .duplicate_row_scans import DatasetDuplicateRowScan
from .leakage_scans import DemographicLeakageScan, TargetLeakageScan
from .missing_data_scans import MissingDataScan
from .missing_unknown_feature_scan import MissingUnknownFeatureCategoryScan
from .outlier_scans import OutlierScan
from .sparsity_scans import SparsityScan
from .mixed_datatypes_scan import MixedDatatypesMetricScan
from .categorical_data_metrics_scan import CategoricalDataMetricsScan

__all__ = [
    "AbstractSnapshotScan",
    "AccuracyMetricScan",
    "BiasMetricScan",
    "CategoricalDataMetricsScan",
    "ConceptDriftMetricScan",
    "DatasetDuplicateRowScan",
    "DemographicLeakageScan",
    "DriftMetricScan",
    "MissingDataScan",
    "MissingUnknownFeatureCategoryScan",
    "OutlierScan",
    "TargetDriftMetricScan",
    "TargetLeakageScan",
    "SparsityScan",
    "DistributionChangeMetricScan",
    "MixedDatatypesMetricScan",
]
