"""Journal of the SQL migration files applied to the engine store."""

from sqlalchemy import TIMESTAMP, Column, String

from vemo_ostrel.core.db.models._columns import utcnow

from .base import Base


class Migration(Base):
    """Define which migrations have been applied to this database"""

    __tablename__ = "migration"

    name = Column(String, primary_key=True)
    date = Column(TIMESTAMP, nullable=True, default=utcnow)
