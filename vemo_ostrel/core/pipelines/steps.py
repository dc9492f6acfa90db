"""General pipeline steps: fitting, metrics, segmentation, repair by resampling, binning,
neighbours, profiling, protected statistics, KPIs and leakage."""

import copy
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
        model = pipeline.get_model()
        fitted = _is_fitted(model)
        if fitted and not self.refit:
            return
        log.info("Refitting model" if fitted else "Fitting model")
        model.fit(self.x, self.y)


class CalculateMetricsStep(Step):
    def __init__(self, x=None, pred=None, label=None, protected=None, bias_params=None, metrics: List = [true_pos_rate]):
        self.x = x
        self.pred = pred
        self.label = label
        self.protected = protected
        self.bias_params = bias_params
        # The default list is shared by every step built without one; it is never modified.
        self.metrics = metrics
        # Predictions the step makes itself are made again on every run: the model may have been
        # refitted since the last one.
        self._predicts = pred is None

    def execute(self, log, pipeline, **kwargs) -> None:
        if self.pred is None or getattr(self, "_predicts", False):
            self.pred = pipeline.model.predict(self.x)
        results = _metric_results(self.metrics, self.pred, self.label, self.protected, self.x, self.bias_params)
        _store_metric_results(pipeline, *results)
        log.info("Computed metrics for the initial dataset")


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
        try:
            repaired = pipeline.store.repaired_datasets
        except AttributeError:
            log.error("No repaired datasets are available in the                pipeline store for the "
                      "FitRepairedModelStep", exc_info=True)
            return
        try:
            dataset = _chosen_repaired_dataset(repaired, self.repaired_dataset_index, self.repaired_dataset_id)
        except IndexError:
            log.error("There were no repaired datasets available", exc_info=True)
            return
        model = pipeline.get_model()
        fitted = _is_fitted(model)
        if fitted and not self.refit:
            return
        log.info("Refitting model" if fitted else "Fitting model")
        # The refit goes to a copy that becomes this pipeline's own model: a pipeline that shares
        # the wrapper (the data pipeline of a debias run) keeps its fit to compare against.
        model = copy.deepcopy(model)
        model.fit(dataset.features_training, dataset.target_training)
        pipeline.model = model


class CalculateRepairedMetricsStep(Step):
    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None, step_metrics: List = None):
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id
        self.pred = pred
        self.step_metrics = step_metrics
        self._predicts = pred is None or len(pred) == 0

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        message = " There is no repaired dataset available for CalculateRepairedMetricsStep"
        try:
            repaired = pipeline.store.repaired_datasets
            dataset = _chosen_repaired_dataset(repaired, self.repaired_dataset_index, self.repaired_dataset_id)
        except (AttributeError, IndexError):
            log.error(message, exc_info=True)
            return
        if self.pred is None or len(self.pred) == 0 or getattr(self, "_predicts", False):
            self.pred = pipeline.model.predict(dataset.features_validation)
        metrics = list(pipeline.metrics)
        if self.step_metrics:
            # Each metric once, the pipeline's first, so the stored lists keep one order from run to run.
            metrics = list({id(metric): metric for metric in metrics + list(self.step_metrics)}.values())
        results = _metric_results(metrics, self.pred, dataset.target_validation, dataset.protected_validation,
                                  dataset.features_validation, pipeline.store.get("bias_params", None))
        _store_metric_results(pipeline, *results)
        log.info("Computed metrics for the repaired dataset")


