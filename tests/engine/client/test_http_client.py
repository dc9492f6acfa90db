"""The dashboard client against a real HTTP stand-in on 127.0.0.1 and an unreachable address."""

import pytest
import requests

from vemo_ostrel.engine.client import http_client


@pytest.mark.parametrize(
    "status, body, expected",
    [
        (200, {"accessToken": "k"}, "k"),
        (201, {"accessToken": "k"}, None),  # only 200 is a login
        (200, b"<html>down for maintenance</html>", None),
        (200, {"accessToken": None}, None),
        (401, {"error": "bad password"}, None),
    ],
)
def test_login_answers(dashboard, status, body, expected):
    dashboard.answer("/api/login", (status, body))
    assert http_client.login_to_dashboard() == expected
    path, headers, sent = dashboard.requests[0]
    assert path == "/api/login" and sent == {"email": "service@example.org", "password": "fourteen-chars"}
    assert "Authorization" not in headers


@pytest.mark.parametrize("body, error", [({"token": "k"}, KeyError), ([1], TypeError)])
def test_login_answer_without_a_token_fails(dashboard, body, error):
    dashboard.answer("/api/login", (200, body))
    with pytest.raises(error):
        http_client.login_to_dashboard()


def test_login_without_a_configured_account_sends_nothing(dashboard, monkeypatch):
    monkeypatch.delenv("DASHBOARD_LOGIN_PASSWORD")
    assert http_client.login_to_dashboard() is None and dashboard.requests == []


@pytest.mark.parametrize("status, delivered", [(200, True), (201, True), (401, False), (500, False)])
def test_event_upload_statuses(dashboard, status, delivered):
    dashboard.answer("/api/activities", (status, {}))
    call = lambda: http_client.send_user_telemetry_to_dashboard(metrics=[], session_key="k")  # noqa: E731
    if delivered:
        assert call().status_code == status
    else:
        with pytest.raises(requests.HTTPError):
            call()
    path, headers, sent = dashboard.requests[0]
    assert (path, headers["Authorization"], sent) == ("/api/activities", "Bearer k", [])


def test_error_report_returns_any_answer(dashboard):
    dashboard.answer("/api/daemon_errors", (500, {}))
    assert http_client.send_error_to_dashboard(error_data={"a": 1}, session_key="k").status_code == 500
    assert dashboard.requests[0][2] == {"a": 1}


@pytest.mark.parametrize(
    "call",
    [
        lambda: http_client.login_to_dashboard(),
        lambda: http_client.send_user_telemetry_to_dashboard(metrics={}, session_key="k"),
        lambda: http_client.send_error_to_dashboard(error_data={}, session_key="k"),
    ],
)
def test_unreachable_or_unconfigured_dashboard_fails_with_a_connection_error(unreachable_dashboard, monkeypatch, call):
    with pytest.raises(requests.ConnectionError):
        call()
    monkeypatch.delenv("DASHBOARD_BASE_URL")
    with pytest.raises(http_client.DashboardNotConfiguredError):
        call()
