"""The snapshot's root-cause scans: one root-cause pipeline each, announced and stored as one scan."""

from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence

from vemo_ostrel.core.datasets import DataBackend
from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.core.models.model import check_model_for_dataset
from vemo_ostrel.core.snapshots.snapshot_scans.abstract_scan import stored_scan
from vemo_ostrel.core.snapshots.types import SnapshotScanType

from ._common import ScanResult, output_to_dataframe

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.snapshots.snapshots import Snapshot


def run_rca_scan(snapshot: "Snapshot", scan_type: SnapshotScanType, method_name: str,
                 build: Callable[[], Any]) -> ScanResult:
    """Announce the scan, build and run its pipeline, announce its end with that pipeline.

    A failure after the announcement stores the scan as FAILED, as every other scan, and reaches the
    caller unchanged: no scan stays started."""
    with stored_scan(snapshot, scan_type) as scan_record:
        pipeline = build()
        pipeline.run()
        handle_event(Events.SCAN_FINISHED, snapshot, scan_record, [pipeline], method_name)
    return output_to_dataframe((pipeline.get_segments(), pipeline.get_issues_output(), pipeline.get_aggregate_issues()))


def select_measures(registry: Sequence[Callable], names: Optional[Sequence[str]], empty_message: str) -> List[Callable]:
    """The registry's measures named (all of them for no names), in registry order."""
    if not names:
        chosen = list(registry)
    else:
        wanted = set(names)
        chosen = [measure for measure in registry if measure.__name__ in wanted]
    if not chosen:
        raise ValueError(empty_message)
    return chosen


def rca_features(snapshot: "Snapshot", features: Optional[List[str]]) -> Optional[List[str]]:
    if features is None and snapshot.significant_features:
        return snapshot.significant_features
    return features


def check_concept_drift_snapshot(snapshot: "Snapshot") -> None:
    message = "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets"
    if snapshot.dataset is None:
        raise ValueError(message)
    backend = snapshot.dataset.data_backend
    if backend != DataBackend.PANDAS:
        raise NotImplementedError(f"scan_concept_drift_metrics_rca not implemented for {backend} backend.")
    if snapshot.comparison_dataset is None:
        raise ValueError(message)


def drift_rca_scan(snapshot: "Snapshot", scan_type: SnapshotScanType, method_name: str, pipeline_class: type,
                   registry: Sequence[Callable], names: Optional[Sequence[str]], empty_message: str,
                   features: Any, options: Dict[str, Any], further: Dict[str, Any]) -> ScanResult:
    """The three drift root-cause scans; ``features`` is None-able, or absent (``...``) for the target."""

    def build():
        measures = select_measures(registry, names, empty_message)
        keywords = dict(base_dataset=snapshot.dataset, comparison_dataset=snapshot.comparison_dataset,
                        drift_measures=measures, threshold_lower=0.0, threshold_upper=0.2, **options)
        if features is not ...:
            keywords["features"] = rca_features(snapshot, features)
        return pipeline_class(**keywords, **further)

    return run_rca_scan(snapshot, scan_type, method_name, build)


def check_metric_snapshot(snapshot: "Snapshot", kind: str, needs_bias_dataset: bool) -> None:
    from vemo_ostrel.core.datasets.bias_dataset import BiasDataset

    if needs_bias_dataset and not isinstance(snapshot.dataset, BiasDataset):
        raise ValueError(f"The snapshot (class {type(snapshot.dataset)}) does  not contain an appropriate dataset "
                         "for this scan.")
    if snapshot.model is None and not snapshot.dataset.has_predictions:
        raise ValueError(f"Unable to scan for {kind} issues on this snapshot as it has no model and the dataset has "
                         "no predictions.")
    # the segment search predicts with the model whenever there is one
    check_model_for_dataset(snapshot.model, snapshot.dataset)


def metric_rca_scan(snapshot: "Snapshot", scan_type: SnapshotScanType, method_name: str, pipeline_class: type,
                    bias_params: Any, options: Dict[str, Any]) -> ScanResult:
    """The accuracy and bias root-cause scans: the pipeline's own interval, the snapshot's model and dataset."""
    return run_rca_scan(snapshot, scan_type, method_name, lambda: pipeline_class(
        model=snapshot.model, dataset=snapshot.dataset, bias_params=bias_params, **options))
