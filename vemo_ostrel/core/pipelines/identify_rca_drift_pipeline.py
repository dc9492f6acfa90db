"""Root-cause drift search: segment-search trees per feature (or on the target), per measure and per
side of a threshold interval, whose segments and issues land in the running pipeline."""

from logging import Logger
from math import ceil
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel.core.algorithms import VemoDriftDecisionTreeDataset, VemoDriftDecisionTreePandas
from vemo_ostrel.core.algorithms.abstract_decision_tree import ColumnOrders
from vemo_ostrel.core.datasets import AbstractDataset, DataBackend
from vemo_ostrel.core.datasets.utils import MAX_HISTOGRAM_BREAKPOINTS, calculate_histogram_bin_breakpoints
from vemo_ostrel.core.issues import IssueAggregate
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines._tree_jobs import run_in_order, worker_count
from vemo_ostrel.core.pipelines.pipeline_steps.utils import update_segments
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.store import Store

Interval = Tuple[float, float]

SCOTT_FACTOR = 3.49
ONE_THIRD = 0.3333333333333333


def scott_breakpoints(count: int, spread: float, hi: float, lo: float) -> np.ndarray:
    """Equal-width boundaries from lo by Scott's width, the last at or beyond hi; at most
    MAX_HISTOGRAM_BREAKPOINTS of them. No spread, or a range too wide to count bins in, is one bin."""
    # booleans have no subtraction: their breakpoints are those of 0 and 1
    hi, lo = (float(v) if isinstance(v, (bool, np.bool_)) else v for v in (hi, lo))
    bins = 1.0
    if spread > 0.0:
        with np.errstate(over="ignore", invalid="ignore"):
            bins = (hi - lo) / (SCOTT_FACTOR * spread / count**ONE_THIRD)
    if not (np.isfinite(bins) and bins > 0):
        return np.array([lo, hi], dtype=float)
    bins = min(bins, MAX_HISTOGRAM_BREAKPOINTS - 1)
    return lo + (np.arange(0, bins + 1) / bins) * (hi - lo)


def calculate_breakpoints(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, name: str) -> np.ndarray:
    """Histogram breakpoints of one feature over both datasets, in ascending order."""
    count = base_dataset.number_of_samples + comparison_dataset.number_of_samples
    spread = base_dataset.feature_combined_std(comparison_dataset, name=name)
    hi = max(base_dataset.feature_max(name), comparison_dataset.feature_max(name))
    lo = min(base_dataset.feature_min(name), comparison_dataset.feature_min(name))
    return scott_breakpoints(count, spread, hi, lo)


def default_min_segment_size(base_dataset: AbstractDataset, min_segment_size: Optional[int]) -> int:
    if min_segment_size is not None:
        return min_segment_size
    return int(ceil(0.02 * base_dataset.number_of_samples))


def pipeline_store(pipeline: Optional[Pipeline], store: Optional[Store]) -> Store:
    if store is not None:
        return store
    if pipeline is not None:
        return Store(parent_store=pipeline.store)
    return Store()


def interval_text(value: Any) -> str:
    return repr(float(value)) if isinstance(value, (int, float, np.floating, np.integer)) \
        and not isinstance(value, bool) else str(value)


