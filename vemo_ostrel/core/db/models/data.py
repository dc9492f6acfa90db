"""Stored datasets and the configuration they were stored with."""

from sqlalchemy import JSON, Column, ForeignKey, String, func, literal_column
from sqlalchemy.orm import Mapped, relationship

from ._columns import new_shortuuid, unique_text_key
from .base import Base


class Data(Base):
    __tablename__ = "data"

    id = Column(String, primary_key=True, default=new_shortuuid)
    name = Column(String)
    hash = Column(String)

    # Profiles exist once per checksum and may be stored before (or without) any data
    # row, so the join has no database foreign key.
    feature_profiles = relationship(
        "DataFeatureProfile",
        primaryjoin="Data.hash == foreign(DataFeatureProfile.hash)",
        backref="data",
    )
    config: Mapped["DataConfig"] = relationship("DataConfig", uselist=False, back_populates="data")


# One row per (name, hash); an absent name counts as one name.
unique_text_key("ux_data_key", func.coalesce(Data.name, literal_column("''")), Data.hash)


class DataConfig(Base):
    __tablename__ = "dataconfig"

    id = Column(String, primary_key=True, default=new_shortuuid)
    data_id = Column(String, ForeignKey("data.id"), nullable=True)
    data = relationship("Data", back_populates="config")
    config_details = Column(JSON)
