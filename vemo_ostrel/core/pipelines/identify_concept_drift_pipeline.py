"""Concept drift: how far the target's distribution given each feature moved between two datasets."""

from logging import Logger
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

from vemo_ostrel.core.datasets import AbstractDataset
from vemo_ostrel.core.datasets.utils import calculate_conditional_probs
from vemo_ostrel.core.measures import CONCEPT_DRIFT_MEASURES as REGISTERED_DRIFT_MEASURES
from vemo_ostrel.core.pipelines.identify_drift_pipeline import DriftValueTest, Interval, PairDriftPipeline
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.pipeline_steps.scan_metric_steps import ensure_whole_data_segment
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.store import Store


def aligned(base_table: np.ndarray, comparison_table: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Both tables on one shape: a class or bin that one side lacks holds probability 0 there.

    Rows and columns already stand for the same classes (they are classed over both datasets);
    only a side that classes its target differently can be narrower or shorter."""
    base_table, comparison_table = np.asarray(base_table, dtype=float), np.asarray(comparison_table, dtype=float)
    if base_table.shape == comparison_table.shape:
        return base_table, comparison_table
    rows = max(base_table.shape[0], comparison_table.shape[0])
    columns = max(base_table.shape[1], comparison_table.shape[1])

    def padded(table):
        out = np.zeros((rows, columns))
        out[: table.shape[0], : table.shape[1]] = table
        return out

    return padded(base_table), padded(comparison_table)


def largest_class_value(measure: Callable, base_table: np.ndarray, comparison_table: np.ndarray, distances) -> Tuple[str, Any]:
    """(name, the running largest value over the feature classes); a NaN is replaced by the next class's value."""
    from vemo_ostrel.core.snapshots.snapshot_scans import _drift

    position = _drift._CLASS_DISTANCES.get(measure)
    if distances is not None and position is not None:
        per_class = distances[position]
        name = measure.__name__
    else:
        first = measure(base_table[:, 0], comparison_table[:, 0])
        name = first.name
        per_class = [first.value] + [
            measure(base_table[:, i], comparison_table[:, i]).value for i in range(1, base_table.shape[1])
        ]
    # The running value keeps the larger of itself and the next class's; a NaN on either side
    # is never larger, so a NaN takes over and the class after it starts afresh: the result is
    # the largest value after the last NaN (NaN when the last class is NaN).
    per_class = np.asarray(per_class, dtype=float)
    nans = np.flatnonzero(np.isnan(per_class))
    tail = per_class[nans[-1] + 1 :] if nans.size else per_class
    return name, float(tail.max()) if tail.size else float("nan")


class CalculateConceptDriftMetricsStep(Step):
    def __init__(
        self,
        datasets=None,
        concept_drift_measures=None,
        threshold_on_significance: bool = False,
        number_of_bins: int = 10,
        **kwargs: Any,
    ):
        self.datasets = datasets
        self.concept_drift_measures = concept_drift_measures
        self.threshold_on_significance = threshold_on_significance
        self.number_of_bins = number_of_bins
        self.kwargs = kwargs

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        from vemo_ostrel.core.snapshots.snapshot_scans import _drift

        base, comparison = self.datasets[0], self.datasets[1]
        ensure_whole_data_segment(pipeline.store, base.number_of_samples)
        cp = calculate_conditional_probs(base, comparison, number_of_bins=self.number_of_bins)
        result: Dict[str, Dict[str, Any]] = {}
        for feature, (base_table, comparison_table) in cp.items():
            result[feature] = {}
            base_table, comparison_table = aligned(base_table, comparison_table)
            distances = _drift.class_distances(self.concept_drift_measures, base_table, comparison_table)
            for measure in self.concept_drift_measures:
                name, value = largest_class_value(measure, base_table, comparison_table, distances)
                result[feature][name] = value
        pipeline.store.concept_drift_measure_values = result
        log.info("Calculated concept drift measures")


class TestConceptDriftMeasureIssue(DriftValueTest):
    PREFIX = "concept_drift"
    OPENING = "Identifying concept drift issues."

    def __init__(
        self,
        threshold_interval: Interval = (0.5, 1.0),
        threshold_lookup: Optional[Dict[str, Interval]] = None,
        concept_drift_measures: Optional[List[Callable]] = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
    ):
        super().__init__(threshold_interval, threshold_lookup, ignore_upper_threshold, ignore_lower_threshold)
        self.concept_drift_measures = concept_drift_measures

    def _measures(self):
        return self.concept_drift_measures

    def _segment(self, builder, label, store):
        pass  # not global; the count is the one the mask gives

    def _values(self, log, store):
        for feature, values in store.concept_drift_measure_values.items():
            log.info("Testing concept drift for %s", feature)
            for name, value in values.items():
                yield feature, name, value


class IdentifyConceptDriftPipeline(PairDriftPipeline):
    TYPE = "identify-concept-drift"
    MISSING_DATASETS = "An IdentifyConceptDriftPipeline object needs a pair of Dataset objects  from which to read data."

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        datasets: Optional[Tuple[AbstractDataset, AbstractDataset]] = None,
        concept_drift_measures: Optional[List[Callable]] = None,
        threshold_lower: float = 0.05,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Interval]] = None,
        store: Optional[Store] = None,
        number_of_bins: int = 10,
        ignore_lower: bool = True,
        ignore_upper: bool = False,
        **kwargs: Any,
    ):
        interval = (threshold_lower, threshold_upper)
        store = self._take_pair(datasets, ignore_lower, ignore_upper, interval, threshold_lookup, store, "concept_drift_measures")
        self.concept_drift_measures = concept_drift_measures if concept_drift_measures else REGISTERED_DRIFT_MEASURES
        self.kwargs = kwargs
        self.number_of_bins = number_of_bins
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **kwargs)

    def _build_steps(self) -> List[Step]:
        return [
            CalculateConceptDriftMetricsStep(
                datasets=self.datasets,
                concept_drift_measures=self.concept_drift_measures,
                number_of_bins=self.number_of_bins,
                **self.kwargs,
            ),
            TestConceptDriftMeasureIssue(concept_drift_measures=self.concept_drift_measures, **self._test_settings()),
        ]
