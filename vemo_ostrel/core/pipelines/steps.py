"""General pipeline steps: fitting, metrics, segmentation, repair by resampling, binning,
neighbours, profiling, protected statistics, KPIs and leakage."""

import copy
import warnings
from collections import Counter  # noqa: F401  (the protected-statistics step)
from logging import Logger
from typing import Any, List

import numpy as np
import pandas as pd
from scipy.stats import entropy  # noqa: F401  (the profiler step)
from sklearn.cluster import KMeans  # noqa: F401  (cluster labels)
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vemo_ostrel.core.algorithms.abstract_decision_tree import quoted_value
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
from vemo_ostrel.core.measures.measures import (
    _sorted_codes,
    cramersv_batch,
    pearsons_batch,
    rankbiserial_batch,
)
from vemo_ostrel.core._factorize import factorize, sorted_values
from vemo_ostrel.core.pipelines.pipeline_steps.leakage_steps import _split_of, distinct_count, judge_leakage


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


def _split_arrays(dataset, *members: str) -> list:
    split = _split_of(dataset)
    return [getattr(dataset, member + "_" + split).to_numpy() for member in members]


def _mask_rows(mask, n_rows: int) -> np.ndarray:
    """Positions of the rows a mask selects; a boolean mask of another length is an IndexError."""
    return np.arange(n_rows)[np.asarray(mask)]


def _record_thresholds(store, records) -> None:
    store.set_default("thresholds", [])
    store.thresholds.extend(records)


def _first_new_label(store) -> int:
    labels = store.get("all_segment_labels", None)
    return int(labels[-1]) + 1 if labels else 0


def _publish_segments(store, masks: dict, rules: dict, labels: list) -> None:
    """Merge new segments into the store's; a known label list grows in place, parents' included."""
    if masks:
        if hasattr(store, "segment_masks"):
            store.segment_masks = {**store.segment_masks, **masks}
            store.segment_business_rules = {**store.segment_business_rules, **rules}
        else:
            store.segment_masks = masks
            store.segment_business_rules = rules
    if labels:
        if hasattr(store, "all_segment_labels"):
            known = store.all_segment_labels
            known.extend(labels)
            store.all_segment_labels = known
        else:
            store.all_segment_labels = labels



class GetGroupLabelStep(Step):
    def __init__(self, nr_groups=None, cluster_labels=None, group_def=None):
        self.nr_groups = nr_groups
        self.cluster_labels = cluster_labels
        self.group_def = group_def

    def execute(self, log, pipeline) -> None:
        unsupervised = "unsupervised" in self.group_def
        feature_level = "feature_level" in self.group_def
        if unsupervised:
            pipeline.add_tag("IdentifyBiasSources - groups by unsupervised labels")
        if feature_level:
            pipeline.add_tag("IdentifyBiasSources - groups by feature levels")
        store = pipeline.store
        masks, rules, labels = {}, {}, []
        dataset = store.dataset
        next_label = _first_new_label(store)
        encoder = store.get("encoder", None)
        (matrix,) = _split_arrays(dataset, "features")

        def add(mask, rule):
            nonlocal next_label
            masks[next_label], rules[next_label] = mask, rule
            labels.append(next_label)
            next_label += 1

        if unsupervised:
            if self.cluster_labels is not None:
                groups = np.asarray(self.cluster_labels)
                store.segmentation_function = "user_provided"
            else:
                if self.nr_groups is not None and not self.nr_groups:
                    store.segmentation_function = "kmeans"
                    raise ValueError("nr_groups must be a positive number of clusters")
                options = {} if self.nr_groups is None else {"nr_groups": self.nr_groups}
                groups = generate_cluster_labels(data=matrix, seed=pipeline.random_seed, **options)
                store.segmentation_function = "kmeans"
            function = store.segmentation_function
            for value in np.unique(groups):
                add(groups == value, f"{function} segment {value}")
        if feature_level:
            names = list(dataset.feature_names)
            for feature in dataset.categorical_features:
                column = matrix[:, names.index(feature)]
                coder = encoder.get(feature) if encoder else None
                for value in np.unique(column):
                    text = str(value) if coder is None else quoted_value(coder.inverse_transform([value])[0])
                    add(column == value, f"`{feature}` == {text}")
        _publish_segments(store, masks, rules, labels)


def generate_cluster_labels(data, seed=2, **kwargs) -> np.ndarray:
    nr_groups = kwargs.get("nr_groups")
    model = KMeans(n_clusters=nr_groups if nr_groups is not None else 10, random_state=seed)
    return np.asarray(model.fit(data).labels_)


class FitSegmentStep(Step):
    def __init__(self, model: Model, fit_metrics: List = None, bias_metric=true_pos_rate, train_model_segment=False):
        self.model = model
        self.fit_metrics = fit_metrics
        self.bias_metric = bias_metric
        self.train_model_segment = train_model_segment

    def execute(self, log, pipeline) -> None:
        store = pipeline.store
        segment_data, fit_metrics, bias_metrics, bias_segment, bias_protected = {}, {}, {}, {}, {}
        failed = []
        fit_list = self.fit_metrics if self.fit_metrics else [accuracy]
        dataset = store.dataset
        names = list(dataset.feature_names)

        def frame(rows):  # under the feature names: a user's own pipeline picks and encodes its columns by name
            return pd.DataFrame(rows, columns=names)

        if not _is_fitted(self.model):
            self.model.fit(frame(dataset.features_training.to_numpy()), dataset.target_training.to_numpy())
        x_all, y_all, protected_all = _split_arrays(dataset, "features", "target", "protected")
        bias_name = self.bias_metric.__name__
        for label in store.segment_masks:
            rows = _mask_rows(store.segment_masks[label], len(x_all))
            segment_x, segment_y, segment_protected = x_all[rows], y_all[rows], protected_all[rows]
            try:
                train_indx, valid_indx, _ = split_dataset(segment_x, [0.7, 0.3, 0.0], 4)
            except ValueError:
                failed.append(label)
                continue
            train, valid = np.asarray(train_indx, dtype=np.intp), np.asarray(valid_indx, dtype=np.intp)
            x_valid, y_valid, protected_valid = segment_x[valid], segment_y[valid], segment_protected[valid]
            if self.train_model_segment:
                try:
                    self.model.fit(frame(segment_x[train]), segment_y[train])
                except Exception:
                    failed.append(label)
            try:
                pred_valid = self.model.predict(frame(x_valid))
                segment_data[label] = (train_indx, valid_indx, pred_valid)
                fit_metrics[label] = {}
                arguments = _metric_arguments(store, pred_valid, y_valid, protected_valid, x_valid)
                for metric in fit_list:
                    all_segment = metric(**arguments).value
                    protected_segment = metric_protected(metric=metric, **arguments)[metric.__name__]
                    fit_metrics[label][metric.__name__] = (all_segment, protected_segment)
                bias_segment[label] = self.bias_metric(**arguments).value
                bias_metrics[label] = metric_diff(metric=self.bias_metric, **arguments)[bias_name]
                bias_protected[label] = metric_protected(metric=self.bias_metric, **arguments)[bias_name]
            except Exception:
                log.exception("Failed to calculate failed_fit_segment_labels")
                failed.append(label)
        for name, result in (
            ("segment_data", segment_data),
            ("segment_fit_metrics", fit_metrics),
            ("segment_bias_metrics", bias_metrics),
            ("failed_fit_segment_labels", failed),
            ("segment_bias_metrics_segment", bias_segment),
            ("segment_bias_metrics_protected", bias_protected),
        ):
            if result:
                setattr(store, name, result)


