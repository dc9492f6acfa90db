"""Pipelines and steps that report data issues of one dataset, or of one dataset against an exemplar."""

from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from vemo_ostrel.core.issues import DataIssue, Issue, IssueAggregate, Segment, SegmentBuilder
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.store import Store

from .core import get_abstractdataset_issues

ALL = "all"


def _no_threshold() -> Tuple[float, float]:
    return (float("nan"), float("nan"))


def whole_data_segment(pipeline: Pipeline, dataset: Any) -> Segment:
    """Record the segment "all" of the running pipeline, creating the store's "all" entries once per store."""
    store = pipeline.store
    if store.get("segment_masks", None) is None:
        store.segment_masks = {}
        store.segment_business_rules = {}
    masks = store.segment_masks
    rules = store.segment_business_rules
    if ALL not in masks:
        masks[ALL] = np.array([])
        rules[ALL] = ALL
    segment = (
        SegmentBuilder()
        .reset()
        .add_name(ALL)
        .add_business_rule(rules[ALL])
        .add_global_tag(True)
        .add_number_of_samples(dataset.number_of_samples)
        .add_mask(masks[ALL])
        .build()
    )
    pipeline.add_segment(segment)
    return segment


class _SoloTest(Step):
    """One check of a single dataset: every offending row the dataset reports becomes one issue in "all"."""

    ISSUE_NAME = ""
    RECORD_COLUMN = ""
    __test__ = False  # a step, not a test case for pytest

    def _dataset(self) -> Any:
        raise NotImplementedError

    def _nothing_to_test(self) -> bool:
        raise NotImplementedError

    def _run(self, aggregate: IssueAggregate, pipeline: Pipeline, threshold: Tuple[float, float]) -> None:
        raise NotImplementedError

    def _report(self, rows, aggregate, pipeline, threshold, feature_of, value_of) -> None:
        for _, row in rows:
            issue = Issue(
                name=self.ISSUE_NAME,
                feature=feature_of(row),
                segment=ALL,
                threshold=threshold,
                value=value_of(row),
                record=row[self.RECORD_COLUMN],
            )
            pipeline.add_issue(issue)
            aggregate.add_issue_found(issue)

    def execute(self, log: Any, pipeline: Pipeline, **kwargs: Any) -> None:
        threshold = _no_threshold()
        aggregate = IssueAggregate(name=self.ISSUE_NAME, threshold=threshold)
        pipeline.add_aggregate_issue(aggregate)
        if self._nothing_to_test():
            return
        whole_data_segment(pipeline, self._dataset())
        self._run(aggregate, pipeline, threshold)


class TestDataOrderingIssues(_SoloTest):
    ISSUE_NAME = "order_violation"
    RECORD_COLUMN = "order_violation_id"

    def __init__(self, adataset, orderings: Optional[Sequence[Sequence[str]]], **kwargs: Any):
        self.adataset = adataset
        self.orderings = set() if orderings is None else {(pair[0], pair[1]) for pair in orderings}

    def _dataset(self) -> Any:
        return self.adataset

    def _nothing_to_test(self) -> bool:
        return not self.orderings

    def _run(self, aggregate, pipeline, threshold) -> None:
        names = self.adataset.all_feature_names
        # Sorted, so a run reports its orderings in the same order every time.
        for first, second in sorted(self.orderings, key=repr):
            if first not in names or second not in names:
                continue
            rows = self.adataset.check_column_ordering_violations(lt_feature=first, gt_feature=second)
            self._report(rows, aggregate, pipeline, threshold, lambda row, name=first: name, lambda row, name=first: row[name])
            aggregate.total_issues_tested = self.adataset.number_of_samples


