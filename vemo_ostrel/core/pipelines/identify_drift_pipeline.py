"""Feature and target drift between a base and a comparison dataset, tested against intervals."""

from logging import Logger
from types import SimpleNamespace
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from vemo_ostrel.core.datasets import AbstractDataset
from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.measures import DRIFT_MEASURES as REGISTERED_DRIFT_MEASURES
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.pipeline_steps.scan_metric_steps import (
    ALL,
    NO_ISSUE,
    comparable,
    ensure_whole_data_segment,
)
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.store import Store

Interval = Tuple[float, float]


class DriftValueTest(Step):
    """Tests drift values against an interval per measure; the feature, target and concept
    tests differ in the values they read, their names, their log lines and their segments."""

    PREFIX = "drift"
    OPENING = "Identifying drift measure issues."

    def __init__(
        self,
        threshold_interval: Interval = (0.5, 1.0),
        threshold_lookup: Optional[Dict[str, Interval]] = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
        drift_measures: Optional[List[Callable]] = None,
    ):
        self.threshold_interval = threshold_interval
        self.threshold_lookup = threshold_lookup if threshold_lookup else {}
        self.ignore_upper_threshold = ignore_upper_threshold
        self.ignore_lower_threshold = ignore_lower_threshold
        self.drift_measures = drift_measures

    def _measures(self) -> List[Callable]:
        return self.drift_measures

    def _values(self, log: Logger, store: Any) -> Iterator[Tuple[Optional[str], str, Any]]:
        raise NotImplementedError

    def _segment(self, builder: SegmentBuilder, label: str, store: Any) -> None:
        builder.add_global_tag(label == ALL)
        builder.add_number_of_samples(store.global_segment_size if label == ALL else 0)

    def _log_value(self, log: Logger, feature: Optional[str], name: str, value: Any, interval: Interval) -> None:
        pass

    def _interval(self, name: str) -> Interval:
        if self.threshold_lookup is not None and name in self.threshold_lookup:
            return self.threshold_lookup[name]
        return self.threshold_interval

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        builder = IssueBuilder()
        log.info(self.OPENING)
        store = pipeline.store
        lookup = {measure.__name__: measure for measure in self._measures()}
        below_name, above_name = f"{self.PREFIX}_below_threshold", f"{self.PREFIX}_above_threshold"
        aggregates: Dict[Tuple[str, str], IssueAggregate] = {}
        for name, measure in lookup.items():
            interval = self._interval(name)
            if not self.ignore_lower_threshold:
                aggregates[name, below_name] = IssueAggregate(name=below_name, threshold=interval, measure=measure)
            if not self.ignore_upper_threshold:
                aggregates[name, above_name] = IssueAggregate(name=above_name, threshold=interval, measure=measure)

        segments = SegmentBuilder()
        for label in store.segment_masks:
            segments.reset()
            segments.add_name(label).add_tag(set(lookup))
            segments.add_business_rule(store.segment_business_rules[label]).add_mask(store.segment_masks[label])
            self._segment(segments, label, store)
            pipeline.add_segment(segments.build())

        for feature, name, value in self._values(log, store):
            interval = self._interval(name)
            self._log_value(log, feature, name, value, interval)
            low, high = interval
            # NaN and values that are no number (a histogram measure's None) are "no issue",
            # as in every scan, whichever sides are tested.
            if not comparable(value):
                outcome = NO_ISSUE
            else:
                if self.ignore_lower_threshold:
                    low, high = min(value, interval[0]), interval[1]
                if self.ignore_upper_threshold:
                    low, high = interval[0], max(value, interval[1])
                outcome = NO_ISSUE if low <= value <= high else below_name if low > value else above_name
            for side in (below_name, above_name):
                if side != outcome and (name, side) in aggregates:
                    aggregates[name, side].add_issue_tested()
            if outcome == NO_ISSUE:
                continue
            builder.reset().add_issue_name(outcome)
            if feature is not None:
                builder.add_feature_name(feature)
            issue = builder.add_measure(lookup.get(name), value).add_segment(ALL).add_threshold(interval).build()
            if (name, outcome) in aggregates:
                aggregates[name, outcome].add_issue_found(issue)
            pipeline.add_issue(issue)

        for aggregate in aggregates.values():
            pipeline.add_aggregate_issue(aggregate)


class TestDriftMeasureIssue(DriftValueTest):
    PREFIX = "feature_drift"

    def _values(self, log, store):
        for feature, values in store.drift_measures.items():
            for name, value in values.items():
                yield feature, name, value

    def _log_value(self, log, feature, name, value, interval):
        log.info("%s for %s = %s", name, feature, value)
        log.info("Threshold = %s", interval)


class TestTargetDriftMeasureIssue(DriftValueTest):
    PREFIX = "target_drift"
    OPENING = "Identifying target drift measure issues."

    def _values(self, log, store):
        for name, value in store.target_drift_measure_values.items():
            yield None, name, value


def _pair(datasets) -> SimpleNamespace:
    base, comparison = datasets
    # The drift scans' calculations read a snapshot's two datasets.
    return SimpleNamespace(dataset=base, comparison_dataset=comparison)


