"""Define database records within the library."""

from .base import Base
from .charting import ChartSubmission, DataFeatureProfile
from .config import Config
from .contributor import Contributor
from .data import Data, DataConfig
from .model import Model
from .migration import Migration
from .project import Project
from .scan import Scan, ScanType, Metric, ScanStatus, Issue, IssueAggregate, Segment, ScanConfig
from .schemaversion import SchemaVersion
from .snapshot import Snapshot
from .user import User
from .session import get_session, get_engine, get_session_factory

__all__ = [
    "Base",
    "ChartSubmission",
    "DataFeatureProfile",
    "Config",
    "Contributor",
    "Data",
    "DataConfig",
    "Issue",
    "IssueAggregate",
    "Metric",
    "Migration",
    "Model",
    "Project",
    "Scan",
    "ScanStatus",
    "ScanConfig",
    "ScanType",
    "SchemaVersion",
    "Segment",
    "Snapshot",
    "User",
    "get_engine",
    "get_session",
    "get_session_factory",
]
