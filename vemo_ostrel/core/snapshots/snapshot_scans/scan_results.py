"""The record every scan's `execute` returns."""

from typing import Dict, List, NamedTuple

from vemo_ostrel.core.issues import Issue, IssueAggregate, Segment


class ScanResult(NamedTuple):
    segments: List[Segment]
    issues: List[Issue]
    aggregate_issues: List[IssueAggregate]
    metrics: Dict[str, float]