class RCASegmentSearchStep(Step):
    """What the three root-cause drift steps share: settings, sides, per-measure intervals and
    aggregates, segment numbering and the hand-over to update_segments."""

    TAG = ""
    PREFIX = ""

    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Interval]] = None,
        ignore_upper: bool = False,
        ignore_lower: bool = False,
        encoders: Optional[Dict[str, Any]] = None,
        drift_measures_list: Optional[List[Callable]] = None,
        find_most_granular: bool = False,
        **kwargs: Any,
    ):
        if base_dataset is None or comparison_dataset is None:
            raise ValueError(
                "A " + type(self).__name__ + " object needs base and comparison dataset object to read data from."
            )
        if ignore_upper and ignore_lower:
            raise ValueError("Both thresholds cannot be ignored.")
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.group_threshold = min_segment_size
        self.max_tree_depth = max_tree_depth
        self.threshold_lookup = threshold_lookup
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        self.encoders = encoders
        self.measures_list = drift_measures_list
        self.find_most_granular = find_most_granular
        self.kwargs = kwargs

    def sides(self) -> List[bool]:
        # The below side (maximize false) runs first.
        sides = []
        if not self.ignore_lower:
            sides.append(False)
        if not self.ignore_upper:
            sides.append(True)
        return sides

    def measure_interval(self, measure: Callable) -> Interval:
        if self.threshold_lookup is not None and measure.__name__ in self.threshold_lookup:
            return self.threshold_lookup[measure.__name__]
        return self.threshold_interval

    def tree_config(self, score_feature: str, threshold: float, measure: Callable, maximize: bool,
                    breakpoints: Optional[np.ndarray], is_categorical: bool) -> Dict[str, Any]:
        config = {
            "score_feature": score_feature,
            "threshold": threshold,
            "min_samples": self.group_threshold,
            "measure": measure,
            "maximize": maximize,
            "find_most_granular": self.find_most_granular,
            "breakpoints": breakpoints,
            "is_categorical": is_categorical,
            "max_tree_depth": self.max_tree_depth,
        }
        # The trees limit their depth by max_depth; one given among the further options wins.
        if "max_depth" not in self.kwargs:
            config["max_depth"] = self.max_tree_depth
        if self.encoders is not None:
            config["encoders"] = self.encoders
        return config

    def searches(self, log: Logger, measure: Callable, breakpoints: Callable[[], Optional[np.ndarray]],
                 name: str) -> Iterator[Tuple[bool, Interval, float, Optional[np.ndarray]]]:
        """The sides of one measure: (maximize, interval, threshold, breakpoints), logging as they start."""
        log.info("Measure = " + measure.__name__)
        interval = self.measure_interval(measure)
        for maximize in self.sides():
            threshold = interval[1 if maximize else 0]
            points = breakpoints()
            if points is not None:
                log.debug("Calculated breakpoints for " + name + " - " + str(points))
            yield maximize, interval, threshold, points

    def log_search(self, log: Logger, maximize: bool, threshold: float) -> None:
        log.info("Searching for segments " + ("above" if maximize else "below") + " the threshold "
                 + interval_text(threshold))

    def issue_name(self, maximize: bool) -> str:
        return self.PREFIX + "_" + ("above_threshold" if maximize else "below_threshold")

    @staticmethod
    def aggregate(pipeline: Pipeline, aggregates: Dict[str, IssueAggregate], measure: Callable, issue_name: str,
                  interval: Interval) -> IssueAggregate:
        found = aggregates.get(measure.__name__)
        if found is None:
            found = IssueAggregate(name=issue_name, measure=measure)
            aggregates[measure.__name__] = found
            found.threshold = interval
            pipeline.add_aggregate_issue(found)
        return found

    @staticmethod
    def number_segments(all_segments: Dict[str, Any], existing: Dict[str, int], next_index: int,
                        skip_known: bool) -> Tuple[Dict[int, Any], Dict[int, str], int]:
        """Index the tree's rules; a rule keeps the index first given. With skip_known, a known rule
        is not handed on again."""
        masks: Dict[int, Any] = {}
        rules: Dict[int, str] = {}
        for rule, summary in all_segments.items():
            index = existing.get(rule)
            if index is None:
                index = next_index
                existing[rule] = index
                next_index += 1
            elif skip_known:
                continue
            masks[index] = summary
            rules[index] = rule
        return masks, rules, next_index

    def pandas_frames(self, with_target: bool, target_name: Optional[str] = None) -> Tuple[pd.DataFrame, pd.DataFrame]:
        frames = []
        for dataset in (self.base_dataset, self.comparison_dataset):
            frame = pd.DataFrame(data=dataset.features, columns=list(dataset.feature_names))
            if with_target:
                frame[target_name if target_name is not None else dataset.target_name] = np.asarray(dataset.target)
            frames.append(frame)
        return frames[0], frames[1]

    def pandas_kinds(self) -> Dict[str, Any]:
        names = set(self.base_dataset.feature_names)
        return {
            "continuous": self.base_dataset.continuous_features,
            "categorical": [name for name in self.base_dataset.categorical_features if name in names],
        }

    def grow(self, tree: Any) -> Tuple[Dict[str, Any], Dict[str, Any]]:
        tree.build_decision_tree()
        return tree.get_segments(), tree.get_all_segments(include_segments_below_min=True)

    def record(self, pipeline: Pipeline, tree: Any, run: Dict[str, Any], feature: str, measure: Callable,
               maximize: bool, interval: Interval, skip_known: bool = False) -> IssueAggregate:
        """Grow the tree, number its segments in the run and hand them to the pipeline."""
        return self.record_grown(pipeline, self.grow(tree), run, feature, measure, maximize, interval, skip_known)

    def tree_workers(self) -> int:
        # trees over in-memory frames grow side by side; others (Spark) one after another
        return worker_count() if self.base_dataset.data_backend == DataBackend.PANDAS else 1

    def record_in_order(self, pipeline: Pipeline, run: Dict[str, Any], jobs: Iterator[Tuple[Any, ...]],
                        skip_known: bool = False) -> None:
        """Grow the trees that `jobs` yields as (tree, feature, measure, maximize, interval), several at
        once, and record them, segments, issues and log lines coming out as one after another would."""
        def record(job, grown):
            _, feature, measure, maximize, interval = job
            self.record_grown(pipeline, grown, run, feature, measure, maximize, interval, skip_known)

        run_in_order(((job, lambda job: self.grow(job[0])) for job in jobs), record, self.tree_workers())

    def record_grown(self, pipeline: Pipeline, grown: Tuple[Dict[str, Any], Dict[str, Any]], run: Dict[str, Any],
                     feature: str, measure: Callable, maximize: bool, interval: Interval,
                     skip_known: bool = False) -> IssueAggregate:
        critical, every = grown
        masks, rules, run["next"] = self.number_segments(every, run["existing"], run["next"], skip_known)
        issue_name = self.issue_name(maximize)
        aggregate = self.aggregate(pipeline, run["aggregates"], measure, issue_name, interval)
        if skip_known:
            aggregate.features.add(feature)
        update_segments(segment_masks=masks, segment_business_rules=rules, all_segments=every,
                        critical_segments=critical, pipeline=pipeline, issue_name=issue_name, feature=feature,
                        athreshold_interval=interval, measure=measure, issue_aggregate=aggregate)
        return aggregate

    @staticmethod
    def new_run() -> Dict[str, Any]:
        # segment indices from 0, the rules numbered so far, one aggregate per measure name
        return {"next": 0, "existing": {}, "aggregates": {}}


