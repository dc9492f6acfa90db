"""The snapshot's bias-source and leakage scans: several pipelines each, announced and stored as one scan."""

import dataclasses
from typing import TYPE_CHECKING, Any, List, Optional, Sequence

import pandas as pd

from vemo_ostrel.core._numeric_columns import numeric_columns
from vemo_ostrel.core.datasets import AbstractDataset, BiasDataset, DataBackend
from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.core.issues import IssueAggregate
from vemo_ostrel.core.measures import CORRELATION_MEASURES
from vemo_ostrel.core.models.model import check_model_for_dataset
from vemo_ostrel.core.snapshots.snapshot_scans.abstract_scan import stored_scan
from vemo_ostrel.core.snapshots.snapshot_scans.leakage_scans import AbstractSnapshotLeakageScan
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._common import ScanResult, output_to_dataframe, pipeline_tables

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

COMPARISON_ISSUE_NAME = "target_leakage_comparison_issue"


def _refuse_other_backends(dataset: Any, method_name: str) -> None:
    backend = dataset.data_backend
    if backend != DataBackend.PANDAS:
        raise NotImplementedError(f"{method_name} not implemented for {backend} backend.")


def _refuse_non_bias_dataset(dataset: Any) -> None:
    if not isinstance(dataset, BiasDataset):
        raise ValueError(f"The snapshot (class {type(dataset)}) does  not contain an appropriate dataset for this scan.")


def _refuse_unclusterable(dataset: Any, method_name: str, members: Sequence[str]) -> None:
    """Refuse, before any work, data that the clustering and the correlations cannot take as numbers.

    ``members`` are the dataset's parts the scan reads as numbers, among "features", "target" and
    "protected"; they are read from the split the segments are cut from."""
    split = "training" if dataset.number_of_training_samples > 0 else "validation"
    text: List[Any] = []
    dates: List[Any] = []
    gaps: List[Any] = []
    for member in members:
        part = getattr(dataset, f"{member}_{split}")
        table = part.to_frame(name=0 if part.name is None else part.name) if isinstance(part, pd.Series) else part
        columns = numeric_columns(table)
        for name in columns.text:
            kind = table[name].dtype.kind if isinstance(table, pd.DataFrame) else "O"
            (dates if kind in "mM" else text).append(name)
        gaps += columns.non_finite
    if not text and not dates and not gaps:
        return
    found = []
    if text:
        found.append(f"the text columns {text}")
    if dates:
        found.append(f"the date and time columns {dates}")
    if gaps:
        found.append(f"the missing or infinite values in {gaps}")
    raise ValueError(
        f"{method_name} clusters the rows on their feature values and correlates columns as numbers, and cannot "
        f"take {' or '.join(found)}. Encode text columns as numbers (integer codes, say; the bias pipelines take "
        "an `encoder` mapping per feature to show the codes as their values), dates as numbers (days since a "
        "start, say), and fill or drop the missing values before building the dataset.")


def _scan_metrics() -> List[Any]:
    from vemo_ostrel.core.metrics.accuracy import accuracy
    from vemo_ostrel.core.metrics.bias import equal_opportunity

    return [accuracy, equal_opportunity]


def _segment_size(dataset: Any, minimum_segment_size: Optional[float]) -> Optional[float]:
    """The given size, else 2 % of the training rows (of the validation rows without training rows)."""
    if minimum_segment_size is not None:
        return minimum_segment_size
    training = dataset.number_of_training_samples
    return (training if training > 0 else dataset.number_of_validation_samples) * 0.02


def _bias_source_measures(names: Sequence[str]) -> tuple:
    # This scan words the continuous/continuous refusal with two blanks; the other three read as the leakage scans'.
    if names[0] not in {measure.__name__ for measure in CORRELATION_MEASURES}:
        raise ValueError(f'Unable to find continuous/continuous correlation  measure "{names[0]}"')
    return AbstractSnapshotLeakageScan.validate_correlation_measures(*names)


def scan_bias_sources(snapshot: "Snapshot", auto: bool, nr_groups: int, minimum_segment_size: Optional[float],
                      measure_names: Sequence[str], issue_storage_limit: int) -> ScanResult:
    """Fit and measure the model, split the training rows into segments and rank the biased ones, then refit.

    ``measure_names`` holds the continuous/continuous, categorical/categorical, categorical/continuous and
    binary/continuous names, in that order."""
    from vemo_ostrel.core.pipelines.data_pipeline import DataPipeline
    from vemo_ostrel.core.pipelines.debias_pipeline import DebiasPipeline
    from vemo_ostrel.core.pipelines.identify_pipeline import IdentifyBiasSources
    from vemo_ostrel.core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto

    dataset = snapshot.dataset
    _refuse_other_backends(dataset, "scan_bias_sources")
    _refuse_non_bias_dataset(dataset)
    if len(dataset.features_training) == 0:
        raise ValueError("The snapshot contains no training data to scan for bias sources.")
    rows = len(dataset.features_training)
    if not auto and nr_groups is not None and nr_groups > rows:
        raise ValueError(f"scan_bias_sources clusters the {rows} training rows into nr_groups={nr_groups} segments, "
                         f"more than there are rows: pass nr_groups of at most {rows} (or auto=True for tree "
                         "segments).")
    _refuse_unclusterable(dataset, "scan_bias_sources", ("features", "protected") if auto else ("features",))
    check_model_for_dataset(snapshot.model, dataset)
    with stored_scan(snapshot, SnapshotScanType.BIAS_SOURCES) as scan_record:
        metrics = _scan_metrics()
        data = DataPipeline(dataset=dataset, model=snapshot.model, bias_params=snapshot.bias_params, metrics=metrics,
                            issue_storage_limit=issue_storage_limit)
        data.run()
        cont_cont, cat_cat, cat_cont, binary_cont = _bias_source_measures(measure_names)
        options = dict(
            train_model_segment=False, fit_metrics=metrics, min_cluster_size=_segment_size(dataset, minimum_segment_size),
            continuous_continuous_measure=cont_cont, categorical_continuous_measure=cat_cont,
            categorical_categorical_measure=cat_cat, binary_continuous_measure=binary_cont,
            issue_storage_limit=issue_storage_limit,
        )
        if auto:
            identify = IdentifyBiasSourcesAuto(**options)
        else:
            identify = IdentifyBiasSources(nr_groups=nr_groups, group_def=["unsupervised"], **options)
        debias = DebiasPipeline(data_pipeline=data, metrics=metrics, identify_pipeline=identify,
                                issue_storage_limit=issue_storage_limit)
        debias.run()
        handle_event(Events.SCAN_FINISHED, snapshot, scan_record, [data, identify, debias], "scan_bias_sources")
    return pipeline_tables(identify)


