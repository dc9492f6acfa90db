"""Model record representing a users model"""

from sqlalchemy import TIMESTAMP, Column, Index, String

from ._columns import new_shortuuid, utcnow
from .base import Base


class Model(Base):
    __tablename__ = "model"
    # One row per (architecture, label): snapshots of the same model share it.
    __table_args__ = (Index("ux_model_key", "architecture", "label", unique=True),)

    id = Column(String, primary_key=True, default=new_shortuuid)
    architecture = Column(String)
    label = Column(String)
    created = Column(TIMESTAMP, default=utcnow)
