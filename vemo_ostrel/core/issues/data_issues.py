from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class DataIssue:
    name: str
    feature: str
    value: str | float
    segment: str


class DataIssueBuilder:
    def __init__(self):
        self.reset()

    def reset(self) -> DataIssueBuilder:
        self.issue_name = None
        self.feature_name = None
        self.segment = None
        self.value = None
        return self

    def add_issue_name(self, issue_name: str) -> DataIssueBuilder:
        self.issue_name = issue_name
        return self

    def add_feature_name(self, issue_name: str) -> DataIssueBuilder:
        self.feature_name = issue_name
        return self

    def add_segment(self, asegment_name: str) -> DataIssueBuilder:
        self.segment = asegment_name
        return self

    def add_value(self, value: str | float) -> DataIssueBuilder:
        self.value = value
        return self

    def build(self) -> DataIssue:
        return DataIssue(name=self.issue_name, feature=self.feature_name, segment=self.segment, value=self.value)
