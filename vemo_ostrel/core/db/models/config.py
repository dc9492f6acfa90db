"""Key-value settings kept in the library store itself."""

from typing import Optional

from sqlalchemy import JSON, Column, String
from sqlalchemy.exc import NoResultFound
from sqlalchemy.orm import Session

from .base import Base


class Config(Base):
    """Persistent user configuration lives in this database"""

    __tablename__ = "config"

    key = Column(String, primary_key=True)
    value = Column(JSON, nullable=True)

    CURRENT_PROJECT = "current-project"
    UUID = "uuid"
    TELEMETRY_ENABLED = "telemetry-enabled"

    @classmethod
    def get(cls, session: Session, key: str) -> Optional[str]:
        """Get configuration value

        :param session: db session
        :param key: Configuration item to fetch
        """
        record = session.get(cls, key)
        if record is None:
            return None
        return record.value

    @classmethod
    def set(cls, session: Session, key: str, value: Optional[str]) -> None:
        """Set a configuration value and commit"""
        record = session.get(cls, key)
        if record is not None:
            record.value = value
        else:
            session.add(cls(key=key, value=value))
        session.commit()

    @classmethod
    def get_current_project_id(cls, session: Session) -> Optional[int]:
        """Get the current project id"""
        try:
            return session.query(cls).filter(cls.key == cls.CURRENT_PROJECT).one().value
        except NoResultFound:
            return None

    def __str__(self) -> str:
        return f"<VEMO:Config {self.key}={self.value}>"
