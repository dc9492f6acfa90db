from sqlalchemy import JSON, TIMESTAMP, Column, Enum, ForeignKey, String
from sqlalchemy.orm import relationship

from vemo_ostrel.core.snapshot_stage import SnapshotStage, SnapshotStatus

from ._columns import new_shortuuid, utcnow
from .base import Base


class Snapshot(Base):
    __tablename__ = "snapshot"

    id = Column(String, primary_key=True, default=new_shortuuid)
    pipeline_id = Column(String)
    run_id = Column(String)
    created = Column(TIMESTAMP, default=utcnow)
    name = Column(String)
    project_id = Column(String, ForeignKey("project.id"))
    model_id = Column(String, ForeignKey("model.id"))
    data_id = Column(String, ForeignKey("data.id"))
    comparison_data_id = Column(String, ForeignKey("data.id"))
    # Enumerations are kept by member name (a plain string column on every back-end).
    stage = Column(Enum(SnapshotStage, native_enum=False))
    status = Column(Enum(SnapshotStatus, native_enum=False))
    significant_features = Column(String)
    meta = Column(JSON)

    project = relationship("Project", foreign_keys=[project_id], back_populates="snapshots")
    scans = relationship("Scan", back_populates="snapshot", order_by="Scan.created")
    model = relationship("Model", foreign_keys=[model_id])
    data = relationship("Data", foreign_keys=[data_id])
    comparison_data = relationship("Data", foreign_keys=[comparison_data_id])

    def __json__(self):
        """Fields which are serialised to JSON"""
        return (
            "id",
            "pipeline_id",
            "run_id",
            "created",
            "name",
            "project_id",
            "model_id",
            "data_id",
            "comparison_data_id",
            "stage",
            "status",
            "significant_features",
            "meta",
        )
