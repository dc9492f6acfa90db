"""What the metric scans share: choosing metrics, predictions, and the per-feature metric scans' run."""

import logging
import uuid
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from vemo_ostrel.core.calculation_handlers import get_calculation_handler
from vemo_ostrel.core.config import use_config_section_for_missing_args
from vemo_ostrel.core.models.model import check_model_for_dataset

from ._threshold_testing import Interval, first_issues, threshold_test, update_metric_issues
from .abstract_scan import DEFAULT_ISSUE_LIMIT, DescribedScan
from .scan_results import ScanResult

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot


class MetricScan(DescribedScan):
    """A metric scan names its type, its scan name (also its logger's and its section's) and what it does."""


def choose_metrics(registry: Sequence[Callable], metric_filter: Optional[Iterable[str]]) -> List[Callable]:
    """The registry's functions in registry order; with a filter, those it names."""
    if metric_filter is None:
        return list(registry)
    return [function for function in registry if function.__name__ in metric_filter]


def refuse_unscannable(snapshot: "Snapshot", issues: str) -> None:
    """A metric scan needs a dataset, and predictions from it or from the snapshot's model."""
    if snapshot.dataset is None:
        raise ValueError(f"Unable to scan for {issues} issues on this snapshot as it has no dataset.")
    if not snapshot.dataset.has_predictions and snapshot.model is None:
        raise ValueError(
            f"Unable to scan for {issues} issues on this snapshot as it has no model "
            "and the dataset does not provide predictions."
        )
    if not snapshot.dataset.has_predictions:
        check_model_for_dataset(snapshot.model, snapshot.dataset)


class MetricInputs(NamedTuple):
    data: Any
    predictions: Any
    target: Any


def metric_inputs(snapshot: "Snapshot", refit_fitted: bool, data_with_model: bool) -> MetricInputs:
    """Validation data, predictions and target for the metrics of a snapshot.

    Predictions come from the dataset, else from a back-end handler for the data's
    type (which also hands back the data to use), else from the model, fitted on the
    training split first when it answers nothing (always with `refit_fitted`, else only
    when it has no fitted estimator). With the model's predictions the data passed on is
    the validation data when `data_with_model`, else none.
    """
    validation_data, predictions, target, exclude_features = snapshot.dataset.get_metric_calculation_params()
    data = validation_data
    if predictions is None:
        model = snapshot.model
        handler = get_calculation_handler("predictions", type(validation_data))
        if handler is not None:
            data, predictions = handler(
                model,
                validation_data,
                prediction_label=f"predictions_{uuid.uuid4()}",
                target_label=target,
                exclude_labels=exclude_features,
            )
        else:
            predictions = model.predict(validation_data)
            if predictions is None:
                if refit_fitted or not model.isfitted:
                    model.fit(snapshot.dataset.features_training, snapshot.dataset.target_training)
                predictions = model.predict(validation_data)
            if not data_with_model:
                data = None
    # A model may answer one column per row (n x 1); the metrics want n values.
    if isinstance(predictions, np.ndarray) and predictions.ndim != 1:
        predictions = predictions.ravel()
    return MetricInputs(data=data, predictions=predictions, target=target)


def threshold_operations(logger: logging.Logger, default_interval: Interval,
                         per_feature: bool) -> Tuple[Callable, Callable]:
    """A scan's `test_metrics` and `update_issues`.

    `per_feature`: the values are metric records per feature and metric, and the
    result keeps no values; otherwise one value per metric, on the whole data,
    returned as the result's metrics.
    """
    if per_feature:

        def update_issues(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, feature,
                          issues) -> None:
            update_metric_issues(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, issues,
                                 feature=feature, logger=logger)

    else:

        def update_issues(metric_name_value, ametric_function, min_max_threshold, issue_aggregate,
                          issues) -> None:
            update_metric_issues(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, issues,
                                 logger=logger)

    def update(feature, pair, function, interval, aggregate, found) -> None:
        by_feature = {"feature": feature} if per_feature else {}
        update_issues(metric_name_value=pair, ametric_function=function, min_max_threshold=interval,
                      issue_aggregate=aggregate, issues=found, **by_feature)

    def test_metrics(metrics_list, calulated_metrics, threshold_lookup=None,
                     ignore_thresholds=(False, False)) -> ScanResult:
        if per_feature:
            entries = (
                (feature, name, record.value)
                for feature, records in calulated_metrics.items()
                for name, record in records.items()
            )
        else:
            entries = ((None, name, value) for name, value in calulated_metrics.items())
        segment, issues, aggregates = threshold_test(
            entries, metrics_list, threshold_lookup, ignore_thresholds, default_interval, update
        )
        metrics = {} if per_feature else calulated_metrics
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=aggregates, metrics=metrics)

    return test_metrics, update_issues


def calculated_and_tested(owner: type, log: logging.Logger, kind: str, functions: List[Callable],
                          functions_keyword: str, calculation_arguments: Mapping[str, Any],
                          thresholds: Optional[Mapping[str, Interval]], ignore_thresholds: Tuple[bool, bool],
                          issue_storage_limit: Optional[int]) -> ScanResult:
    """The steps of a metric scan's `execute` after its checks: `owner`'s calculation and threshold test, the cap.

    Only the issue list is cut: segments and aggregates count every issue found.
    """
    log.info("Calculating %s metrics for dataset.", kind)
    calculated_metrics = owner.calculate_metrics(**calculation_arguments, **{functions_keyword: functions})
    log.info("Computed %s metrics for the dataset %s", kind, calculated_metrics)
    results = owner.test_metrics(
        metrics_list=functions,
        calulated_metrics=calculated_metrics,
        threshold_lookup=thresholds,
        ignore_thresholds=ignore_thresholds,
    )
    log.info("Completed scan execution.")
    return ScanResult(
        segments=results.segments,
        issues=first_issues(results.issues, issue_storage_limit),
        aggregate_issues=results.aggregate_issues,
        metrics=results.metrics,
    )