def _metric_arguments(store, pred, label, protected, data) -> dict:
    return _bias_arguments(_store_bias_params(store), pred, label, protected, data)


def _bias_arguments(bias_params, pred, label, protected, data) -> dict:
    """The keyword arguments every metric takes: the rows and the groups and outcomes to compare."""
    return dict(
        pred=pred,
        label=label,
        protected=protected,
        data=data,
        positive_outcome_label=bias_params.positive_outcome_label,
        negative_outcome_label=bias_params.negative_outcome_label,
        privileged=bias_params.privileged,
        unprivileged=bias_params.unprivileged,
    )


class RankBiasedSegmentsStep(Step):
    def __init__(self, cutoff=0.4):
        self.cutoff = cutoff

    def execute(self, log, pipeline, **kwargs) -> None:
        store = pipeline.store
        _record_thresholds(store, [("RankBiasedSegmentsStep", "cutoff", self.cutoff)])
        try:
            bias_metrics = store.segment_bias_metrics
        except AttributeError:
            log.exception(
                "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"
            )
            return
        store.biased_segment_labels = flag_biased_groups(bias_metrics, self.cutoff)


# -- repair by resampling -----------------------------------------------------------------------


def _start_repair(step, pipeline, tag: str) -> tuple:
    """Records the step's ratio and tag, then reads the outcome labels and groups to rebalance."""
    _record_thresholds(pipeline.store, [(type(step).__name__, "ratio_resample", step.ratio_resample)])
    pipeline.add_tag(tag)
    bias_params = _store_bias_params(pipeline.store)
    return (
        bias_params.positive_outcome_label,
        bias_params.negative_outcome_label,
        bias_params.privileged,
        bias_params.unprivileged,
    )


def _split_frame(dataset, split: str) -> pd.DataFrame:
    """A split's feature columns with its id and date columns, in the dataset's column order."""
    features = getattr(dataset, "features_" + split)
    if not getattr(dataset, "id_feature_names", ()) and not getattr(dataset, "date_feature_names", ()):
        return features
    parts = [features, getattr(dataset, "id_features_" + split), getattr(dataset, "date_features_" + split)]
    return pd.concat(parts, axis=1)[list(dataset.all_feature_names)]


class _RepairSample:
    """Rows drawn segment by segment from the split in use, joined once into a repaired dataset."""

    def __init__(self, dataset, outcome: tuple):
        self.dataset = dataset
        self.outcome = outcome
        self.target, self.protected = _split_arrays(dataset, "target", "protected")
        self.blocks = []
        self.indx = {}

    def add(self, name, mask, ratio, random_seed) -> None:
        rows = _mask_rows(mask, len(self.target))
        # resampling the split positions gives the drawn rows of every column at once
        drawn, _, _, record = resample_group(
            rows, self.target[rows], self.protected[rows], *self.outcome, ratio, random_seed
        )
        self.blocks.append(drawn)
        self.indx[name] = record

    def publish(self, pipeline, name: str) -> bool:
        """Adds the repaired dataset to the store; false, changing nothing, when no segment was drawn."""
        if not self.indx:
            return False
        dataset = self.dataset
        split = _split_of(dataset)
        rows = np.concatenate(self.blocks)
        x_train = _split_frame(dataset, split).iloc[rows].reset_index(drop=True)
        y_train = getattr(dataset, "target_" + split).iloc[rows].reset_index(drop=True).rename(dataset.target_name)
        protected_train = getattr(dataset, "protected_" + split).iloc[rows].reset_index(drop=True)
        repaired = make_repaired_dataset(
            parent_dataset=dataset,
            x_train_r=x_train,
            y_train_r=y_train,
            protected_train_r=protected_train.rename(dataset.protected_name),
            x_valid_r=_split_frame(dataset, "validation"),
            y_valid_r=dataset.target_validation,
            protected_valid_r=dataset.protected_validation,
            x_test_r=_split_frame(dataset, "testing"),
            y_test_r=dataset.target_testing,
            protected_test_r=dataset.protected_testing,
            col=dataset.col,
            name=name,
        )
        store = pipeline.store
        store.set_default("repaired_datasets", [])
        store.repaired_datasets.append(repaired)
        store.resampling_indx = self.indx
        return True


def _resample_store_segments(step, log, pipeline, outcome, no_mask_message: str) -> None:
    """Resample the step's segment list with the store's masks and publish the repaired dataset."""
    store = pipeline.store
    sample = _RepairSample(store.dataset, outcome)
    for label in step.feature_list:
        try:
            masks = store.segment_masks
        except AttributeError:
            log.exception(no_mask_message)
            continue
        sample.add(label, masks[label], step.ratio_resample, pipeline.random_seed)
    name = type(step).__name__
    if not sample.publish(pipeline, name):
        log.warning("No segment was resampled during step " + name + ": the data is left unchanged")


