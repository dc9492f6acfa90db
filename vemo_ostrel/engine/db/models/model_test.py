"""One row per stored test run."""

from sqlalchemy import JSON, TIMESTAMP, Column, LargeBinary, String

from ._columns import ascii85, iso_text
from .base import Base


class ModelTestLogs(Base):
    __tablename__ = "test_logs"

    run_id = Column(LargeBinary, primary_key=True)
    test_name = Column(String, nullable=True)
    test_params = Column(JSON, nullable=True)
    test_started = Column(TIMESTAMP, nullable=True)
    test_finished = Column(TIMESTAMP, nullable=True)
    result = Column(JSON, nullable=True)
    project = Column(String, nullable=True)
    pipeline = Column(String, nullable=True)

    def to_json(self) -> dict:
        return {
            "run_id": ascii85(self.run_id),
            "test_name": self.test_name,
            "test_params": self.test_params,
            "test_started": iso_text(self.test_started),
            "test_finished": iso_text(self.test_finished),
            "result": self.result,
            "project": self.project,
            "pipeline": self.pipeline,
        }