def metric_scan_parameters(registry: List[Callable]) -> Dict[str, Any]:
    """The parameters the accuracy and bias scans publish."""
    names = [function.__name__ for function in registry]
    return {
        "thresholds": {name: (0.5, 1.0) for name in names},
        "ignore_lower_threshold": False,
        "ignore_upper_threshold": True,
        "metric_filter": names,
        "positive_outcome_label": 1,
        "negative_outcome_lavel": 0,
    }


# The categorical-data, distribution-change and mixed-datatype scans: one procedure, these differences.


@dataclass(frozen=True)
class MetricFamily:
    issues: str  # "categorical data": named in the messages
    registry: List[Callable]
    functions_keyword: str  # calculate_metrics' parameter for the chosen functions
    default_features: Callable[[Any], Sequence[str]]
    compares: bool  # base against comparison dataset, or the base dataset alone
    default_interval: Interval
    debug_prefix: str
    advertised_interval: Interval  # what get_scan_parameters shows, not what a run falls back on
    advertised_extras: Mapping[str, Any]  # get_scan_parameters' last entries

    def scan_parameters(self) -> Dict[str, Any]:
        names = [function.__name__ for function in self.registry]
        return {
            "thresholds": {name: self.advertised_interval for name in names},
            "ignore_lower_threshold": False,
            "ignore_upper_threshold": True,
            "metric_filter": names,
            **self.advertised_extras,
        }


def _refuse_missing_datasets(snapshot: "Snapshot", family: MetricFamily) -> None:
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    prefix = f"Unable to scan for {family.issues} issues on this snapshot as it"
    if base is None and comparison is None:
        raise ValueError(f"{prefix} missing datasets to run on.")
    if base is None:
        raise ValueError(f"{prefix} has no base dataset.")
    if family.compares and comparison is None:
        raise ValueError(f"{prefix} has no comparison dataset to compare the base dataset with.")


def family_execute(section: str, owner: Callable[[], type], ignore_lower_default: bool, ignore_upper_default: bool):
    """The `execute` class operation of a per-feature metric scan.

    Left-out arguments come from `section`, then from the defaults given here; the
    steps that run are those of the class `owner()` names, whatever class it is called on.
    """

    @use_config_section_for_missing_args(section)
    def execute(
        cls,
        *,
        snapshot: "Snapshot",
        thresholds: Optional[Mapping[str, Interval]] = None,
        ignore_lower_threshold: bool = ignore_lower_default,
        ignore_upper_threshold: bool = ignore_upper_default,
        features: Optional[Sequence[str]],
        metric_filter: Optional[List[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **_,
    ) -> ScanResult:
        return run_family_scan(
            owner(), cls.log, snapshot=snapshot, thresholds=thresholds,
            ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
            features=features, metric_filter=metric_filter, issue_storage_limit=issue_storage_limit,
        )  # fmt: skip

    return classmethod(execute)


class PerFeatureMetricScan(MetricScan):
    """A scan of one metric family, feature by feature."""

    FAMILY: MetricFamily

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return cls.FAMILY.scan_parameters()


def run_family_scan(owner: type, log: logging.Logger, *, snapshot: "Snapshot", thresholds, ignore_lower_threshold,
                    ignore_upper_threshold, features, metric_filter, issue_storage_limit) -> ScanResult:
    """`execute` of a per-feature metric scan; `owner` is the class whose family and steps run."""
    family = owner.FAMILY
    log.info("Starting scan execution.")
    _refuse_missing_datasets(snapshot, family)
    functions = choose_metrics(family.registry, metric_filter)
    feature_list = features if features else family.default_features(snapshot.dataset)
    return calculated_and_tested(
        owner, log, family.issues, functions, family.functions_keyword,
        {"snapshot": snapshot, "features": feature_list, "log": log}, thresholds,
        (ignore_lower_threshold, ignore_upper_threshold), issue_storage_limit,
    )  # fmt: skip


def _log_metric(log: logging.Logger, prefix: str, name: str, feature: str, entry: Mapping[str, Any]) -> None:
    if log.isEnabledFor(logging.DEBUG):
        log.debug("%s%s' for %s - %s", prefix, name, feature, str(entry))


def calculate_family_metrics(family: MetricFamily, snapshot: "Snapshot", features: Sequence[str],
                             functions: Sequence[Callable], log: logging.Logger,
                             **kwargs) -> Dict[str, Dict[str, Any]]:
    """Every chosen metric of every listed feature; each column is read once per dataset."""
    _refuse_missing_datasets(snapshot, family)
    base = snapshot.dataset
    calculated: Dict[str, Dict[str, Any]] = {}
    if family.compares:
        comparison = snapshot.comparison_dataset
        base_names = set(base.feature_names) | {base.target_name}
        comparison_names = set(comparison.feature_names) | {comparison.target_name}
    for feature in features:
        if family.compares:
            if feature not in base_names or feature not in comparison_names:
                continue
        entry: Dict[str, Any] = {}
        calculated[feature] = entry
        values = (base.get_segment_data(feature),)
        if family.compares:
            values += (comparison.get_segment_data(feature),)
        for function in functions:
            entry[function.__name__] = function(*values, **kwargs)
            _log_metric(log, family.debug_prefix, function.__name__, feature, entry)
    return calculated
