"""Usage events that could not reach the dashboard, kept for the next start."""

from sqlalchemy import TIMESTAMP, Column, LargeBinary, String

from ._columns import EncryptedText, ascii85, iso_text
from .base import Base


class TelemetryEvent(Base):
    __tablename__ = "telemetry_event"

    user_id = Column(LargeBinary, primary_key=True)
    session_id = Column(LargeBinary, primary_key=True)
    timestamp = Column(TIMESTAMP, primary_key=True)
    event_type = Column(String, nullable=True)
    label = Column(String, nullable=True)
    vemo_token = Column(EncryptedText, nullable=True)

    def to_json(self) -> dict:
        return {
            "userIndentifier": ascii85(self.user_id),
            "sessionID": ascii85(self.session_id),
            "eventType": self.event_type,
            "label": self.label,
            "timestamp": iso_text(self.timestamp),
            "accessToken": self.vemo_token,
        }
