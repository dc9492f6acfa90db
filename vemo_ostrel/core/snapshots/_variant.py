"""What the embeddings, recommender and time-series snapshots share."""

from typing import Any, Sequence, Tuple

import pandas as pd

SegmentsType = pd.DataFrame
IssuesType = pd.DataFrame
AggregateIssuesType = pd.DataFrame
ScanResult = Tuple[SegmentsType, IssuesType, AggregateIssuesType]


def output_to_dataframe(output: Sequence[Any]) -> ScanResult:
    return (pd.DataFrame(output[0]), pd.DataFrame(output[1]), pd.DataFrame(output[2]))


class VariantSnapshotMixin:
    """Identity of a variant snapshot: its id, within its own class only."""

    def __post_init__(self):
        # Variant snapshots are not stored; nothing is announced.
        _ = self.id

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return False
        if self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        return hash(self.id)
