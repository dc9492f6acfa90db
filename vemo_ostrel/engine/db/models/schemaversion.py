"""Define the database schema version"""

from sqlalchemy import Column, Integer

from vemo_ostrel.core.db.models.schemaversion import SchemaVersion as _LibrarySchemaVersion

from .base import Base


class SchemaVersion(Base):
    __tablename__ = "schema_version"

    version = Column(Integer, primary_key=True)

    __str__ = __repr__ = _LibrarySchemaVersion.__repr__
