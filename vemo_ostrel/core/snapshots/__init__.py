from .embeddings_snapshots import EmbeddingsSnapshot, EmbeddingsSnapshotManager
from .recommender_snapshots import RecommenderSnapshot, RecommenderSnapshotManager
from vemo_ostrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
from .snapshots import Snapshot, SnapshotManager
from .timeseries_snapshot import TimeseriesSnapshot, TimeseriesSnapshotManager
from .types import SnapshotScanType

__all__ = [
    "SnapshotStage",
    "SnapshotStatus",
    "SnapshotManager",
    "Snapshot",
    "RecommenderSnapshotManager",
    "RecommenderSnapshot",
    "EmbeddingsSnapshotManager",
    "EmbeddingsSnapshot",
    "TimeseriesSnapshotManager",
    "TimeseriesSnapshot",
    "SnapshotScanType",
]
