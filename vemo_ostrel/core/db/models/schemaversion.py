"""Define the database schema version"""

from sqlalchemy import Column, Integer

from .base import Base


class SchemaVersion(Base):
    __tablename__ = "schema_version"

    version = Column(Integer, primary_key=True)

    def __repr__(self) -> str:
        return f"<VEMO:Schema version {self.version}>"