def scan_leakage(snapshot: "Snapshot", leakage_threshold: float, issue_storage_limit: int) -> ScanResult:
    """Fit and measure the model, then look for target and demographic leakage over the training rows as one group."""
    from vemo_ostrel.core.pipelines.data_pipeline import DataPipeline
    from vemo_ostrel.core.pipelines.debias_pipeline import DebiasPipeline
    from vemo_ostrel.core.pipelines.identify_pipeline import IdentifyLeakagePipeline

    dataset = snapshot.dataset
    _refuse_other_backends(dataset, "scan_leakage")
    _refuse_non_bias_dataset(dataset)
    _refuse_unclusterable(dataset, "scan_leakage", ("features", "target", "protected"))
    check_model_for_dataset(snapshot.model, dataset)
    with stored_scan(snapshot, SnapshotScanType.LEAKAGE_SOURCES) as scan_record:
        metrics = _scan_metrics()
        data = DataPipeline(dataset=dataset, model=snapshot.model, bias_params=snapshot.bias_params, metrics=metrics)
        data.run()
        identify = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"], issue_threshold=leakage_threshold,
                                           issue_storage_limit=issue_storage_limit)
        # Explicit steps: the leakage search alone, no refit or re-measuring after it.
        debias = DebiasPipeline(data, metrics=metrics, steps=[identify], issue_storage_limit=issue_storage_limit)
        debias.run()
        handle_event(Events.SCAN_FINISHED, snapshot, scan_record, [data, identify, debias], "scan_leakage")
    return pipeline_tables(identify)


def comparison_issues(main_issues: Sequence[Any], comp_issues: Sequence[Any],
                      leakage_threshold: float) -> tuple:
    """The base issues on features that do not leak in the comparison data, renamed, and their one aggregate."""
    compared = {issue.feature for issue in comp_issues}
    issues = [dataclasses.replace(issue, name=COMPARISON_ISSUE_NAME)
              for issue in main_issues if issue.feature not in compared]
    aggregate = IssueAggregate(name=COMPARISON_ISSUE_NAME, threshold=(0.0, leakage_threshold))
    for issue in issues:
        aggregate.add_issue_found(issue)
    # Every base issue was a test, whatever the comparison found.
    aggregate.total_issues_tested = len(main_issues)
    return issues, [aggregate]


def scan_target_leakage_comparison(snapshot: "Snapshot", leakage_threshold: float,
                                   minimum_segment_size: Optional[float], measure_names: Sequence[str],
                                   issue_storage_limit: int) -> ScanResult:
    """Target leakage found in the base dataset and not in the comparison dataset.

    ``measure_names`` as for :func:`scan_bias_sources`. Both pipelines are stored as they ran; the
    comparison issues and their aggregate go to the caller only."""
    from vemo_ostrel.core.pipelines.identify_pipeline import IdentifyTargetLeakagePipeline

    dataset = snapshot.dataset
    _refuse_other_backends(dataset, "scan_target_leakage_comparison")
    cont_cont, cat_cat, cat_cont, binary_cont = AbstractSnapshotLeakageScan.validate_correlation_measures(
        *measure_names)
    if dataset is None or snapshot.comparison_dataset is None:
        raise ValueError("The comparison leakage scan requires two datasets")
    for scanned in (dataset, snapshot.comparison_dataset):
        if isinstance(scanned, AbstractDataset):  # anything else fails in the run, as it always did
            _refuse_unclusterable(scanned, "scan_target_leakage_comparison", ("features",))
    with stored_scan(snapshot, SnapshotScanType.LEAKAGE_SOURCES) as scan_record:
        group_threshold = _segment_size(dataset, minimum_segment_size)

        def run_on(scanned):
            pipeline = IdentifyTargetLeakagePipeline(
                leak_threshold=leakage_threshold, nr_groups=1, group_def=["unsupervised"],
                group_threshold=group_threshold, cat_cat_measure=cat_cat, cont_cont_measure=cont_cont,
                binary_cont_measure=binary_cont, cat_cont_measure=cat_cont, issue_storage_limit=issue_storage_limit,
            )
            pipeline.store.dataset = scanned
            pipeline.run()
            return pipeline

        base = run_on(dataset)
        comparison = run_on(snapshot.comparison_dataset)
        handle_event(Events.SCAN_FINISHED, snapshot, scan_record, [base, comparison],
                     "scan_target_leakage_comparison")
    issues, aggregates = comparison_issues(base.get_issues_output(), comparison.get_issues_output(), leakage_threshold)
    return output_to_dataframe((base.get_segments(), issues, aggregates))
