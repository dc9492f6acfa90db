"""Histogram summaries and feature profiles, stored once per dataset checksum."""

from sqlalchemy import JSON, TIMESTAMP, Column, Float, Index, Integer, String, Text, func, literal_column

from ._columns import unique_text_key, utcnow
from .base import Base


class ChartSubmission(Base):
    """Record whether chart summary data has been submitted for a given dataset"""

    __tablename__ = "chartsubmission"

    id = Column(Integer, primary_key=True)
    # Unique (index below): two writers of the same content cannot both store a summary.
    hash = Column(Text, nullable=True)
    created = Column(TIMESTAMP, default=utcnow)
    summary = Column(JSON, nullable=True)


class DataFeatureProfile(Base):
    """Record data profile for a feature in a dataset"""

    __tablename__ = "datafeatureprofile"

    id = Column(Integer, primary_key=True)
    # Joined to data.hash by the Data.feature_profiles relationship; no database key.
    hash = Column(Text, nullable=True)
    created = Column(TIMESTAMP, default=utcnow)
    feature = Column(String, nullable=True)
    condition = Column(String, nullable=True)
    type = Column(Integer, nullable=True)
    distinct_values = Column(Integer, nullable=True)
    maximum_value = Column(Float, nullable=True)
    minimum_value = Column(Float, nullable=True)
    num_missing_values = Column(Integer, default=0)
    percentage_missing_values = Column(Float, default=0.0)


Index("ux_chartsubmission_hash", ChartSubmission.hash, unique=True)

# One profile per (hash, feature, condition); the whole-data condition is NULL.
unique_text_key(
    "ux_datafeatureprofile_key",
    DataFeatureProfile.hash,
    DataFeatureProfile.feature,
    func.coalesce(DataFeatureProfile.condition, literal_column("''")),
)