def once(compute: Callable[[], Any]) -> Callable[[], Any]:
    """A computation done at its first call and remembered for the later ones."""
    held: List[Any] = []

    def get():
        if not held:
            held.append(compute())
        return held[0]

    return get


class _DriftTreeSearch(RCASegmentSearchStep):
    """The feature and target steps grow the same trees, picked by the base dataset's back end."""

    def make_tree(self, config: Dict[str, Any], frames: Callable[[], Tuple[pd.DataFrame, pd.DataFrame]],
                  orders: ColumnOrders) -> Any:
        if self.base_dataset.data_backend == DataBackend.PANDAS:
            base_frame, comparison_frame = frames()
            config.update(self.pandas_kinds())
            tree = VemoDriftDecisionTreePandas(x=base_frame, y=comparison_frame, **config, **self.kwargs)
            # every tree of the run reads the same frames: each column is sorted once
            tree.column_orders = orders
            return tree
        return VemoDriftDecisionTreeDataset(base_dataset=self.base_dataset, comparison_dataset=self.comparison_dataset,
                                            **config, **self.kwargs)


class PerFeatureSearchStep(RCASegmentSearchStep):
    """A step that searches feature by feature: the given features, or all of the base dataset's."""

    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Interval]] = None,
        ignore_upper: bool = False,
        ignore_lower: bool = False,
        encoders: Optional[Dict[str, Any]] = None,
        drift_measures_list: Optional[List[Callable]] = None,
        features: Optional[List[str]] = None,
        find_most_granular: bool = False,
        **kwargs: Any,
    ):
        super().__init__(base_dataset, comparison_dataset, min_segment_size, max_tree_depth, threshold_lower,
                         threshold_upper, threshold_lookup, ignore_upper, ignore_lower, encoders,
                         drift_measures_list, find_most_granular, **kwargs)
        self.features = features if features is not None else list(base_dataset.feature_names)


class RCAFeatureDriftSegmentsStep(PerFeatureSearchStep, _DriftTreeSearch):
    TAG = "RCADriftSegmentsStep - find measures below or below a threshold"
    PREFIX = "feature_drift_RCA"

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        pipeline.add_tag(self.TAG)
        run = self.new_run()
        # Built at the first pandas tree and shared by all trees of the run.
        frames = once(lambda: self.pandas_frames(with_target=False))
        orders = ColumnOrders()
        categorical = set(self.base_dataset.categorical_features)

        def jobs():
            for afeature in self.features:
                log.info("RCA drift scan for feature " + afeature)
                is_categorical = self.base_dataset.is_categorical_feature(afeature)
                # Once per feature, at its first tree: the same for every measure and side.
                breakpoints = (lambda: None) if afeature in categorical else once(
                    lambda name=afeature: calculate_histogram_bin_breakpoints(
                        base_dataset=self.base_dataset, comparison_dataset=self.comparison_dataset, feature_name=name))
                for measure in self.measures_list:
                    for maximize, interval, threshold, points in self.searches(log, measure, breakpoints, afeature):
                        config = self.tree_config(afeature, threshold, measure, maximize, points, is_categorical)
                        self.log_search(log, maximize, threshold)
                        yield self.make_tree(config, frames, orders), afeature, measure, maximize, interval

        self.record_in_order(pipeline, run, jobs())


