"""Key-value settings kept in the engine store."""

from sqlalchemy import JSON, Column, String

from vemo_ostrel.core.db.models.config import Config as _LibraryConfig

from .base import Base


class Config(Base):
    """Persistent user configuration lives in this database"""

    __tablename__ = "config"

    key = Column(String, primary_key=True)
    value = Column(JSON, nullable=True)

    CURRENT_PROJECT = _LibraryConfig.CURRENT_PROJECT
    UUID = _LibraryConfig.UUID
    TELEMETRY_ENABLED = _LibraryConfig.TELEMETRY_ENABLED

    # The same operations as the library store's table, bound to this class.
    get = classmethod(_LibraryConfig.get.__func__)
    set = classmethod(_LibraryConfig.set.__func__)
    get_current_project_id = classmethod(_LibraryConfig.get_current_project_id.__func__)
    __str__ = _LibraryConfig.__str__
