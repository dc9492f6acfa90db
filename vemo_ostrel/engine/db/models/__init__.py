"""The five tables of the engine store; importing the package registers them all with `Base`."""

from .base import Base
from .config import Config
from .migration import Migration
from .model_test import ModelTestLogs
from .schemaversion import SchemaVersion
from .telemetry_event import TelemetryEvent

__all__ = ["Base", "Config", "Migration", "ModelTestLogs", "SchemaVersion", "TelemetryEvent"]
