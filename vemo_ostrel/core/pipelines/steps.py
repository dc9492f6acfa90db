"""General pipeline steps: fitting, metrics, segmentation, repair by resampling, binning,
neighbours, profiling, protected statistics, KPIs and leakage."""

from collections import Counter  # noqa: F401  (the protected-statistics step)
from logging import Logger
from typing import List

import numpy as np
import pandas as pd
from scipy.stats import entropy  # noqa: F401  (the profiler step)
from sklearn.cluster import KMeans  # noqa: F401  (cluster labels)
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vemo_ostrel.core.algorithms.decisiontree import (  # noqa: F401  (tree segments)
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder  # noqa: F401
from vemo_ostrel.core.metrics.accuracy import accuracy, true_pos_rate  # noqa: F401
from vemo_ostrel.core.metrics.bias import equal_opportunity  # noqa: F401
from vemo_ostrel.core.metrics.metrics import metric_diff, metric_protected, predictions_changed
from vemo_ostrel.core.models import Model
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.utils import flag_biased_groups, split_dataset  # noqa: F401
from vemo_ostrel.core.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial  # noqa: F401


class FitModelStep(Step):
    """Step for training the model"""

    def __init__(self, x, y, refit: bool = True):
        self.x = x
        self.y = y
        self.refit = refit

    def execute(self, log, pipeline, **kwargs) -> None:
        raise NotImplementedError


class CalculateMetricsStep(Step):
    def __init__(self, x=None, pred=None, label=None, protected=None, bias_params=None, metrics: List = [true_pos_rate]):
        self.x = x
        self.pred = pred
        self.label = label
        self.protected = protected
        self.bias_params = bias_params
        # The default list is shared by every step built without one; it is never modified.
        self.metrics = metrics

    def execute(self, log, pipeline, **kwargs) -> None:
        raise NotImplementedError


# -- segmentation -------------------------------------------------------------------------------


class GetGroupLabelStep(Step):
    def __init__(self, nr_groups=None, cluster_labels=None, group_def=None):
        self.nr_groups = nr_groups
        self.cluster_labels = cluster_labels
        self.group_def = group_def

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


def generate_cluster_labels(data, seed=2, **kwargs) -> np.ndarray:
    raise NotImplementedError


class FitSegmentStep(Step):
    def __init__(self, model: Model, fit_metrics: List = None, bias_metric=true_pos_rate, train_model_segment=False):
        self.model = model
        self.fit_metrics = fit_metrics
        self.bias_metric = bias_metric
        self.train_model_segment = train_model_segment

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


class RankBiasedSegmentsStep(Step):
    def __init__(self, cutoff=0.4):
        self.cutoff = cutoff

    def execute(self, log, pipeline, **kwargs) -> None:
        raise NotImplementedError


# -- repair by resampling -----------------------------------------------------------------------


class ResampleBiasedSegmentsStep(Step):
    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        self.feature_list = feature_list

    def execute(self, log, pipeline, **kwargs) -> None:
        raise NotImplementedError


class ResampleUnbiasedSegmentsStep(Step):
    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        self.feature_list = feature_list

    def execute(self, log, pipeline, **kwargs) -> None:
        raise NotImplementedError


def resample_group(data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio,
                   random_seed):
    raise NotImplementedError


def make_repaired_dataset(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r,
                          protected_valid_r, x_test_r, protected_test_r, y_test_r, col, name):
    raise NotImplementedError


class ResampleCustomSegmentsStep(Step):
    def __init__(self, ratio_resample=1, segment_masks=None):
        self.ratio_resample = ratio_resample
        self.segment_masks = segment_masks

    def execute(self, log, pipeline, **kwargs) -> None:
        raise NotImplementedError


# -- refit and measure on repaired data ---------------------------------------------------------


class FitRepairedModelStep(Step):
    """Fit the model to a repaired dataset in the pipeline store."""

    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, refit: bool = True):
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id
        self.refit = refit

    def execute(self, log, pipeline, **kwargs) -> None:
        raise NotImplementedError


