"""The record of one run of one test configuration, with its three result tables."""

import json
from dataclasses import dataclass, fields
from datetime import datetime
from typing import Any, Dict, Optional, Set, Tuple
from uuid import UUID

import pandas as pd

_TIME_FORMAT = "%d%m%Y%H%M%S"
_TABLE_KEYS = ("segments", "issues", "issue_summary")
_FUNCTION_COLUMNS = ("metric", "measure")


def _names_by_function(column: pd.Series, strict: bool) -> Optional[pd.Series]:
    """The column with each function replaced by its name.

    Strict: None when any cell holds no function; otherwise such cells are kept as they are.
    Names are looked up once per distinct cell value: the tables hold few distinct functions.
    """
    try:
        distinct = column.unique()
    except TypeError:  # unhashable cells hold no function
        return None if strict else column
    names = {cell: cell.__name__ for cell in distinct if callable(cell) and hasattr(cell, "__name__")}
    if strict and len(names) != len(distinct):
        return None
    mapped = column.map(names)
    return mapped if strict else mapped.where(mapped.notna(), column)


def _time_text(moment: Optional[datetime]) -> str:
    return "" if moment is None else moment.strftime(_TIME_FORMAT)


def _same_value(left: Any, right: Any) -> bool:
    if isinstance(left, pd.DataFrame) or isinstance(right, pd.DataFrame):
        return isinstance(left, pd.DataFrame) and isinstance(right, pd.DataFrame) and left.equals(right)
    return bool(left == right)


@dataclass(eq=False)
class EntityTestResult:
    run_id: UUID
    test_name: str
    test_params: Dict[str, Any]
    test_started: Optional[datetime]
    test_finished: Optional[datetime] = None
    test_ran: bool = False
    result: Optional[Tuple[Any, Any, Any]] = None
    pipeline: Optional[str] = None
    project: Optional[str] = None
    rca_config: Optional[Any] = None
    test: Optional[Any] = None

    def __eq__(self, other: Any) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        for field in fields(self):
            mine, theirs = getattr(self, field.name), getattr(other, field.name)
            if field.name == "result" and mine is not None and theirs is not None:
                # Tables compare by content, not by identity.
                if len(mine) != len(theirs) or not all(map(_same_value, mine, theirs)):
                    return False
            elif not _same_value(mine, theirs):
                return False
        return True

    def __hash__(self) -> int:
        return hash(self.run_id.int)

    def _table(self, position: int) -> Optional[pd.DataFrame]:
        if self.result is None:
            return None
        table = self.result[position]
        return table if isinstance(table, pd.DataFrame) else None

    def format_issue_summary(self) -> None:
        summary = self._table(2)
        if summary is None:
            return
        for column in _FUNCTION_COLUMNS:
            if column in summary.columns:
                names = _names_by_function(summary[column], strict=True)
                if names is not None:
                    summary[column] = names

    def _output_tables(self) -> Dict[str, Optional[pd.DataFrame]]:
        """The three tables as they are written: copies without "mask", functions of the issues by name."""
        segments, issues, summary = self._table(0), self._table(1), self._table(2)
        if segments is not None:
            segments = segments.drop(columns="mask", errors="ignore")
        if issues is not None:
            present = [column for column in _FUNCTION_COLUMNS if column in issues.columns]
            if present:
                issues = issues.copy()
                for column in present:
                    issues[column] = _names_by_function(issues[column], strict=False)
        return dict(zip(_TABLE_KEYS, (segments, issues, summary)))

    def _serialised(self, table_form, rca_form) -> Dict[str, Any]:
        self.format_issue_summary()
        result = None
        if self.result is not None:
            result = {
                key: {} if table is None else table_form(table) for key, table in self._output_tables().items()
            }
        return {
            "run_id": str(self.run_id),
            "test_name": self.test_name,
            "test_params": self.test_params,
            "test_started": _time_text(self.test_started),
            "test_finished": _time_text(self.test_finished),
            "test_ran": self.test_ran,
            "result": result,
            "pipeline": self.pipeline,
            "project": self.project,
            "rca_config": rca_form(self.rca_config),
        }

    def to_dict(self) -> Dict[str, Any]:
        return self._serialised(lambda table: table.to_dict(orient="records"), lambda config: config)

    def to_json(self) -> str:
        return json.dumps(
            self._serialised(
                lambda table: json.loads(table.to_json(orient="records")),
                lambda config: None if config is None else json.loads(config.model_dump_json()),
            )
        )

    def get_results_features(self) -> Set[Any]:
        issues = self._table(1)
        if issues is None or "feature" not in issues.columns:
            return set()
        features = set(issues["feature"].tolist())
        features.discard(None)
        return features

    def get_test_results_summary(
        self, terminal_features_set: Optional[Set[str]] = None, features_grouped: bool = False
    ) -> Dict[str, Any]:
        if self.test is None:
            return {}
        details = self.test.get_test_details()
        summary_table, issues = self._table(2), self._table(1)
        if summary_table is None or summary_table.empty:
            # An empty summary table has no finding to describe either.
            summary: Any = "No compatible results found"
        else:
            first = summary_table.iloc[0]
            summary = {"issue": first["name"], "features": [list(first["features"])], "measure": [first["measure"]]}
            if issues is not None and not issues.empty:
                first_issue = issues.iloc[0]
                summary["value"] = first_issue["value"]
                summary["thresholds"] = first_issue["threshold"]
        details["results_summary"] = summary
        details["terminal_features_set"] = terminal_features_set
        details["features_grouped"] = features_grouped
        return details

    def number_of_issues(self) -> int:
        issues = self._table(1)
        return 0 if issues is None else len(issues)