class RCATargetDriftSegmentsStep(_DriftTreeSearch):
    TAG = "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold."
    PREFIX = "target_drift_RCA"

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        pipeline.add_tag(self.TAG)
        run = self.new_run()
        log.info("RCA target drift scan.")
        target_name = self.base_dataset.target_name
        is_categorical = self.base_dataset.target_categorical
        frames = once(lambda: self.pandas_frames(with_target=True))
        orders = ColumnOrders()
        breakpoints = (lambda: None) if is_categorical else once(
            lambda: calculate_histogram_bin_breakpoints(base_dataset=self.base_dataset,
                                                        comparison_dataset=self.comparison_dataset,
                                                        feature_name=target_name))
        def jobs():
            for measure in self.measures_list:
                for maximize, interval, threshold, points in self.searches(log, measure, breakpoints, target_name):
                    config = self.tree_config(target_name, threshold, measure, maximize, points, is_categorical)
                    self.log_search(log, maximize, threshold)
                    yield self.make_tree(config, frames, orders), target_name, measure, maximize, interval

        # A rule an earlier tree reported is not reported again; the aggregate names the target.
        self.record_in_order(pipeline, run, jobs(), skip_known=True)


class RCADriftPipeline(Pipeline):
    """One root-cause step built from the pipeline's own arguments, on a store of its own or the caller's."""

    STEP: type = RCASegmentSearchStep

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        store: Optional[Store] = None,
        base_dataset: Optional[AbstractDataset] = None,
        comparison_dataset: Optional[AbstractDataset] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Optional[Dict[str, Interval]] = None,
        min_segment_size: Optional[int] = None,
        drift_measures: Optional[List[Callable]] = None,
        encoders: Optional[Dict[str, Any]] = None,
        find_most_granular: bool = False,
        _step_options: Optional[Dict[str, Any]] = None,
        **kwargs: Any,
    ):
        if base_dataset is None and min_segment_size is None:
            raise ValueError("A base dataset is needed to work out the minimum segment size.")
        self.min_segment_size = default_min_segment_size(base_dataset, min_segment_size)
        step = self.STEP(
            base_dataset=base_dataset,
            comparison_dataset=comparison_dataset,
            min_segment_size=self.min_segment_size,
            threshold_lower=threshold_lower,
            threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold,
            ignore_lower=ignore_lower_threshold,
            encoders=encoders,
            drift_measures_list=drift_measures,
            find_most_granular=find_most_granular,
            **(_step_options or {}),
            **kwargs,
        )
        super().__init__(steps=[step], store=pipeline_store(pipeline, store), parent_pipeline=pipeline, **kwargs)


class PerFeatureDriftPipeline(RCADriftPipeline):
    """A root-cause pipeline whose step searches feature by feature."""

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        store: Optional[Store] = None,
        base_dataset: Optional[AbstractDataset] = None,
        comparison_dataset: Optional[AbstractDataset] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Optional[Dict[str, Interval]] = None,
        min_segment_size: Optional[int] = None,
        drift_measures: Optional[List[Callable]] = None,
        features: Optional[List[str]] = None,
        encoders: Optional[Dict[str, Any]] = None,
        find_most_granular: bool = False,
        **kwargs: Any,
    ):
        super().__init__(pipeline, store, base_dataset, comparison_dataset, threshold_lower, threshold_upper,
                         ignore_lower_threshold, ignore_upper_threshold, threshold_lookup, min_segment_size,
                         drift_measures, encoders, find_most_granular, _step_options={"features": features}, **kwargs)


class IdentifyFeatureDriftIssuesRCA(PerFeatureDriftPipeline):
    """Pipeline automatically finds segments in the data where there is feature drift"""

    TYPE = "identify-feature-drift"
    STEP = RCAFeatureDriftSegmentsStep


class IdentifyTargetDriftIssuesRCA(RCADriftPipeline):
    """Pipeline automatically finds segments in the data where there is target drift"""

    TYPE = "identify-target-drift"
    STEP = RCATargetDriftSegmentsStep