class ResampleBiasedSegmentsStep(Step):
    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        self.feature_list = feature_list

    def execute(self, log, pipeline, **kwargs) -> None:
        store = pipeline.store
        outcome = _start_repair(self, pipeline, "Repair - Resample biased groups")
        if self.feature_list is None:
            try:
                self.feature_list = store.biased_segment_labels
            except AttributeError:
                log.exception(
                    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels "
                    "during step ResampleBiasedSegmentsStep"
                )
                return
        log.info("Biased Segments = " + str(self.feature_list))
        gap = " " * 20
        _resample_store_segments(
            self, log, pipeline, outcome,
            "Failed to resample segment during" + gap + "ResampleBiasedSegmentsStep because there is no mask" + gap
            + "to define it in pipeline.store.segment_masks[seg]",
        )


class ResampleUnbiasedSegmentsStep(Step):
    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        self.feature_list = feature_list

    def execute(self, log, pipeline, **kwargs) -> None:
        store = pipeline.store
        outcome = _start_repair(self, pipeline, "Repair - Resample unbiased groups")
        if self.feature_list is None:
            try:
                all_labels = store.all_segment_labels
                biased = set(store.biased_segment_labels)
            except AttributeError:
                log.exception(
                    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a "
                    "list of biased segments from pipeline.store.biased_segment_labels during step "
                    "ResampleUnbiasedSegmentsStep"
                )
                return
            # the order of creation, each label once
            self.feature_list = list(dict.fromkeys(label for label in all_labels if label not in biased))
        _resample_store_segments(
            self, log, pipeline, outcome,
            "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it "
            "in pipeline.store.segment_masks[seg]",
        )


def resample_group(data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio,
                   random_seed):
    unprivileged_group = np.isin(protected, unprivileged)
    privileged_group = np.isin(protected, privileged)
    positive = label == positive_outcome
    negative = label == negative_outcome
    cells = (unprivileged_group & positive, privileged_group & positive, unprivileged_group & negative,
             privileged_group & negative)
    positions = [np.flatnonzero(cell) for cell in cells]
    rng = np.random.default_rng(seed=random_seed)
    samples = []
    for first, second in (positions[:2], positions[2:]):
        smaller, larger = sorted((len(first), len(second)))
        size = int(smaller * (1 - ratio) + larger * ratio)
        if size > 0 and len(first) and len(second):
            samples += [rng.choice(first, size=size, replace=True), rng.choice(second, size=size, replace=True)]
        else:
            samples += [first, second]
    order = np.concatenate(samples)
    return data[order], label[order], protected[order], tuple(samples)


def make_repaired_dataset(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r,
                          protected_valid_r, x_test_r, protected_test_r, y_test_r, col, name):
    history = parent_dataset.history
    protected_name = parent_dataset.protected_name
    return BiasPandasDataset(
        x_train=x_train_r,
        y_train=y_train_r,
        protected_train=protected_train_r,
        x_valid=x_valid_r,
        y_valid=y_valid_r,
        protected_valid=protected_valid_r,
        x_test=x_test_r,
        y_test=y_test_r,
        protected_test=protected_test_r,
        col=col,
        history=history,
        protected_name=protected_name,
        name=name,
        # the parent's target and column roles, so a refit and its metrics read the repaired data as the parent's
        target_name=getattr(parent_dataset, "target_name", None),
        target_categorical=getattr(parent_dataset, "target_categorical", True),
        id_features=list(getattr(parent_dataset, "id_feature_names", ())) or None,
        date_features=list(getattr(parent_dataset, "date_feature_names", ())) or None,
    )


class ResampleCustomSegmentsStep(Step):
    def __init__(self, ratio_resample=1, segment_masks=None):
        self.ratio_resample = ratio_resample
        self.segment_masks = segment_masks

    def execute(self, log, pipeline, **kwargs) -> None:
        outcome = _start_repair(self, pipeline, "Repair - Resample user-defined groups")
        sample = _RepairSample(pipeline.store.dataset, outcome)
        for name, mask in self.segment_masks.items():
            if len(mask) != len(sample.target):
                log.warning("Length of mask for segment is shorter than the length of the training dataset")
                continue
            sample.add(name, mask, self.ratio_resample, pipeline.random_seed)
        sample.publish(pipeline, "ResampleCustomSegmentsStep")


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
        _record_thresholds(pipeline.store, [("NearestNeighborsStep", "scale_data", self.scale_data)])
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