class CalculatePipelineChangeStatsStep(Step):
    """Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline
    with a repaired dataset."""

    def __init__(self, baseline_pipeline=None, metrics: List = None):
        self.baseline_pipeline = baseline_pipeline
        self.metrics = metrics if metrics else [predictions_changed]

    def execute(self, log, pipeline, **kwargs) -> None:
        try:
            datasetf = pipeline.store.repaired_datasets[-1]
        except IndexError:
            log.error("There are no repaired datasets to compare to the initial dataset", exc_info=True)
            return
        try:
            modelf = pipeline.get_model()
            _fit_if_unfitted(log, modelf, datasetf, "Fitting model on the repaired dataset")
        except AttributeError:
            log.error("The pipeline does not have an available model", exc_info=True)
            return
        predf = modelf.predict(datasetf.features_validation)
        try:
            dataseti = self.baseline_pipeline.store.dataset
        except AttributeError:
            log.error("There is no dataset available for the baseline pipeline", exc_info=True)
            return
        try:
            modeli = self.baseline_pipeline.get_model()
            _fit_if_unfitted(log, modeli, dataseti, "Fitting model on the baseline pipeline dataset")
        except AttributeError:
            log.error("There is no model available for the baseline pipeline", exc_info=True)
            return
        predi = modeli.predict(dataseti.features_validation)
        if len(predf) != len(predi):
            raise IndexError(
                "The length of the array with model predictions for the baseline pipeline validation dataset is "
                "different than the length of the array with model predictions for the pipeline validation "
                "dataset. The two arrays with predictions cannot be compared"
            )
        for metric in self.metrics:
            bias_params = _store_bias_params(pipeline.store)
            result = metric(predi=predi, predf=predf, positive_outcome_label=bias_params.positive_outcome_label,
                            negative_outcome_label=bias_params.negative_outcome_label)
            pipeline.store.compared_pred_metrics = result
            log.info("Compare pipeline predictions")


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
        parent = pipeline.store.dataset
        feature_names = list(parent.feature_names)
        continuous = parent.continuous_features
        if continuous is None:
            log.info("Nothing to bin, all columns have categorical data")
            return
        splits = [parent.features_training, parent.features_validation, parent.features_testing]
        source = 0 if len(splits[0]) else 1
        binned = [{} for _ in splits]
        edges_map = {}
        for name in feature_names:
            columns = [split[name] for split in splits]
            if name in continuous:
                values = [column.to_numpy(dtype=np.float64, na_value=np.nan) for column in columns]
                edges = _quantile_edges(values[source], self.binning_quantiles)
                edges_map[name] = edges
                for table, column in zip(binned, values):
                    table[name] = _bin_numbers(column, edges)
            else:
                for table, column in zip(binned, columns):
                    table[name] = _copied_column(column)
        col = {"features_col": parent.feature_names, "cat_col": parent.categorical_features,
               "cont_col": parent.continuous_features}
        frames = [pd.DataFrame(table, index=pd.RangeIndex(len(split)), columns=feature_names)
                  for table, split in zip(binned, splits)]
        dataset = make_binned_dataset(
            parent, frames[0], parent.target_training, parent.protected_training,
            frames[1], parent.target_validation, parent.protected_validation,
            frames[2], parent.target_testing, parent.protected_testing, col, None,
        )
        pipeline.store.binned_dataset = dataset
        pipeline.store.feature_thresholds = edges_map


def make_binned_dataset(parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b,
                        protected_valid_b, x_test_b, y_test_b, protected_test_b, col, name):
    """create a binned dataset"""
    return BiasPandasDataset(
        x_train=x_train_b, y_train=y_train_b, protected_train=protected_train_b,
        x_valid=x_valid_b, y_valid=y_valid_b, protected_valid=protected_valid_b,
        x_test=x_test_b, y_test=y_test_b, protected_test=protected_test_b,
        col=col, history=parent_dataset.history, name=name,
    )


class NearestNeighborsStep(Step):
    """Compute the nearest neighbours of the training rows of the pipeline dataset and store them under
    ``nearest_neighbors`` as {"indxs": neighbour indexes, "distances": distances}; the data is standardised
    first unless ``scale_data`` is false."""

    def __init__(self, n_neighbors: int = 10, scale_data: bool = True):
        self.nr_neighbors = n_neighbors
        self.scale_data = scale_data

    def execute(self, log, pipeline) -> None:
        try:
            thresholds = pipeline.store.thresholds
        except AttributeError:
            thresholds = pipeline.store.thresholds = []
        thresholds.append(("NearestNeighborsStep", "scale_data", self.scale_data))
        dataset = pipeline.store.dataset
        try:
            data = dataset.features_training.to_numpy()
        except AttributeError:
            log.error("No dataset available at pipeline.store.dataset                for NearestNeighborsStep",
                      exc_info=True)
            return
        if self.scale_data:
            data = StandardScaler().fit(data).transform(data)
        search = NearestNeighbors(n_neighbors=self.nr_neighbors, algorithm="ball_tree").fit(data)
        distances, indices = search.kneighbors(data)
        pipeline.store.nearest_neighbors = {"indxs": indices, "distances": distances}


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
        store = pipeline.store
        tags = store.tags
        store.kpis["nr_pipelines_run"] = 1
        store.kpis["types_pipeline_run"] = list(dict.fromkeys(tags))
        try:
            dataset = store.dataset
        except AttributeError:
            log.error("There is no dataset available for the baseline pipeline", exc_info=True)
            return
        try:
            model = pipeline.get_model()
            _fit_if_unfitted(log, model, dataset, "Fitting model on the baseline pipeline dataset")
        except AttributeError:
            log.error("There is no model available for the baseline pipeline", exc_info=True)
            return
        figures = _false_negative_kpis(model.predict(dataset.features_validation), dataset, _store_bias_params(store))
        for key, value in figures.items():
            store.kpis[key] = value
        for decrease_key in _decrease_keys().values():
            store.kpis[decrease_key] = 0


