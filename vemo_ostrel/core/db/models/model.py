"""Model record representing a users model"""

from sqlalchemy import TIMESTAMP, Column, String

from ._columns import new_shortuuid, unique_text_key, utcnow
from .base import Base


class Model(Base):
    __tablename__ = "model"

    id = Column(String, primary_key=True, default=new_shortuuid)
    architecture = Column(String)
    label = Column(String)
    created = Column(TIMESTAMP, default=utcnow)


# One row per (architecture, label): snapshots of the same model share it.
unique_text_key("ux_model_key", Model.architecture, Model.label)