def _column_statistics(metric, block: np.ndarray) -> list:
    """`metric` of every column of the block; NumPy's mean runs once over a column-major copy,
    which sums each column exactly as a call on that column alone does."""
    if metric is np.mean and block.dtype == np.float64:
        with np.errstate(invalid="ignore", divide="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return list(np.mean(np.asfortranarray(block), axis=0))
    return [metric(block[:, i]) for i in range(block.shape[1])]


def _entropy_failures(block: np.ndarray) -> List[bool]:
    """For each column, whether SciPy's entropy raises on it; it never does on numbers."""
    if block.dtype.kind in "biuf":
        return [False] * block.shape[1]
    failures = []
    for i in range(block.shape[1]):
        try:
            entropy(block[:, i])
        except Exception:
            failures.append(True)
        else:
            failures.append(False)
    return failures


def _profile_index(segment_statistic, all_statistic):
    """100 means the whole split's value; None where a statistic leaves no finite index."""
    divisor = all_statistic if all_statistic != 0 else 0.1
    with np.errstate(all="ignore"):
        index = 100 * (1 + (segment_statistic - all_statistic) / divisor)
    try:
        return int(index)
    except (ValueError, OverflowError, TypeError):
        return None



class ProfilerStep(Step):
    def __init__(self, descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                 group_threshold=1000):
        self.descriptive_metric = descriptive_metric
        self.index_threshold = index_threshold
        self.limited_features_threshold = limited_features_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline) -> None:
        store = pipeline.store
        _record_thresholds(
            store,
            [
                ("ProfilerStep", "descriptive_metric", self.descriptive_metric),
                ("ProfilerStep", "index_threshold", self.index_threshold),
                ("ProfilerStep", "limited_features_threshold", self.limited_features_threshold),
                ("ProfilerStep", "group_threshold", self.group_threshold),
            ],
        )
        entropy_failed, relative_entropy_failed, profiler_data = [], [], []
        above_average_threshold = 100 + self.index_threshold
        below_average_threshold = 100 - self.index_threshold
        dataset = store.dataset
        (matrix,) = _split_arrays(dataset, "features")
        feature_names = list(dataset.feature_names)
        segment_masks = store.segment_masks
        all_statistics = _column_statistics(self.descriptive_metric, matrix)
        all_failures = _entropy_failures(matrix)
        for label in segment_masks:
            segment = matrix[_mask_rows(segment_masks[label], len(matrix))]
            group_volume = len(segment)
            segment_failures = _entropy_failures(segment)
            segment_statistics = _column_statistics(self.descriptive_metric, segment)
            for i, feature_name in enumerate(feature_names):
                if segment_failures[i]:
                    entropy_failed.append((label, feature_name))
                if segment_failures[i] or all_failures[i]:
                    relative_entropy_failed.append((label, feature_name))
                index = _profile_index(segment_statistics[i], all_statistics[i])
                if index is None:
                    comparison, ranking = None, None
                else:
                    if index > above_average_threshold:
                        comparison = "above_average"
                    elif index < below_average_threshold:
                        comparison = "below_average"
                    else:
                        comparison = "within_avg_interval"
                    ranking = abs(index - 100)
                profiler_data.append(
                    (label, feature_name, all_statistics[i], segment_statistics[i], index, ranking, comparison,
                     group_volume)
                )
        profile = pd.DataFrame(profiler_data, columns=[
            "segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
            "feature_index_ranking", "comparison_with_average", "group_volume",
        ])
        for column in ("feature_segment_index", "feature_index_ranking"):
            if profile[column].isna().any():
                profile[column] = pd.array(profile[column].tolist(), dtype="Int64")
        profile["rank_index"] = profile.groupby("segment")["feature_index_ranking"].rank(ascending=False)

        try:
            bias_metrics = store.segment_bias_metrics
        except AttributeError:
            log.exception("There is no segment_bias_metrics in pipeline.store during the execution of the ProfilerStep")
            bias_metrics = {}
        if bias_metrics:
            bias = pd.DataFrame.from_dict(bias_metrics, orient="index")
        else:
            bias = pd.DataFrame({0: pd.Series(dtype=np.float64)}, index=pd.Index([], dtype=profile["segment"].dtype))
        bias["segment"] = bias.index
        if profile.empty:
            profile["segment"] = profile["segment"].astype(bias["segment"].dtype)
        joined = pd.merge(profile, bias, how="outer", left_on="segment", right_on="segment")
        joined = joined.rename(columns={0: "equal_opp_diff"})
        joined["limited_features_issue"] = np.where(
            joined["equal_opp_diff"].astype(np.float64) > self.limited_features_threshold,
            "limited_features_issue",
            "no_issue",
        )
        ordered = joined.sort_values(["segment", "rank_index"], ascending=False, na_position="last", kind="stable")
        clean = ordered[ordered["group_volume"] >= self.group_threshold]
        top = clean.sort_values(["segment", "rank_index"], ascending=True, kind="stable").groupby("segment").head(5)

        store.profiler_dataframe_clean = clean
        store.profiler_dataframe_top5 = top[[
            "segment", "feature_name", "feature_segment_statistic", "feature_segment_index", "comparison_with_average",
            "group_volume",
        ]]
        store.profiler_json = clean.to_json(orient="split")
        store.profiler_json_top5 = top.to_json(orient="records")
        if entropy_failed:
            store.entropy_segment_failed = entropy_failed
        if relative_entropy_failed:
            store.relative_entropy_segment_failed = relative_entropy_failed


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
        store = pipeline.store
        _record_thresholds(
            store, [("ProtectedStatsStep", name, getattr(self, name)) for name in _protected_threshold_names()]
        )
        threshold_dict = _protected_threshold_dict(self)
        issue_aggregate = {name: IssueAggregate(name=name) for name in threshold_dict
                           if name not in ("proxy_issue", "correlation_issue")}
        for name, aggregate in issue_aggregate.items():
            pipeline.add_aggregate_issue(aggregate)
            aggregate.threshold = threshold_dict[name]
        ib = IssueBuilder()

        def raise_issue(name, label, count_first=True, **fields):
            ib.reset().add_issue_name(name).add_threshold(threshold_dict[name])
            if "feature" in fields:
                ib.add_feature_name(fields["feature"])
            ib.add_segment(label)
            if "measure" in fields:
                ib.add_measure(fields["measure"], fields["value"])
            if "metric" in fields:
                ib.add_metric(fields["metric"], fields["value"])
            issue = ib.build()
            aggregate = fields.get("aggregate", issue_aggregate.get(name))
            if count_first:
                aggregate.add_issue_found(issue)
                pipeline.add_issue(issue)
            else:
                pipeline.add_issue(issue)
                aggregate.add_issue_found(issue)

        adataset = store.dataset
        if adataset.number_of_training_samples > 0:
            frame, target, protected = adataset.features_training, adataset.target_training, adataset.protected_training
        else:
            frame = adataset.features_validation
            target, protected = adataset.target_validation, adataset.protected_validation
        segment_target, segment_protected = target.to_numpy(), protected.to_numpy()
        labels, masks = _segment_mask_matrix(store.segment_masks, len(segment_target))

        # registration pass: every segment goes to the pipeline and is tested for volume
        group_volumes = masks.sum(axis=1)
        sb = SegmentBuilder()
        for label, mask, volume in zip(labels, masks, group_volumes):
            sb.reset().add_name(label).add_business_rule(store.segment_business_rules[label])
            pipeline.add_segment(sb.add_mask(store.segment_masks[label]).build())
            if volume < self.group_threshold:
                raise_issue("low_volume_group", label)
            else:
                issue_aggregate["low_volume_group"].add_issue_tested()

        # sampling pass
        bias_params = _store_bias_params(store)
        priv = np.isin(segment_protected, _as_values(bias_params.privileged))
        unpriv = np.isin(segment_protected, _as_values(bias_params.unprivileged))
        pos = segment_target == bias_params.positive_outcome_label
        neg = segment_target == bias_params.negative_outcome_label
        volumes = np.stack([(masks & (outcome & group)).sum(axis=1) for group in (priv, unpriv) for outcome in (pos, neg)],
                           axis=1) if len(labels) else np.zeros((0, 4), dtype=int)
        sampling_data = []
        for label, (vpp, vpn, vup, vun), volume in zip(labels, volumes.tolist(), group_volumes.tolist()):
            labels_of = self._sample_labels(vpp, vpn, vup, vun, issue_aggregate, lambda name: raise_issue(name, label))
            sampling_data.append((label, vpp, vpn, vup, vun, *labels_of, volume))
        sampling_dataframe = pd.DataFrame(sampling_data, columns=_sampling_columns())
        sampling_dataframe_clean = sampling_dataframe[sampling_dataframe["group_volume"] >= self.group_threshold]
        sampling_json = sampling_dataframe_clean.to_json(orient="split")

        # proxy and correlation phases: one batched measure call per feature over all segments
        feature_names = list(adataset.feature_names)
        categorical = set(adataset.categorical_features)
        columns = [frame[name].to_numpy() for name in feature_names] if len(labels) else []
        proxy_aggregates, correlation_aggregates = {}, {}

        def aggregate_of(aggregates, name, measure):
            if measure.__name__ not in aggregates:
                aggregates[measure.__name__] = IssueAggregate(name=name, measure=measure)
                pipeline.add_aggregate_issue(aggregates[measure.__name__])
            return aggregates[measure.__name__]

        proxy_measures = [self.get_proxy_measure(pipeline, name) for name in feature_names] if len(labels) else []
        # row positions found once serve every feature's kernel call
        segment_positions = [np.flatnonzero(mask) for mask in masks]
        codes = {}
        proxy_values = [_measure_over_masks(m, col, segment_protected, segment_positions, name in categorical, codes)
                        for m, col, name in zip(proxy_measures, columns, feature_names)]
        correlation_masks = [np.flatnonzero(mask) for mask in np.concatenate([masks & priv, masks & unpriv])]
        corr_measures = [self.get_correlation_measure(pipeline, name) for name in feature_names] if len(labels) else []
        corr_values = [_measure_over_masks(m, col, segment_target, correlation_masks, name in categorical, codes)
                       for m, col, name in zip(corr_measures, columns, feature_names)]

        proxy_data = []
        for s, (label, volume) in enumerate(zip(labels, group_volumes.tolist())):
            for i, feature_name in enumerate(feature_names):
                measure, corr = proxy_measures[i], proxy_values[i][s]
                aggregate = aggregate_of(proxy_aggregates, "proxy_issue", measure)
                if abs(corr) > self.proxy_threshold:
                    outcome = "proxy_issue"
                    raise_issue(outcome, label, feature=feature_name, measure=measure, value=corr, aggregate=aggregate)
                else:
                    aggregate.add_issue_tested()
                    outcome = "no_issue"
                proxy_data.append((label, feature_name, corr, outcome, volume))
        correlation_data = []
        for s, (label, volume) in enumerate(zip(labels, group_volumes.tolist())):
            for i, feature_name in enumerate(feature_names):
                measure = corr_measures[i]
                corr_priv, corr_unpriv = corr_values[i][s], corr_values[i][len(labels) + s]
                aggregate = aggregate_of(correlation_aggregates, "correlation_issue", measure)
                difference = abs(corr_unpriv - corr_priv)
                # a difference that cannot be measured is no finding, as in the proxy phase
                if np.isnan(difference) or difference < self.correlation_threshold:
                    aggregate.add_issue_tested()
                    outcome = "no_issue"
                else:
                    outcome = "correlation_issue"
                    raise_issue(outcome, label, feature=feature_name, measure=measure, value=difference,
                                aggregate=aggregate)
                correlation_data.append((label, feature_name, corr_priv, corr_unpriv, difference, outcome, volume))
        proxy_dataframe, proxy_dataframe_clean, proxy_json = _ranked_tables(
            proxy_data, ["segment", "feature_name", "correlation", "proxy_issue", "group_volume"], "correlation", "rank_proxy", True, self.group_threshold)
        corr_dataframe, corr_dataframe_clean, corr_json = _ranked_tables(
            correlation_data, ["segment", "feature_name", "corr_privileged", "corr_unprivileged",
                               "correlation_difference", "correlation_issue", "group_volume"], "correlation_difference", "rank_corr_diff", False,
            self.group_threshold)

        # equal opportunity: the stored group difference of each segment
        bias_metrics = store.segment_bias_metrics
        bias_metrics_dataframe = pd.DataFrame(
            {"equal_opp_diff": pd.Series(list(bias_metrics.values()), dtype=float),
             "segment": list(bias_metrics)}).set_axis(list(bias_metrics))
        limited = issue_aggregate["limited_features_issue"]
        for label, difference in zip(bias_metrics_dataframe["segment"], bias_metrics_dataframe["equal_opp_diff"]):
            if difference > self.limited_features_threshold:
                raise_issue("limited_features_issue", label, count_first=False, metric=equal_opportunity,
                            value=difference)
            else:
                limited.metric = equal_opportunity
                limited.add_issue_tested()
        bias_metrics_dataframe["limited_features_issue"] = np.where(
            bias_metrics_dataframe["equal_opp_diff"] > self.limited_features_threshold, "limited_features_issue",
            "no_issue")
        sampling_dataframe["group_volume_issue"] = np.where(
            sampling_dataframe["group_volume"] >= self.group_threshold, "no_volume_issue", "low_volume_group")

        issues_dataframe_final, issues_summary = _protected_issue_tables(
            sampling_dataframe, bias_metrics_dataframe, proxy_dataframe, corr_dataframe)
        issues_json = issues_dataframe_final.to_json(orient="split")
        for key, value in (
            ("nr_issues_tested", 6),
            ("sampling_dataframe_clean", sampling_dataframe_clean), ("sampling_json", sampling_json),
            ("proxy_dataframe_clean", proxy_dataframe_clean), ("proxy_json", proxy_json),
            ("corr_dataframe_clean", corr_dataframe_clean), ("corr_json", corr_json),
            ("issues_dataframe_final", issues_dataframe_final), ("issues_json", issues_json),
            ("issues_summary", issues_summary),
        ):
            if not (isinstance(value, str) and not value):
                setattr(store, key, value)
        store.issues__summary_json = issues_summary.to_json(orient="records")

    def _sample_labels(self, vpp, vpn, vup, vun, issue_aggregate, raise_issue):
        """The three sampling labels of one segment, raising and counting its issues."""
        if 0 in (vpp, vpn, vup, vun):
            raise_issue("missing_sample")
            return "missing_sample", "missing_sample", "missing_sample"
        issue_aggregate["missing_sample"].add_issue_tested()
        volume_priv, volume_unpriv = vpp + vpn, vup + vun
        total = volume_priv + volume_unpriv
        if volume_priv / total > self.low_unpriv_sample_threshold:
            size, other = "low_unpriv_sample", "low_priv_sample"
        elif volume_unpriv / total > self.low_priv_sample_threshold:
            size, other = "low_priv_sample", "low_unpriv_sample"
        else:
            size, other = "no_issue", None
        if other is None:
            issue_aggregate["low_priv_sample"].add_issue_tested()
            issue_aggregate["low_unpriv_sample"].add_issue_tested()
        else:
            raise_issue(size)
            issue_aggregate[other].add_issue_tested()
        rate_priv, rate_unpriv = float(vpp) / volume_priv, float(vup) / volume_unpriv
        if rate_unpriv - rate_priv > self.priv_skew_threshold:
            skew = "skewed_priv_sample"
            raise_issue(skew)
        elif rate_priv - rate_unpriv > self.unpriv_skew_threshold:
            skew = "skewed_unpriv_sample"
            raise_issue(skew)
        else:
            skew = "no_issue"
            issue_aggregate["skewed_priv_sample"].add_issue_tested()
            issue_aggregate["skewed_unpriv_sample"].add_issue_tested()
        return "no_issue", size, skew

    def get_proxy_measure(self, pipeline, afeature):
        """The measure of a feature against the protected attribute; a tree's choice comes first."""
        store = pipeline.store
        if hasattr(store, "measure_dict") and afeature in store.measure_dict["proxy"]:
            return store.measure_dict["proxy"][afeature]
        dataset = store.dataset
        if afeature in dataset.continuous_features:
            if distinct_count(dataset.protected_training) <= 2:
                return self.binary_continuous_measure
            return self.categorical_continuous_measure
        return self.categorical_categorical_measure

    def get_correlation_measure(self, pipeline, afeature):
        """The measure of a feature against the target; a tree's choice comes first."""
        store = pipeline.store
        if hasattr(store, "measure_dict") and afeature in store.measure_dict["correlation"]:
            return store.measure_dict["correlation"][afeature]
        dataset = store.dataset
        target_categorical = dataset.target_categorical
        if afeature in dataset.continuous_features and not target_categorical:
            return self.continuous_continuous_measure
        if afeature in dataset.categorical_features and target_categorical:
            return self.categorical_categorical_measure
        if target_categorical and distinct_count(dataset.target) == 2:
            return self.binary_continuous_measure
        return self.categorical_continuous_measure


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