class DebiasPipelineKPIsStep(Step):
    def __init__(self):
        self.type = "debias pipeline"

    def execute(self, log, pipeline) -> None:
        store = pipeline.store
        try:
            summary = store.issues_summary
        except AttributeError:
            return
        nr_found = int(sum(len(segments) for segments in summary["segments"]))
        nr_tested = store.nr_issues_tested * len(pipeline.get_identify_segment_all_labels())
        store.kpis["nr_issues_found"] = nr_found
        store.kpis["nr_issues_tested"] = nr_tested
        tags = store.tags
        store.kpis["nr_pipelines_run"] = 0
        store.kpis["types_pipeline_run"] = list(dict.fromkeys(tags))
        repaired = store.repaired_datasets
        datasetf = repaired[-1] if len(repaired) else store.dataset
        try:
            modelf = pipeline.get_model()
            _fit_if_unfitted(log, modelf, datasetf, "Fitting model on the repaired dataset")
        except AttributeError:
            log.error("The pipeline does not have an available model", exc_info=True)
            return
        predf = modelf.predict(datasetf.features_validation)
        baseline_kpis = pipeline.data_pipeline.store.kpis
        baselines = {key: baseline_kpis[key] for key in _decrease_keys()}
        figures = _false_negative_kpis(predf, datasetf, _store_bias_params(store))
        for key, value in figures.items():
            store.kpis[key] = value
        for key, decrease_key in _decrease_keys().items():
            baseline, current = baselines[key], figures[key]
            store.kpis[decrease_key] = 100 * (baseline - current) / baseline if baseline != 0 else 0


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


# -- shared by the steps above ------------------------------------------------------------------


def _is_fitted(model) -> bool:
    fitted = model.model_fitted
    if fitted is None:
        return False
    try:
        return bool(fitted)
    except (TypeError, ValueError):
        # An estimator without a truth value of its own is set, hence fitted.
        return True


def _fit_if_unfitted(log, model, dataset, message: str) -> None:
    if not _is_fitted(model):
        log.info(message)
        # The training table itself, as FitModelStep fits it: predictions are made on tables, and a
        # model fitted on a bare array loses the column names that its transformers select by.
        model.fit(dataset.features_training, dataset.target_training)


def _chosen_repaired_dataset(repaired, index, ident):
    """The repaired dataset with the given id, else at the given position, else the newest one."""
    if ident:
        for dataset in repaired:
            if dataset.id == ident:
                return dataset
        raise IndexError(f"no repaired dataset with id {ident}")
    return repaired[index] if index else repaired[-1]


def _store_bias_params(store):
    return _required_bias_params(store.get("bias_params", None))


def _required_bias_params(bias_params):
    if bias_params is None:
        raise ValueError("No bias_params: the protected groups and the outcome labels are not known")
    return bias_params


