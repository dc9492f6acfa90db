"""Objects to represent scan results to the end user"""

import dataclasses
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Dict, List, Type, TypeVar

from vemo_ostrel.core.db.models import Scan as ScanModel
from vemo_ostrel.core.db.models import ScanStatus

R = TypeVar("R")


def populate_record(record_type: Type[R], record: Any, **extra_properties) -> R:
    """Populate dataclass records from a sqlalchemy record"""
    values = {}
    for field in dataclasses.fields(record_type):
        if field.name in extra_properties:
            continue
        values[field.name] = getattr(record, field.name)
    values.update(extra_properties)
    return record_type(**values)


@dataclass(frozen=True)
class Segment:
    name: str
    business_rule: str
    volume: float
    volume_percent_total: float
    metric_tag: str


@dataclass(frozen=True)
class Issue:
    issue: str
    feature: str
    metric: str
    metric_value: float
    measure: str
    measure_value: float
    lower_threshold: float
    upper_threshold: float
    value: str
    record: str


@dataclass(frozen=True)
class Aggregate:
    issue_name: str
    feature_count: float
    segment_count: float
    issues_tested_count: float
    issues_found_count: float
    metric: str
    measure: str
    lower_threshold: float
    upper_threshold: float


@dataclass(frozen=True)
class Scan:
    id: str
    name: str
    created: datetime
    modified: datetime
    start_time: datetime
    end_time: datetime
    status: ScanStatus
    log: str
    meta: Dict[Any, Any]
    type: str
    segments: List[Segment]
    issues: List[Issue]
    aggregates: List[Aggregate]

    @classmethod
    def from_record(cls, scan_record: ScanModel) -> "Scan":
        scan_type = scan_record.type.name
        segments = [populate_record(Segment, row) for row in scan_record.segments]
        issues = [populate_record(Issue, row) for row in scan_record.issues]
        aggregates = [populate_record(Aggregate, row) for row in scan_record.issuesaggregate]
        return populate_record(
            cls, scan_record, type=scan_type, segments=segments, issues=issues, aggregates=aggregates
        )
