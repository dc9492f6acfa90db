from .data_issues_pipeline import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
    TestDataDuplicationIssues,
    TestDataIssuesStep,
    TestDataOrderingIssues,
    TestMissingIDIssues,
)

__all__ = [
    "TestDataOrderingIssues",
    "TestMissingIDIssues",
    "TestDataDuplicationIssues",
    "TestDataIssuesStep",
    "IdentifySoloDatasetIssuesPipeline",
    "IdentifyDataIssuesPipeline",
]