def _metric_results(metrics, pred, label, protected, data, bias_params):
    """Each metric over all rows, per protected group and as the group difference, in the metrics' order."""
    if metrics:
        _required_bias_params(bias_params)
    computed, protected_results, diff = [], [], []
    for metric in metrics:
        name = metric.__name__
        arguments = dict(
            pred=pred, label=label, protected=protected, data=data,
            positive_outcome_label=bias_params.positive_outcome_label,
            negative_outcome_label=bias_params.negative_outcome_label,
            privileged=bias_params.privileged, unprivileged=bias_params.unprivileged,
        )
        if name not in ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"):
            computed.append({name: metric(**arguments).value})
        if name != "individual_fairness_cf":
            protected_results.append(metric_protected(metric=metric, **arguments))
        if name not in ("accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf"):
            diff.append(metric_diff(metric=metric, **arguments))
    return computed, protected_results, diff


def _store_metric_results(pipeline, computed, protected_results, diff) -> None:
    name = pipeline.name
    pipeline.store.computed_metrics[name] = computed
    pipeline.store.protected_metrics[name] = protected_results
    pipeline.store.diff_metrics[name] = diff


def _decrease_keys() -> dict:
    """The figures compared with the data pipeline's, and the keys of their decreases."""
    return {
        "diff_priv_unpriv_due_mislabel": "decrease_in_diff_priv_unpriv_due_mislabel",
        "nr_customers_mislabeled_due_bias": "decrease_in_nr_customers_mislabeled_due_bias",
        "additional_good_customers_potential_gain": "percentage_capture_additional_good_customers",
    }


def _members(values: np.ndarray, group) -> np.ndarray:
    if isinstance(group, (list, tuple, set, frozenset, np.ndarray, pd.Series)):
        return np.isin(values, list(group))
    return values == group


def _percentage(part: int, whole: int) -> float:
    # A group without actual positives has no miss rate: NaN, not a division error.
    return 100 * part / whole if whole else float("nan")


def _false_negative_kpis(pred, dataset, bias_params) -> dict:
    """Missed actual positives per protected group on the validation split, and what the gap costs."""
    pred = np.asarray(pred)
    target = np.asarray(dataset.target_validation)
    protected = np.asarray(dataset.protected_validation)
    missed = (pred == bias_params.negative_outcome_label) & (target == bias_params.positive_outcome_label)
    positive = target == bias_params.positive_outcome_label
    privileged = _members(protected, bias_params.privileged)
    unprivileged = _members(protected, bias_params.unprivileged)
    missed_privileged = int(np.sum(missed & privileged))
    positive_privileged = int(np.sum(positive & privileged))
    missed_unprivileged = int(np.sum(missed & unprivileged))
    positive_unprivileged = int(np.sum(positive & unprivileged))
    percentage_privileged = _percentage(missed_privileged, positive_privileged)
    percentage_unprivileged = _percentage(missed_unprivileged, positive_unprivileged)
    gap = percentage_unprivileged - percentage_privileged
    customers = missed_unprivileged * gap / 100
    gain = _percentage(customers, positive_unprivileged)
    return {
        "percentage_fn_privileged": percentage_privileged,
        "percentage_fn_unprivileged": percentage_unprivileged,
        # Clamped only after all three are computed, each from the others' unclamped values.
        "diff_priv_unpriv_due_mislabel": 0 if gap < 0 else gap,
        "nr_customers_mislabeled_due_bias": 0 if customers < 0 else customers,
        "additional_good_customers_potential_gain": 0 if gain < 0 else gain,
    }


def _quantile_edges(values: np.ndarray, points) -> np.ndarray:
    # Edges from the values that are there: one missing value must not make every edge NaN.
    present = values[~np.isnan(values)]
    if len(present) == 0 and len(values):
        return np.full(len(np.atleast_1d(points)), np.nan)
    return np.quantile(present, points)


def _bin_numbers(values: np.ndarray, edges: np.ndarray) -> np.ndarray:
    """Count of edges below each value (right-closed bins); missing values get a bin of their own,
    one past the top bin."""
    missing = np.isnan(values)
    if np.isnan(edges).any():
        numbers = np.zeros(len(values))
    else:
        numbers = np.digitize(values, edges, right=True).astype(np.float64)
    numbers[missing] = len(edges) + 1
    return numbers


def _copied_column(column: pd.Series):
    # Numbers are copied as 64-bit floats; other values (category text) are kept as they are
    # instead of failing the copy.
    if pd.api.types.is_numeric_dtype(column.dtype):
        return column.to_numpy(dtype=np.float64, na_value=np.nan)
    return column.to_numpy()
