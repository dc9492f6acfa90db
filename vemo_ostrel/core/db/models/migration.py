"""Journal of the SQL migration files applied to a database."""

from sqlalchemy import TIMESTAMP, Column, String

from ._columns import utcnow
from .base import Base


class Migration(Base):
    """Define which migrations have been applied to this database"""

    __tablename__ = "migration"

    name = Column(String, primary_key=True)
    date = Column(TIMESTAMP, nullable=True, default=utcnow)