def _leakage_scores(issue_metric, matrix: np.ndarray, reference: np.ndarray, selections: list):
    """score(s, i) of feature i in segment s. NumPy's corrcoef on numbers is computed for all
    segments of a feature in one kernel call; any other metric is called pair by pair."""
    if issue_metric is np.corrcoef and matrix.dtype.kind == "f" and reference.dtype.kind in "biuf":
        table = [pearsons_batch(matrix[:, i], reference, selections) for i in range(matrix.shape[1])]
        return lambda s, i: table[i][s]
    return lambda s, i: issue_metric(matrix[selections[s], i], reference[selections[s]])[0][1]


def _leakage_reference(values: np.ndarray, name: Any, log) -> np.ndarray:
    """The column the features are correlated with, as numbers: numbers as they are; values of exactly two
    classes (texts such as a protected attribute's) coded 0 and 1 in ascending order, a missing value NaN.
    Texts of more classes have no correlation: NaN throughout, with a warning naming the column."""
    values = np.asarray(values)
    if values.dtype.kind in "biuf":
        return values
    try:
        return values.astype(np.float64)  # numbers held as objects
    except (TypeError, ValueError):
        pass
    present = ~np.asarray(pd.isnull(values), dtype=bool)
    classes = sorted_values(pd.unique(values[present]))
    coded = np.full(len(values), np.nan)
    if len(classes) == 2:
        coded[present] = values[present] == classes[1]
    else:
        log.warning("Column '%s' holds %d classes of values that the leakage metric cannot take as numbers; its "
                    "leakage values are NaN.", name, len(classes))
    return coded


