"""The telemetry service against the dashboard stand-in and a fresh engine store."""

import threading
import uuid

import pytest

from vemo_ostrel.engine.db.models import TelemetryEvent
from vemo_ostrel.engine.telemetry import Telemetry
from vemo_ostrel.engine.telemetry.metrics import Event

USER, SESSION = uuid.UUID(int=1), uuid.UUID(int=2)


@pytest.fixture
def telemetry(engine_sqlite_store):
    """A telemetry object that delivers on the calling thread, as the worker does."""
    return Telemetry(vemo_token="user-token", session_id=SESSION, user_id=USER, background=False)


def stored(store):
    return store.get_session().query(TelemetryEvent).all()


def test_first_event_logs_in_once_then_uploads(dashboard, telemetry, engine_sqlite_store):
    telemetry.event("scan", "")
    telemetry.event("test", "alias")
    assert dashboard.paths() == ["/api/login", "/api/activities", "/api/activities"]
    _, headers, body = dashboard.requests[2]
    assert headers["Authorization"] == "Bearer service-key" and body["eventType"] == "test"
    assert "accessToken" not in body and "user-token" not in str(dashboard.requests)
    assert stored(engine_sqlite_store) == []


@pytest.mark.parametrize(
    "answers, paths_after_two, key_held",
    [
        # refused login: stored, no upload, the next event logs in again
        ({"/api/login": [(401, {}), (401, {})]}, ["/api/login", "/api/login"], None),
        # upload refused with 401: stored, and the key stays in use
        ({"/api/activities": [(401, {}), (500, {})]}, ["/api/login", "/api/activities", "/api/activities"], "service-key"),
        # accepted, but the answer is not JSON: stored, sent again at the next start
        ({"/api/activities": [(200, b"ok"), (200, b"ok")]}, ["/api/login", "/api/activities", "/api/activities"], "service-key"),
    ],
)
def test_undelivered_events_are_stored(dashboard, telemetry, engine_sqlite_store, answers, paths_after_two, key_held):
    for path, queued in answers.items():
        dashboard.answer(path, *queued)
    telemetry.event("scan", "a")
    telemetry.event("scan", "b")
    assert dashboard.paths() == paths_after_two and telemetry._session_key == key_held
    rows = stored(engine_sqlite_store)
    assert sorted(row.label for row in rows) == ["a", "b"] and all(row.vemo_token is None for row in rows)
    assert {row.user_id for row in rows} == {USER.bytes}


def test_unreachable_dashboard_stores_and_holds_no_key(unreachable_dashboard, telemetry, engine_sqlite_store):
    telemetry.event("scan", "")
    assert len(stored(engine_sqlite_store)) == 1 and telemetry._session_key is None


def test_refused_row_is_kept_in_memory(unreachable_dashboard, telemetry, engine_sqlite_store, monkeypatch):
    from datetime import datetime, timezone

    fixed = datetime(2026, 1, 1, tzinfo=timezone.utc)
    monkeypatch.setattr("vemo_ostrel.engine.telemetry.telemetry.datetime", type("D", (), {"now": staticmethod(lambda tz: fixed)}))
    telemetry.event("scan", "")
    telemetry.event("scan", "")  # same user, session and microsecond
    assert len(stored(engine_sqlite_store)) == 1 and len(telemetry.metrics) == 1
    telemetry.save_all()  # still refused: the list stays
    assert len(telemetry.metrics) == 1
    telemetry.delete_all()
    telemetry.save_all()
    assert telemetry.metrics == [] and len(telemetry.select_all()) == 1


def test_store_operations(telemetry, engine_sqlite_store):
    assert telemetry.select_all() == []
    telemetry.save_all()  # empty list: nothing to do
    from datetime import datetime, timezone

    telemetry.metrics.append(Event("scan", "", USER, SESSION, datetime(2026, 1, 1, tzinfo=timezone.utc), "t"))
    telemetry.save_all()
    assert telemetry.metrics == [] and len(telemetry.select_all()) == 1
    telemetry.delete_all()
    assert telemetry.select_all() == []
    assert (telemetry.user_id, telemetry.session_id) == (USER, SESSION)


def test_worker_keeps_a_hanging_dashboard_off_the_callers_thread(dashboard, engine_sqlite_store):
    telemetry = Telemetry(vemo_token="", session_id=SESSION, user_id=USER)
    dashboard.release.clear()  # the dashboard answers nothing until released
    for label in ("a", "b", "c"):
        telemetry.event("scan", label)  # returns although no answer came
    assert threading.current_thread() is threading.main_thread()
    dashboard.release.set()
    assert telemetry.wait(10)
    assert dashboard.paths() == ["/api/login", "/api/activities", "/api/activities", "/api/activities"]


def test_close_stores_what_the_worker_has_not_sent(dashboard, engine_sqlite_store):
    telemetry = Telemetry(vemo_token="", session_id=SESSION, user_id=USER)
    dashboard.answer("/api/activities", (500, {}))  # the upload in flight fails once it is answered
    dashboard.release.clear()
    for label in ("a", "b", "c"):
        telemetry.event("scan", label)
    # the first event is in flight, the two behind it queued: all three are stored at close
    started = threading.Event()
    threading.Thread(target=lambda: (telemetry.close(timeout=0.2), started.set()), daemon=True).start()
    assert started.wait(5)  # a hanging dashboard never holds the shutdown up
    assert sorted(row.label for row in stored(engine_sqlite_store)) == ["a", "b", "c"]
    dashboard.release.set()
    assert telemetry.wait(10)
    # the failed upload does not store the event a second time
    assert sorted(row.label for row in stored(engine_sqlite_store)) == ["a", "b", "c"]
