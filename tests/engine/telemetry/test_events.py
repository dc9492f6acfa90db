import json
import uuid
from datetime import datetime, timedelta, timezone

import pytest

from vemo_ostrel.engine.telemetry import BaseTelemetry, Event, Metric, Telemetry, get_anonymous_user_id
from vemo_ostrel.engine.telemetry import utils as id_utils

USER = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
SESSION = uuid.UUID(int=7)


def _event(when, label="", token="user-token"):
    return Event("scan", label, USER, SESSION, when, token)


def test_package_exports():
    import vemo_ostrel.engine.telemetry as package

    assert package.__all__ == ["BaseTelemetry", "Event", "Metric", "Telemetry", "get_anonymous_user_id"]
    assert issubclass(Event, Metric) and issubclass(Telemetry, BaseTelemetry)
    with pytest.raises(TypeError):
        BaseTelemetry()
    with pytest.raises(TypeError):
        type("NoEvent", (BaseTelemetry,), {})()


@pytest.mark.parametrize(
    "when, text",
    [
        (datetime(2026, 5, 1, 12, 0, 0, tzinfo=timezone.utc), "2026-05-01T12:00:00+00:00"),
        (datetime(2026, 5, 1, 12, 0, 0, 1, tzinfo=timezone.utc), "2026-05-01T12:00:00.000001+00:00"),
        (datetime(2026, 5, 1, 12, 0, 0), "2026-05-01T12:00:00"),
        (datetime(2026, 5, 1, 12, 0, 0, tzinfo=timezone(timedelta(hours=-5, minutes=-30))), "2026-05-01T12:00:00-05:30"),
    ],
)
def test_dashboard_form(when, text):
    body = _event(when, label="ü").to_json_dict()
    assert body == {
        "userIndentifier": str(USER), "timestamp": text, "sessionID": str(SESSION), "eventType": "scan", "label": "ü",
    }  # fmt: skip
    assert "user-token" not in json.dumps(body)
    assert _event(when, label="ü").to_json() == json.dumps(body) and "\\u00fc" in _event(when, label="ü").to_json()


def test_row_and_mapping_forms_keep_the_token_out_of_the_store():
    when = datetime(2026, 5, 1, tzinfo=timezone.utc)
    row = _event(when).to_model()
    assert (row.user_id, row.session_id, row.timestamp, row.vemo_token) == (USER.bytes, SESSION.bytes, when, None)
    assert _event(when).to_dict() == {
        "event_type": "scan", "label": "", "user_id": USER, "session_id": SESSION, "timestamp": when,
        "vemo_token": "user-token",
    }  # fmt: skip


@pytest.fixture
def no_hardware_address(monkeypatch):
    monkeypatch.setattr(id_utils.uuid, "getnode", lambda: 0x01_0203040506)
    return id_utils.user_config_dir() / id_utils.FALLBACK_ID_FILE


def test_hardware_address_identifier_is_stable(monkeypatch):
    monkeypatch.setattr(id_utils.uuid, "getnode", lambda: 0x02_0203040506)
    first = get_anonymous_user_id()
    assert get_anonymous_user_id() == first and first.bytes not in (bytes(16),)
    monkeypatch.setenv(id_utils.ANONYMOUS_ID_KEY_SETTING, "another-21-byte-key!!")
    assert get_anonymous_user_id() != first


def test_fallback_identifier_comes_from_a_kept_installation_id(no_hardware_address):
    no_hardware_address.unlink(missing_ok=True)
    first = get_anonymous_user_id()
    installation = uuid.UUID(no_hardware_address.read_text())
    assert first != installation and get_anonymous_user_id() == first
    for text in (f"  {installation}\n", installation.hex, str(installation).upper()):
        no_hardware_address.write_text(text)
        assert get_anonymous_user_id() == first
    no_hardware_address.write_text("not an id")
    with pytest.raises(ValueError):
        get_anonymous_user_id()
    assert no_hardware_address.read_text() == "not an id"
    no_hardware_address.unlink()


def test_a_paused_worker_starts_nothing_until_resumed_and_close_resumes_it():
    import threading

    telemetry = Telemetry(vemo_token="", session_id=uuid.uuid4(), user_id=uuid.uuid4())
    ran = threading.Event()
    telemetry.pause()
    telemetry.run_in_background(ran.set)
    assert not telemetry.wait(0.3) and not ran.is_set()
    telemetry.resume()
    assert telemetry.wait(5) and ran.is_set()
    later = threading.Event()
    telemetry.pause()
    telemetry.run_in_background(later.set)
    telemetry.close()  # the service's end lets queued work run
    assert later.is_set()