class CalculateRepairedMetricsStep(Step):
    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None, step_metrics: List = None):
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id
        self.pred = pred
        self.step_metrics = step_metrics

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        raise NotImplementedError


class CalculatePipelineChangeStatsStep(Step):
    """Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline
    with a repaired dataset."""

    def __init__(self, baseline_pipeline=None, metrics: List = None):
        self.baseline_pipeline = baseline_pipeline
        self.metrics = metrics if metrics else [predictions_changed]

    def execute(self, log, pipeline, **kwargs) -> None:
        raise NotImplementedError


# -- binning and neighbours ---------------------------------------------------------------------


class BinningStep(Step):
    """Bin the dataset

    :param binning_quantiles: a parameter to specify how to bin the features, ten points by default
    """

    def __init__(self, binning_quantiles=None):
        self.binning_quantiles = (
            binning_quantiles if binning_quantiles else [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
        )

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


def make_binned_dataset(parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b,
                        protected_valid_b, x_test_b, y_test_b, protected_test_b, col, name):
    """create a binned dataset"""
    raise NotImplementedError


class NearestNeighborsStep(Step):
    """Compute the nearest neighbours of the training rows of the pipeline dataset and store them under
    ``nearest_neighbors`` as {"indxs": neighbour indexes, "distances": distances}; the data is standardised
    first unless ``scale_data`` is false."""

    def __init__(self, n_neighbors: int = 10, scale_data: bool = True):
        self.nr_neighbors = n_neighbors
        self.scale_data = scale_data

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


# -- profiling and protected statistics ---------------------------------------------------------


class ProfilerStep(Step):
    def __init__(self, descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                 group_threshold=1000):
        self.descriptive_metric = descriptive_metric
        self.index_threshold = index_threshold
        self.limited_features_threshold = limited_features_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


class ProtectedStatsStep(Step):
    def __init__(self, low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, priv_skew_threshold=0.2,
                 unpriv_skew_threshold=0.2, limited_features_threshold=0.2, correlation_threshold=0.2,
                 proxy_threshold=0.5, group_threshold=1000, continuous_continuous_measure=pearsons,
                 categorical_categorical_measure=cramersv, binary_continuous_measure=pointbiserial,
                 categorical_continuous_measure=rankbiserial):
        self.low_priv_sample_threshold = low_priv_sample_threshold
        self.low_unpriv_sample_threshold = low_unpriv_sample_threshold
        self.priv_skew_threshold = priv_skew_threshold
        self.unpriv_skew_threshold = unpriv_skew_threshold
        self.limited_features_threshold = limited_features_threshold
        self.correlation_threshold = correlation_threshold
        self.proxy_threshold = proxy_threshold
        self.group_threshold = group_threshold
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


# -- KPIs ---------------------------------------------------------------------------------------


class DataPipelineKPIsStep(Step):
    def __init__(self):
        self.type = "data pipeline"

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


class DebiasPipelineKPIsStep(Step):
    def __init__(self):
        self.type = "debias pipeline"

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


# -- leakage ------------------------------------------------------------------------------------


class TargetLeakageStep(Step):
    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.issue_metric = issue_metric
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


class DemographicLeakageStep(Step):
    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.issue_metric = issue_metric
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError


# -- tree segments ------------------------------------------------------------------------------


class GetTreeSegmentLabelStep(Step):
    def __init__(self, proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2, group_threshold=1000,
                 max_tree_depth=5, continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv,
                 binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial):
        self.proxy_threshold = proxy_threshold
        self.skew_threshold = skew_threshold
        self.correlation_threshold = correlation_threshold
        self.group_threshold = group_threshold
        self.max_tree_depth = max_tree_depth
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure

    def execute(self, log, pipeline) -> None:
        raise NotImplementedError