class CalculateDriftMetricsStep(Step):
    def __init__(self, datasets=None, drift_measures=None, features=None, **kwargs: Any):
        self.kwargs = kwargs
        self.datasets = datasets
        self.drift_measures = drift_measures
        base, comparison = datasets[0], datasets[1]
        shared = set(comparison.feature_names)
        # Kept in the base dataset's order, so results and issues follow it.
        common = [name for name in base.feature_names if name in shared]
        if features is not None:
            wanted = set(features)
            common = [name for name in common if name in wanted]
        if len(common) < 1:
            if features is None:
                raise ValueError("Cannot run feature drift as the datasets  have no features in common.")
            raise ValueError(
                "Cannot run feature drift as the datasets  have no features in common present in  specified feature list."
            )
        self.features = common

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        from vemo_ostrel.core.snapshots.snapshot_scans.drift_metrics_scan import calculate_drift_measures

        base, comparison = self.datasets
        ensure_whole_data_segment(pipeline.store, base.number_of_samples)
        if self.drift_measures is None:
            raise TypeError("'NoneType' object is not iterable")
        measured = calculate_drift_measures(_pair(self.datasets), list(self.features), self.drift_measures, log, **self.kwargs)
        result: Dict[str, Dict[str, Any]] = {}
        for feature, values in measured.items():
            result[feature] = {}
            for measure_result in values.values():
                name, value = measure_result
                result[feature][name] = value
        pipeline.store.drift_measures = result
        log.info("Calculated drift measures. %s", result)


class CalculateTargetDriftMetricsStep(Step):
    def __init__(self, datasets=None, drift_measures=None, **kwargs: Any):
        self.datasets = datasets
        self.drift_measures = drift_measures
        self.kwargs = kwargs

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        from vemo_ostrel.core.snapshots.snapshot_scans.drift_metrics_scan import calculate_target_drift_measures

        base, comparison = self.datasets
        ensure_whole_data_segment(pipeline.store, base.number_of_samples)
        measured = calculate_target_drift_measures(_pair(self.datasets), list(self.drift_measures), log, **self.kwargs)
        result: Dict[str, Any] = {}
        for measure_result in measured.values():
            name, value = measure_result
            result[name] = value
        pipeline.store.target_drift_measure_values = result
        log.info("Calculated target drift measures.")


class PairDriftPipeline(Pipeline):
    """What the feature, target and concept drift pipelines share: the checked pair of datasets,
    the interval, the store with its values entry, and steps built once from the attributes."""

    def _take_pair(self, datasets, ignore_lower, ignore_upper, interval, threshold_lookup, store, entry: str) -> Store:
        if not datasets:
            raise ValueError(self.MISSING_DATASETS)
        if ignore_upper and ignore_lower:
            raise ValueError("Both thresholds cannot be ignored.")
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        store = store if store else Store()
        self.datasets = datasets
        self.dataset1, self.dataset2 = datasets
        self.threshold_lookup = threshold_lookup
        self.threshold_interval = interval
        store.set_default(entry, {})
        return store

    def _test_settings(self) -> Dict[str, Any]:
        return dict(
            threshold_interval=self.threshold_interval,
            threshold_lookup=self.threshold_lookup,
            ignore_lower_threshold=self.ignore_lower,
            ignore_upper_threshold=self.ignore_upper,
        )

    def _build_steps(self) -> List[Step]:
        raise NotImplementedError

    def init_steps(self) -> None:
        if not self.steps:
            self.steps = self._build_steps()


class IdentifyFeatureDriftPipeline(PairDriftPipeline):
    """The Feature Drift Pipeline"""

    TYPE = "identify-feature-drift"
    MISSING_DATASETS = "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read data."

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        datasets: Optional[Tuple[AbstractDataset, AbstractDataset]] = None,
        drift_measures: Optional[List[Callable]] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Interval]] = None,
        ignore_upper: bool = False,
        ignore_lower: bool = False,
        features: Optional[List[str]] = None,
        store: Optional[Store] = None,
        number_of_bins: int = 10,
        **kwargs: Any,
    ):
        interval = (threshold_lower, threshold_upper)
        store = self._take_pair(datasets, ignore_lower, ignore_upper, interval, threshold_lookup, store, "drift_measures")
        self.drift_measures = drift_measures if drift_measures else REGISTERED_DRIFT_MEASURES
        self.kwargs = kwargs
        self.number_of_bins = number_of_bins
        self.features = features if features is not None else datasets[0].feature_names
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **kwargs)

    def _build_steps(self) -> List[Step]:
        return [
            CalculateDriftMetricsStep(
                datasets=self.datasets,
                drift_measures=self.drift_measures,
                features=self.features,
                number_of_bins=self.number_of_bins,
            ),
            TestDriftMeasureIssue(drift_measures=self.drift_measures, **self._test_settings()),
        ]


class IdentifyTargetDriftPipeline(PairDriftPipeline):
    """The Target Drift Pipeline"""

    TYPE = "identify-target-drift"
    MISSING_DATASETS = "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read data."

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        datasets: Optional[Tuple[AbstractDataset, AbstractDataset]] = None,
        drift_measures: Optional[List[Callable]] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Interval]] = None,
        ignore_upper: bool = False,
        ignore_lower: bool = False,
        store: Optional[Store] = None,
        **kwargs: Any,
    ):
        interval = (threshold_lower, threshold_upper)
        store = self._take_pair(datasets, ignore_lower, ignore_upper, interval, threshold_lookup, store, "drift_measures")
        self.drift_measures = drift_measures if drift_measures else REGISTERED_DRIFT_MEASURES
        self.kwargs = kwargs
        # Further keywords go to the measures, not to the base.
        super().__init__(steps=[], store=store, parent_pipeline=pipeline)

    def _build_steps(self) -> List[Step]:
        return [
            CalculateTargetDriftMetricsStep(datasets=self.datasets, drift_measures=self.drift_measures, **self.kwargs),
            TestTargetDriftMeasureIssue(drift_measures=self.drift_measures, **self._test_settings()),
        ]
