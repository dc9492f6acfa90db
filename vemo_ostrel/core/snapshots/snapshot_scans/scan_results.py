"""The record every scan's `execute` returns."""

from typing import Any, Dict, List, NamedTuple

import pandas as pd

from vemo_ostrel.core.issues import Issue, IssueAggregate, Segment


class ScanResult(NamedTuple):
    segments: List[Segment]
    issues: List[Issue]
    aggregate_issues: List[IssueAggregate]
    metrics: Dict[str, float]


def _measure_name(measure: Any) -> Any:
    return getattr(measure, "__name__", measure) if callable(measure) else measure


def with_measure_names(table: pd.DataFrame) -> pd.DataFrame:
    """The table with its measures by name, as the store keeps them, not as a function's text."""
    if "measure" in table.columns:
        table["measure"] = table["measure"].map(_measure_name, na_action="ignore")
    return table
