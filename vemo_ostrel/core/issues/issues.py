from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

import numpy as np

DEFAULT_ISSUE_LIMIT: int = 10000


@dataclass(frozen=True)
class Issue:
    name: str
    feature: str
    segment: str
    measure: Callable[[list[float], list[float]], float] | None = None
    measure_value: float = float("inf")
    metric: Callable[..., object] | None = None
    metric_value: float = float("inf")
    threshold: tuple[float, float] | None = None
    value: object | None = None
    record: object | None = None
    error_overview: str | None = None
    impact_analysis: str | None = None
    recommended_actions: str | None = None
    potential_causes: dict[str, float] | None = None

    def __post_init__(self):
        if not self.name or self.name == "":
            raise ValueError("The issue must have an non-empty name.")
        if not self.threshold:
            raise ValueError("The issue must have a threshold.")
        lower = self.threshold[0]
        if lower and self.threshold[1] and lower > self.threshold[1]:
            raise ValueError("The lower threshold cannot be greater than the upper threshold.")


class IssueBuilder:
    def __init__(self):
        self.reset()

    def reset(self) -> IssueBuilder:
        self.issue_name = None
        self.feature_name = None
        self.segment = None
        self.measure = None
        self.measure_value = float("inf")
        self.metric = None
        self.metric_value = float("inf")
        self.threshold = (0.0, 1.0)
        self.value = None
        self.record = None
        self.error_overview = None
        self.impact_analysis = None
        self.recommended_actions = None
        self.potential_causes = None
        return self

    def add_issue_name(self, issue_name: str) -> IssueBuilder:
        self.issue_name = issue_name
        return self

    def add_feature_name(self, issue_name: str) -> IssueBuilder:
        self.feature_name = issue_name
        return self

    def add_measure(self, measure: Callable[[list[float], list[float]], float], value) -> IssueBuilder:
        self.measure = measure
        self.measure_value = value
        return self

    def add_metric(self, metric: Callable[..., object], value) -> IssueBuilder:
        self.metric = metric
        self.metric_value = value
        return self

    def add_segment(self, asegment_name: str) -> IssueBuilder:
        self.segment = asegment_name
        return self

    def add_threshold(self, athreshold: tuple[float, float]) -> IssueBuilder:
        self.threshold = athreshold
        return self

    def add_upper_threshold(self, athreshold_upper: float) -> IssueBuilder:
        self.threshold = (self.threshold[0], athreshold_upper)
        return self

    def add_lower_threshold(self, athreshold_lower: float) -> IssueBuilder:
        self.threshold = (athreshold_lower, self.threshold[1])
        return self

    def add_value(self, avalue: object) -> IssueBuilder:
        self.value = avalue
        return self

    def add_record(self, arecord: object) -> IssueBuilder:
        self.record = arecord
        return self

    def add_error_overview(self, aerror_overview: str | None) -> IssueBuilder:
        self.error_overview = aerror_overview
        return self

    def add_impact_analysis(self, aimpact_analysis: str | None) -> IssueBuilder:
        self.impact_analysis = aimpact_analysis
        return self

    def add_recommended_actions(self, arecommended_actions: str | None) -> IssueBuilder:
        self.recommended_actions = arecommended_actions
        return self

    def add_potential_causes(self, apotential_causes: dict[str, float] | None) -> IssueBuilder:
        self.potential_causes = apotential_causes
        return self

    def build(self) -> Issue:
        return Issue(
            name=self.issue_name,
            feature=self.feature_name,
            segment=self.segment,
            measure=self.measure,
            measure_value=self.measure_value,
            metric=self.metric,
            metric_value=self.metric_value,
            threshold=self.threshold,
            value=self.value,
            record=self.record,
            error_overview=self.error_overview,
            impact_analysis=self.impact_analysis,
            recommended_actions=self.recommended_actions,
            potential_causes=self.potential_causes,
        )

    @staticmethod
    def from_issue(aissue: Issue) -> IssueBuilder:
        return (
            IssueBuilder()
            .add_issue_name(aissue.name)
            .add_feature_name(aissue.feature)
            .add_metric(aissue.metric, aissue.metric_value)
            .add_measure(aissue.measure, aissue.measure_value)
            .add_threshold(aissue.threshold)
            .add_segment(aissue.segment)
        )