def _leakage_features(matrix: np.ndarray, names, log) -> np.ndarray:
    """The feature matrix as floats (booleans and numbers held as objects become numbers); a feature whose
    values are no numbers (texts) has no correlation: NaN, with a warning naming it."""
    if matrix.dtype.kind in "biuf":
        return matrix
    numbers = np.full(matrix.shape, np.nan)
    for i, name in enumerate(names):
        try:
            numbers[:, i] = matrix[:, i].astype(np.float64)
        except (TypeError, ValueError):
            log.warning("Feature '%s' holds values that the leakage metric cannot take as numbers; its leakage values "
                        "are NaN.", name)
    return numbers


def _plain_leakage(step, pipeline, step_name: str, tag: str, issue_name: str, reference: str, entry: str) -> list:
    """Scores every feature of every segment against the reference column; returns the issue rows."""
    store = pipeline.store
    _record_thresholds(
        store,
        [
            (step_name, "group_threshold", step.group_threshold),
            (step_name, "issue_threshold", step.issue_threshold),
            (step_name, "issue_metric", step.issue_metric),
        ],
    )
    pipeline.add_tag(tag)
    rows = []
    aggregate = IssueAggregate(name=issue_name, threshold=(0, step.issue_threshold))
    builder = IssueBuilder()
    dataset = store.dataset
    matrix, reference_values = _split_arrays(dataset, "features", reference)
    reference_values = _leakage_reference(reference_values, getattr(dataset, reference + "_name", reference),
                                          pipeline.log)
    matrix = _leakage_features(matrix, dataset.feature_names, pipeline.log)
    segment_masks = store.segment_masks
    labels = list(segment_masks)
    selections = [_mask_rows(segment_masks[label], len(matrix)) for label in labels]
    score = _leakage_scores(step.issue_metric, matrix, reference_values, selections)
    for s, label in enumerate(labels):
        group_volume = len(selections[s])
        for i, feature_name in enumerate(dataset.feature_names):
            value = score(s, i)
            aggregate.measure = step.issue_metric
            row_issue, volume_issue = judge_leakage(
                pipeline, builder, aggregate, issue_name, label, feature_name, step.issue_metric, value,
                group_volume, step.issue_threshold, step.group_threshold,
            )
            rows.append((label, feature_name, value, row_issue, group_volume, volume_issue))
    issue_rows = [row for row in rows if row[3] == issue_name]
    setattr(store, entry + "_data", rows)
    setattr(store, entry + "_issues", issue_rows)
    return aggregate, issue_rows



