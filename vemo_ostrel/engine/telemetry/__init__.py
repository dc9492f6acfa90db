"""Usage telemetry: the event contract and record, the telemetry service and the anonymous host id."""

from vemo_ostrel.engine.telemetry.base_telemetry import BaseTelemetry
from vemo_ostrel.engine.telemetry.metrics import Event, Metric
from vemo_ostrel.engine.telemetry.telemetry import Telemetry
from vemo_ostrel.engine.telemetry.utils import get_anonymous_user_id

__all__ = ["BaseTelemetry", "Event", "Metric", "Telemetry", "get_anonymous_user_id"]