@dataclass
class IssueAggregate:
    name: str
    metric: Callable[..., object] | str | None = None
    measure: Callable[..., object] | None = None
    features: set[str] = field(default_factory=set)
    segments: set[str] = field(default_factory=set)
    total_issues_tested: int = 0
    issues_found: int = 0
    threshold: tuple[float, float] = (0.0, 1.0)

    # Keyed by name only, so an aggregate stays findable in a set while it counts.
    def __hash__(self):
        return hash(self.name)

    def add_issue_found(self, aIssue: Issue) -> None:
        if aIssue.name != self.name:
            return
        self.metric = aIssue.metric
        self.measure = aIssue.measure
        self.total_issues_tested += 1
        self.issues_found += 1
        if aIssue.feature is not None:
            self.features.add(aIssue.feature)
        if aIssue.segment is not None:
            self.segments.add(aIssue.segment)

    def add_issue_tested(self) -> None:
        self.total_issues_tested += 1


def _mask_sum(mask):
    # Whole-array count for NumPy-backed boolean/integer masks; anything else
    # is summed element by element from the integer 0.
    dtype = getattr(mask, "dtype", None)
    if isinstance(dtype, np.dtype) and dtype.kind in "biu" and getattr(mask, "ndim", None) == 1:
        values = np.asarray(mask)
        if dtype.kind == "b":
            return int(np.count_nonzero(values))
        return int(values.sum())
    return sum(mask, 0)


@dataclass(frozen=True)
class Segment:
    name: str
    business_rule: str
    mask: list[bool] | str
    tags: set
    is_global: bool = False
    number_of_samples: int = 0
    total_number_of_samples: int = 0
    raw_business_rule: str = ""
    parent_segment_business_rule: str | None = None

    @property
    def volume(self) -> int:
        if isinstance(self.mask, str):
            return self.number_of_samples
        if self.is_global:
            return self.number_of_samples
        if self.mask is None:
            return self.number_of_samples
        return _mask_sum(self.mask)

    @property
    def volume_percent_total(self) -> float:
        if isinstance(self.mask, str) or self.mask is None:
            return self.number_of_samples / self.total_number_of_samples
        if not self.is_global and len(self.mask) > 0:
            return _mask_sum(self.mask) / len(self.mask)
        if self.is_global:
            return 1.0
        return 0.0


class SegmentBuilder:
    def __init__(self):
        self.reset()

    def reset(self) -> SegmentBuilder:
        self.name = None
        self.business_rule = None
        self.raw_business_rule = None
        self.mask = []
        self.tags = set()
        self.is_global = False
        self.number_of_samples = 0
        self.total_number_of_samples = 0
        self.parent_business_rule = None
        return self

    def add_name(self, segment_name: str) -> SegmentBuilder:
        self.name = segment_name
        return self

    def add_business_rule(self, business_rule: str) -> SegmentBuilder:
        self.business_rule = business_rule
        return self

    def add_raw_business_rule(self, business_rule: str) -> SegmentBuilder:
        self.raw_business_rule = business_rule
        return self

    def add_mask(self, mask: list[bool]) -> SegmentBuilder:
        if mask is not None:
            self.number_of_samples = _mask_sum(mask)
        self.mask = mask
        return self

    def add_parent_business_rule(self, business_rule: str) -> SegmentBuilder:
        self.parent_business_rule = business_rule
        return self

    def add_tag(self, tag: set) -> SegmentBuilder:
        self.tags = tag
        return self

    def add_global_tag(self, global_tag: bool) -> SegmentBuilder:
        self.is_global = global_tag
        return self

    def add_number_of_samples(self, number_of_samples: int) -> SegmentBuilder:
        self.number_of_samples = number_of_samples
        return self

    def add_total_number_of_samples(self, total_number_of_samples: int) -> SegmentBuilder:
        self.total_number_of_samples = total_number_of_samples
        return self

    def build(self) -> Segment:
        return Segment(
            name=self.name,
            business_rule=self.business_rule,
            raw_business_rule=self.raw_business_rule,
            parent_segment_business_rule=self.parent_business_rule,
            mask=self.mask,
            tags=self.tags,
            is_global=self.is_global,
            number_of_samples=self.number_of_samples,
            total_number_of_samples=self.total_number_of_samples,
        )


def find_segment_parent(asegment: Segment, segment_list: list[Segment]) -> Segment | None:
    parent_rule = asegment.parent_segment_business_rule
    if parent_rule is None:
        return None
    for candidate in segment_list:
        if parent_rule == candidate.raw_business_rule:
            return candidate
    return None