class TargetLeakageStep(Step):
    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.issue_metric = issue_metric
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline) -> None:
        aggregate, _ = _plain_leakage(
            self, pipeline, "TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage_issue",
            "target", "target_leakage",
        )
        pipeline.add_aggregate_issue(aggregate)


class DemographicLeakageStep(Step):
    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.issue_metric = issue_metric
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline) -> None:
        aggregate, issue_rows = _plain_leakage(
            self, pipeline, "DemographicLeakageStep", "Identify Data Leakage - Demographic leakage",
            "demographic_leakage_issue", "protected", "demographic_leakage",
        )
        pipeline.store.issues_summary = list(pipeline.store.target_leakage_issues) + issue_rows
        pipeline.add_aggregate_issue(aggregate)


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
        store = pipeline.store
        dataset = store.dataset
        bias_params = _store_bias_params(store)
        protected_name = bias_params.protected
        split = _split_of(dataset)
        protected = getattr(dataset, "protected_" + split).to_numpy()
        frame = getattr(dataset, "features_" + split).copy()
        frame[protected_name] = protected
        pipeline.add_tag("IdentifyBiasSources - group by tree segmentation")

        found = {}
        measure_dict = {"proxy": {}, "correlation": {}}
        common = dict(
            min_samples=self.group_threshold,
            categorical=list(dataset.categorical_features),
            continuous=list(dataset.continuous_features),
            protected=protected_name,
            encoders=store.encoder,
        )
        measures = dict(
            max_depth=self.max_tree_depth,
            cont_cont_measure=self.continuous_continuous_measure,
            binary_cont_measure=self.binary_continuous_measure,
            cat_cat_measure=self.categorical_categorical_measure,
            cat_cont_measure=self.categorical_continuous_measure,
        )
        outcome = dict(
            privileged=bias_params.privileged,
            unprivileged=bias_params.unprivileged,
            positive_class=[bias_params.positive_outcome_label],
            negative_class=[bias_params.negative_outcome_label],
        )
        target = getattr(dataset, "target_" + split).to_numpy()
        for feature in frame.columns:
            if feature == protected_name:
                continue
            log.info("Checking proxy for feature " + str(feature))
            proxy = ProxyIssueDecisionTree(
                x=frame, y=protected, threshold=self.proxy_threshold, score_feature=feature, **common, **measures
            )
            log.info("Calculated proxy using " + proxy.score_measure.__name__)
            measure_dict["proxy"][feature] = proxy.score_measure
            log.info("Checking correlation for feature " + str(feature))
            correlation = CorrelationIssueDecisionTree(
                x=frame, y=target, threshold=self.correlation_threshold, score_feature=feature, **common, **measures,
                **outcome,
            )
            log.info("Calculated correlation using " + correlation.score_measure.__name__)
            measure_dict["correlation"][feature] = correlation.score_measure
            found.update(proxy.get_segments())
            found.update(correlation.get_segments())
        log.info("Checking Skew")
        skew = SkewIssueDecisionTree(x=frame, y=target, threshold=self.skew_threshold, **common, **outcome)
        found.update(skew.get_segments())
        store.segmentation_function = "tree_segmentation"
        store.measure_dict = measure_dict
        if not found:
            found["All"] = np.ones(len(target), dtype=bool)
        next_label = _first_new_label(store)
        labels = list(range(next_label, next_label + len(found)))
        masks = {label: np.asarray(mask, dtype=bool) for label, mask in zip(labels, found.values())}
        rules = dict(zip(labels, found))
        _publish_segments(store, masks, rules, labels)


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
        arguments = _bias_arguments(_required_bias_params(bias_params), pred, label, protected, data)
    computed, protected_results, diff = [], [], []
    for metric in metrics:
        name = metric.__name__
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


# -- protected statistics ------------------------------------------------------------------------


def _protected_threshold_names():
    return ("group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
            "unpriv_skew_threshold", "correlation_threshold", "limited_features_threshold", "proxy_threshold")


def _protected_threshold_dict(step) -> dict:
    return {
        "missing_sample": (0.0, 0.0),
        "low_unpriv_sample": (0.0, step.low_unpriv_sample_threshold),
        "low_priv_sample": (0.0, step.low_priv_sample_threshold),
        "skewed_priv_sample": (0.0, step.priv_skew_threshold),
        "skewed_unpriv_sample": (0.0, step.unpriv_skew_threshold),
        "proxy_issue": (0.0, step.proxy_threshold),
        "correlation_issue": (0.0, step.correlation_threshold),
        "low_volume_group": (step.group_threshold, float("inf")),
        "limited_features_issue": (0.0, step.limited_features_threshold),
    }


def _sampling_columns():
    return ["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg", "sample_issue1",
            "sample_issue2", "sample_issue3", "group_volume"]


def _as_values(group) -> list:
    """A group given as one value or as several, as the value set of a membership test."""
    return list(group) if isinstance(group, (list, tuple, set, np.ndarray, pd.Series)) else [group]


