from vemo_ostrel.core.issues.data_issues import DataIssue, DataIssueBuilder
from vemo_ostrel.core.issues.issues import (
    DEFAULT_ISSUE_LIMIT,
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)

__all__ = [
    "Issue",
    "IssueAggregate",
    "IssueBuilder",
    "Segment",
    "SegmentBuilder",
    "find_segment_parent",
    "DataIssue",
    "DataIssueBuilder",
    "DEFAULT_ISSUE_LIMIT",
]