class TestMissingIDIssues(_SoloTest):
    ISSUE_NAME = "missing_id"
    RECORD_COLUMN = "missing_record_id"

    def __init__(self, adataset, filter_ids: Optional[List[str]] = None, primary_ids: Optional[List[str]] = None, **kwargs: Any):
        self.adataset = adataset
        self.primary_ids = primary_ids
        if filter_ids is None:
            self.filter_ids = list(adataset.id_feature_names)
        else:
            primary = primary_ids or []
            self.filter_ids = [n for n in adataset.id_feature_names if n in filter_ids and n not in primary]

    def _dataset(self) -> Any:
        return self.adataset

    def _nothing_to_test(self) -> bool:
        return not self.filter_ids

    def _run(self, aggregate, pipeline, threshold) -> None:
        aggregate.total_issues_tested = 0
        for id_feature in self.filter_ids:
            rows = self.adataset.check_missing_ids(id_feature=id_feature, primary_ids=self.primary_ids)
            self._report(rows, aggregate, pipeline, threshold, lambda row, name=id_feature: name, lambda row: None)
        aggregate.total_issues_tested = len(self.filter_ids) * self.adataset.number_of_samples


class TestDataDuplicationIssues(_SoloTest):
    ISSUE_NAME = "duplicate_record"
    RECORD_COLUMN = "duplicate_record_id"

    def __init__(
        self,
        dataset,
        duplicate_features_subset: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        self.dataset = dataset
        self.id_features = list(dataset.id_feature_names) if id_features is None else list(id_features)
        if duplicate_features_subset is None:
            self.duplicate_features_subset = set(dataset.all_feature_names) - set(self.id_features)
        else:
            self.duplicate_features_subset = set(duplicate_features_subset)

    def _dataset(self) -> Any:
        return self.dataset

    def _nothing_to_test(self) -> bool:
        return not self.duplicate_features_subset

    def _run(self, aggregate, pipeline, threshold) -> None:
        columns = sorted(self.duplicate_features_subset, key=repr)
        rows = self.dataset.check_duplicate_row_violations(
            duplicate_features_subset=columns, ids=self.id_features
        )
        self._report(rows, aggregate, pipeline, threshold, lambda row: None, lambda row: tuple(row[c] for c in columns))
        aggregate.total_issues_tested = self.dataset.number_of_samples


# Finder record name -> issue and aggregate name, in the order the aggregates are reported.
aggregate_map: Dict[str, str] = {
    "Identical values": "identical_feature_values",
    "Missing feature": "missing_feature",
    "Unrecognized feature": "unrecognized_feature",
    "Missing Value": "missing_category",
    "Unrecognized Value": "unrecognized_category",
    "Min value below base": "feature_value_below_minimum",
    "Max value above base": "feature_value_above_maximum",
}
thresholdable_aggregates = ("Max value above base", "Min value below base")
# Aggregates counted against the comparison's features; the rest against the exemplar's.
_COMPARISON_COUNTED = ("unrecognized_feature", "unrecognized_category")
# Aggregates that count features with findings rather than findings.
_FEATURE_COUNTED = ("missing_category", "unrecognized_category")


# The comparison's two search switches and four filters, carried by the pipeline, the step and the finder.
OPTION_NAMES = (
    "search_for_missing_features",
    "search_for_unknown_features",
    "identical_feature_filter",
    "missing_category_feature_filter",
    "unknown_category_feature_filter",
    "range_feature_filter",
)


def _set_options(target: Any, arguments: Dict[str, Any]) -> None:
    for name in OPTION_NAMES:
        setattr(target, name, arguments[name])


def _options_of(source: Any) -> Dict[str, Any]:
    return {name: getattr(source, name) for name in OPTION_NAMES}


class TestDataIssuesStep(Step):
    __test__ = False  # a step, not a test case for pytest

    def __init__(
        self,
        exemplar_dataset=None,
        comparison_dataset=None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[List[str]] = None,
        missing_category_feature_filter: Optional[List[str]] = None,
        unknown_category_feature_filter: Optional[List[str]] = None,
        range_feature_filter: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        self.exemplar_dataset = exemplar_dataset
        self.comparison_dataset = comparison_dataset
        _set_options(self, locals())

    @staticmethod
    def get_dataset_issues(
        base_dataset,
        comparison_dataset,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[List[str]] = None,
        missing_category_feature_filter: Optional[List[str]] = None,
        unknown_category_feature_filter: Optional[List[str]] = None,
        range_feature_filter: Optional[List[str]] = None,
    ) -> List[DataIssue]:
        options = locals()
        return get_abstractdataset_issues(base_dataset, comparison_dataset, **{n: options[n] for n in OPTION_NAMES})

    def execute(self, log: Any, pipeline: Pipeline, **kwargs: Any) -> None:
        exemplar = self.exemplar_dataset
        base_feature_count = exemplar.number_of_features + 1
        comparison_feature_count = self.comparison_dataset.number_of_features + 1
        dataissues = self.get_dataset_issues(exemplar, self.comparison_dataset, **_options_of(self))
        whole_data_segment(pipeline, exemplar)
        continuous = exemplar.continuous_features
        threshold_feature = {
            name: (exemplar.feature_min(name), exemplar.feature_max(name))
            for name in exemplar.feature_names
            if name in continuous
        }
        if not exemplar.target_categorical:
            target = exemplar.target_name
            threshold_feature[target] = (exemplar.feature_min(target), exemplar.feature_max(target))
        aggregates = {
            name: IssueAggregate(name=name, threshold=_no_threshold()) for name in aggregate_map.values()
        }
        for record in dataissues:
            threshold = threshold_feature[record.feature] if record.name in thresholdable_aggregates else _no_threshold()
            name = aggregate_map[record.name]
            issue = Issue(name=name, feature=record.feature, segment=record.segment, threshold=threshold, value=record.value)
            aggregates[name].add_issue_found(issue)
            pipeline.add_issue(issue)
            pipeline.add_dataissue(record)
        for name, aggregate in aggregates.items():
            aggregate.total_issues_tested = comparison_feature_count if name in _COMPARISON_COUNTED else base_feature_count
            if name in _FEATURE_COUNTED:
                aggregate.issues_found = len(aggregate.features)
        for aggregate in aggregates.values():
            pipeline.add_aggregate_issue(aggregate)


class _DataIssuesPipeline(Pipeline):
    """Starts with no steps on its own fresh store, and builds its steps from its fields at the first run."""

    TYPE = "data"

    def _start(self, pipeline: Optional[Pipeline], store: Optional[Store], kwargs: Dict[str, Any]) -> None:
        super().__init__(steps=[], store=store if store is not None else Store(), parent_pipeline=pipeline, **kwargs)

    def _build_steps(self) -> List[Step]:
        raise NotImplementedError

    def init_steps(self) -> None:
        if not self.steps:
            self.steps = self._build_steps()


class IdentifyDataIssuesPipeline(_DataIssuesPipeline):

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        datasets: Optional[Sequence[Any]] = None,
        store: Optional[Store] = None,
        filter_ids: Optional[List[str]] = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[List[str]] = None,
        missing_category_feature_filter: Optional[List[str]] = None,
        unknown_category_feature_filter: Optional[List[str]] = None,
        range_feature_filter: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        if datasets is None or len(datasets) == 0:
            raise ValueError("An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data.")
        if len(datasets) != 2:
            raise ValueError(f"An IdentifyDataIssuesPipeline object needs exactly two datasets, got {len(datasets)}.")
        self.exemplar_dataset, self.comparison_dataset = datasets
        self.filter_ids = filter_ids
        _set_options(self, locals())
        self._start(pipeline, store, kwargs)

    def _build_steps(self) -> List[Step]:
        return [
            TestDataIssuesStep(
                exemplar_dataset=self.exemplar_dataset,
                comparison_dataset=self.comparison_dataset,
                **_options_of(self),
            )
        ]


class IdentifySoloDatasetIssuesPipeline(_DataIssuesPipeline):
    def __init__(
        self,
        adataset,
        pipeline: Optional[Pipeline] = None,
        store: Optional[Store] = None,
        filter_ids: Optional[List[str]] = None,
        orderings: Optional[List[Tuple[str, str]]] = None,
        duplicate_features_subset: Optional[List[str]] = None,
        primary_ids: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        self.dataset = adataset
        self.filter_ids = filter_ids
        self.orderings = orderings
        self.duplicate_features_subset = duplicate_features_subset
        self.primary_ids = primary_ids
        self._start(pipeline, store, kwargs)

    def _build_steps(self) -> List[Step]:
        return [
            TestDataOrderingIssues(adataset=self.dataset, orderings=self.orderings),
            TestMissingIDIssues(adataset=self.dataset, filter_ids=self.filter_ids, primary_ids=self.primary_ids),
            TestDataDuplicationIssues(dataset=self.dataset, duplicate_features_subset=self.duplicate_features_subset),
        ]
