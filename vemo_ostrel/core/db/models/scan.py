"""Information and results about a scan"""

import enum

from sqlalchemy import JSON, TIMESTAMP, Column, Enum, Float, ForeignKey, Index, Integer, String
from sqlalchemy.orm import relationship

from ._columns import UTCDateTime, new_shortuuid, utcnow
from .base import Base


class ScanStatus(enum.Enum):
    """An indicator of scan state"""

    STARTED = "started"
    COMPLETED = "completed"
    FAILED = "failed"


class Scan(Base):
    __tablename__ = "scan"

    id = Column(String, primary_key=True, default=new_shortuuid)
    scantype_id = Column(Integer, ForeignKey("scantype.id"))
    name = Column(String)
    created = Column(TIMESTAMP, default=utcnow)
    modified = Column(TIMESTAMP, onupdate=utcnow)
    snapshot_id = Column(String, ForeignKey("snapshot.id"))
    start_time = Column(UTCDateTime)
    end_time = Column(UTCDateTime)
    # Kept by member name ("STARTED", ...), a plain string column on every back-end.
    status = Column(Enum(ScanStatus, native_enum=False))
    log = Column(String)
    meta = Column(JSON)

    snapshot = relationship("Snapshot", back_populates="scans")
    type = relationship("ScanType")
    config = relationship("ScanConfig", uselist=False)

    @property
    def duration(self) -> float:
        if self.start_time is None:
            return 0
        if self.end_time is None:
            return 0
        return (self.end_time - self.start_time).total_seconds()


class ScanConfig(Base):
    __tablename__ = "scanconfig"

    id = Column(String, primary_key=True, default=new_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    config = Column(JSON)


class ScanType(Base):
    __tablename__ = "scantype"
    # One row per name: concurrent first scans of a kind cannot create two.
    __table_args__ = (Index("ux_scantype_name", "name", unique=True),)

    id = Column(Integer, primary_key=True)
    name = Column(String)


SCAN_TYPE_MAP = {
    "ACCURACY METRICS RCA": "Accuracy",
    "ACCURACY METRICS": "Accuracy",
    "BIAS METRICS RCA": "Bias",
    "BIAS METRICS": "Bias",
    "BIAS SOURCES": "Bias",
    "CONCEPT DRIFT METRICS RCA": "Drift",
    "CONCEPT DRIFT METRICS": "Drift",
    "DATA ISSUES": "Data",
    "DRIFT METRICS RCA": "Drift",
    "DRIFT METRICS": "Drift",
    "LEAKAGE SOURCES": "Leakage",
}


class Issue(Base):
    """Issues found during a scan"""

    __tablename__ = "issue"

    id = Column(String, primary_key=True, default=new_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    segment_id = Column(String, ForeignKey("segment.id"))
    issue = Column(String)
    feature = Column(String)
    metric = Column(String)
    metric_value = Column(Float)
    measure = Column(String)
    measure_value = Column(Float)
    lower_threshold = Column(Float)
    upper_threshold = Column(Float)
    value = Column(String)
    record = Column(String)

    scan = relationship("Scan", backref="issues")
    segment = relationship("Segment")


class IssueAggregate(Base):
    """Aggregate of same type of issues found during a scan"""

    __tablename__ = "issueaggregate"

    id = Column(String, primary_key=True, default=new_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    issue_name = Column(String)
    feature_count = Column(Float)
    segment_count = Column(Float)
    issues_tested_count = Column(Float)
    issues_found_count = Column(Float)
    metric = Column(String)
    measure = Column(String)
    lower_threshold = Column(Float)
    upper_threshold = Column(Float)
    params = Column(JSON)

    scan = relationship("Scan", backref="issuesaggregate")


class Segment(Base):
    """Segments associated with issues"""

    __tablename__ = "segment"

    id = Column(String, primary_key=True, default=new_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    name = Column(String)
    business_rule = Column(String)
    volume = Column(Float)
    volume_percent_total = Column(Float)
    parent_id = Column(String, ForeignKey("segment.id"), nullable=True)
    metric_tag = Column(String)

    parent = relationship("Segment", remote_side=[id], backref="children")
    scan = relationship("Scan", backref="segments")

    def __repr__(self) -> str:
        return f"<Segment {self.id}: {self.scan_id} {self.business_rule} {self.volume_percent_total}>"


class Metric(Base):
    """Metric Results"""

    __tablename__ = "metric"

    id = Column(String, primary_key=True, default=new_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    name = Column(String)
    value = Column(Float)
    privileged = Column(Float)
    unprivileged = Column(Float)

    scan = relationship("Scan", backref="metrics")