def _segment_mask_matrix(segment_masks, rows: int):
    """The segment names and their masks as one boolean matrix, a row per segment."""
    labels = list(segment_masks)
    matrix = np.zeros((len(labels), rows), dtype=bool)
    for s, label in enumerate(labels):
        mask = np.asarray(segment_masks[label], dtype=bool)
        if mask.shape != (rows,):
            raise IndexError(f"the mask of segment {label!r} has {mask.size} entries for {rows} rows")
        matrix[s] = mask
    return labels, matrix


def _numeric(values, codes=None) -> np.ndarray:
    values = np.asarray(values)
    if values.dtype.kind in "biuf":
        return values.astype(np.float64)
    # a binary variable given as text (the protected groups) is coded in sorted order
    return _cached_codes(values, codes, "sorted").astype(np.float64)


def _cached_codes(values, codes, kind: str) -> np.ndarray:
    """Category codes of a column, kept in `codes` by the column's identity so that a column met
    for every feature is coded once."""
    key = (id(values), kind)
    if codes is None or key not in codes:
        found = _sorted_codes(values)[0] if kind == "sorted" else np.asarray(factorize(values)[0], dtype=np.int64)
        if codes is None:
            return found
        codes[key] = (values, found)
    return codes[key][1]


def _measure_over_masks(measure, feature, other, masks, feature_first: bool, codes=None) -> np.ndarray:
    """The measure of a feature against another variable on the rows of every mask (boolean masks or
    row positions), one value per mask.

    The built-in measures run as one batched kernel call; any other measure is called per mask.
    """
    x, y = (feature, other) if feature_first else (other, feature)
    if measure is pearsons or measure is pointbiserial:
        return pearsons_batch(_numeric(x, codes), _numeric(y, codes), masks)
    if measure is cramersv:
        return cramersv_batch(_cached_codes(x, codes, "sorted"), _cached_codes(y, codes, "sorted"), masks)
    if measure is rankbiserial and np.asarray(y).dtype.kind in "biuf":
        return rankbiserial_batch(_cached_codes(x, codes, "first"), y, masks)
    x, y = np.asarray(x), np.asarray(y)
    return np.array([measure(x[mask], y[mask]).value for mask in masks], dtype=float)


def _ranked_tables(rows, columns, ranked, rank_column, ascending: bool, group_threshold):
    """A table ranked inside each segment, its rows of large enough segments, and those as JSON."""
    table = pd.DataFrame(rows, columns=columns)
    table[ranked] = table[ranked].astype(float)
    table[rank_column] = table.groupby("segment")[ranked].rank(ascending=False, method="average")
    table = table.sort_values(["segment", rank_column], ascending=ascending, kind="stable", na_position="last")
    clean = table[table["group_volume"] >= group_threshold]
    return table, clean, clean.to_json(orient="split")


def _feature_lists(table, label: str) -> pd.DataFrame:
    """One row per segment and finding label, with the features of the group in table order."""
    if table.empty:
        return pd.DataFrame(columns=["segment", label, "Features"])
    lists = table.groupby(["segment", label], sort=True)["feature_name"].agg(list).reset_index(name="Features")
    return lists[lists[label] != "no_issue"]


def _issue_table(source, label: str, keep, renames=None) -> pd.DataFrame:
    columns = ["segment", label] + list(renames or {})
    table = source[columns].rename(columns={label: "issue", **(renames or {})}).astype({"segment": object,
                                                                                     "issue": object})
    return table[keep(table["issue"])].reset_index(drop=True)


def _grouped_segments(rows: pd.DataFrame, keys: list) -> pd.DataFrame:
    if rows.empty:
        return pd.DataFrame(columns=keys + ["segments"])
    return rows.groupby(keys, sort=True)["segment"].agg(list).reset_index(name="segments")


def _protected_issue_tables(sampling, bias, proxy, corr):
    """The combined per-segment issue table and the issue summary of the protected statistics."""
    def other_than(value):
        return lambda issue: issue != value

    tables = [
        _issue_table(sampling, "sample_issue2", other_than("no_issue")),
        # both skew findings are issues and belong in the tables
        _issue_table(sampling, "sample_issue3", lambda issue: issue.isin(["skewed_priv_sample",
                                                                          "skewed_unpriv_sample"])),
        # a clean segment's volume label is no finding
        _issue_table(sampling, "group_volume_issue", other_than("no_volume_issue")),
        _issue_table(bias, "limited_features_issue", other_than("no_issue")),
        _issue_table(_feature_lists(corr, "correlation_issue"), "correlation_issue", other_than("no_issue"),
                     {"Features": "Features_correlation"}),
        _issue_table(_feature_lists(proxy, "proxy_issue"), "proxy_issue", other_than("no_issue"),
                     {"Features": "Features_proxy"}),
    ]
    combined = sampling[["segment"]].astype(object).merge(tables[0], on="segment", how="outer")
    for table in tables[1:]:
        combined = combined.merge(table, on=["segment", "issue"], how="outer")
    combined = combined.astype({"segment": object, "issue": object})
    combined["features"] = [
        p if isinstance(p, list) else c if isinstance(c, list) else None
        for p, c in zip(combined["Features_proxy"], combined["Features_correlation"])
    ]
    final = combined[["segment", "issue", "features"]].sort_values(
        ["segment", "issue"], na_position="last", kind="stable")

    merged = final.merge(sampling[["group_volume_issue", "segment", "sample_issue1"]], on="segment", how="outer")
    merged = merged[(merged["sample_issue1"] != "missing_sample") & (merged["group_volume_issue"] != "low_volume_group")]
    merged = merged.explode("features")
    merged["features"] = merged["features"].where(merged["features"].notna(), "N/A")
    per_feature = _grouped_segments(merged[merged["issue"].notna()], ["issue", "features"])
    missing = _grouped_segments(final[final["issue"].isin(["low_volume_group", "missing_sample"])], ["issue"])
    summary = pd.concat([per_feature, missing])
    summary = summary[summary["issue"] != "no_volume_issue"].reindex(columns=["issue", "features", "segments"])
    return final, summary
