"""Telemetry records: one usage event and its stored-row and dashboard forms."""

from __future__ import annotations

import json
import uuid
from dataclasses import dataclass
from datetime import datetime
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vemo_ostrel.engine.db.models import TelemetryEvent


class Metric:
    """Common base of telemetry records."""


@dataclass
class Event(Metric):
    event_type: str
    label: str
    user_id: uuid.UUID
    session_id: uuid.UUID
    timestamp: datetime
    vemo_token: str

    def to_model(self) -> TelemetryEvent:
        from vemo_ostrel.engine.db.models import TelemetryEvent  # the store's models bring in pandas

        # The user's token stays out of the store: it is not needed to deliver an event later.
        return TelemetryEvent(
            event_type=self.event_type, label=self.label, user_id=self.user_id.bytes,
            session_id=self.session_id.bytes, timestamp=self.timestamp, vemo_token=None,
        )  # fmt: skip

    def to_dict(self) -> dict:
        return {
            "event_type": self.event_type, "label": self.label, "user_id": self.user_id,
            "session_id": self.session_id, "timestamp": self.timestamp, "vemo_token": self.vemo_token,
        }  # fmt: skip

    def to_json_dict(self) -> dict:
        # No "accessToken": the user's token never travels in a telemetry body.
        return {
            "userIndentifier": str(self.user_id),
            "timestamp": self.timestamp.isoformat(),
            "sessionID": str(self.session_id),
            "eventType": self.event_type,
            "label": self.label,
        }

    def to_json(self) -> str:
        return json.dumps(self.to_json_dict())
