"""Blocking JSON POSTs to the dashboard web service: service login, usage events, error reports.

The service's address and its account are settings of a deployment (environment variables, the
per-user .env file included); nothing here has a built-in account. Read at every call, so that
settings loaded after import apply.
"""

import os
from typing import Any, Optional

import requests
from requests import HTTPError

__all__ = [
    "DASHBOARD_BASE_URL", "HTTP_OK", "SUCCESSFUL_RESPONSE_CODES", "TIMEOUT", "HTTPError",
    "DashboardNotConfiguredError", "login_to_dashboard", "send_error_to_dashboard", "send_user_telemetry_to_dashboard",
]  # fmt: skip

HTTP_OK = 200
SUCCESSFUL_RESPONSE_CODES = {200, 201}
TIMEOUT = 5

# Names of the settings.
BASE_URL_SETTING = "DASHBOARD_BASE_URL"
LOGIN_EMAIL_SETTING = "DASHBOARD_LOGIN_EMAIL"
LOGIN_PASSWORD_SETTING = "DASHBOARD_LOGIN_PASSWORD"

DASHBOARD_BASE_URL = os.environ.get(BASE_URL_SETTING, "")


class DashboardNotConfiguredError(requests.ConnectionError):
    """No dashboard address is set: nothing can be delivered, as when it is unreachable."""


def _base_url() -> str:
    url = os.environ.get(BASE_URL_SETTING) or DASHBOARD_BASE_URL
    if not url:
        raise DashboardNotConfiguredError(f"{BASE_URL_SETTING} is not set")
    return url


def _post(url: str, body: Any, session_key: Optional[str], timeout: float) -> requests.Response:
    headers = {} if session_key is None else {"Authorization": f"Bearer {session_key}"}
    return requests.post(url, json=body, headers=headers, timeout=timeout)


def login_to_dashboard(dashboard_url: Optional[str] = None, *, timeout: float = TIMEOUT) -> Optional[str]:
    """The service account's access token, or None when the login is refused or unreadable."""
    body = {"email": os.environ.get(LOGIN_EMAIL_SETTING), "password": os.environ.get(LOGIN_PASSWORD_SETTING)}
    url = (dashboard_url or _base_url()) + "/api/login"
    if not body["email"] or not body["password"]:
        return None  # no account configured: as a refused login
    answer = _post(url, body, None, timeout)
    if answer.status_code != HTTP_OK:
        return None
    try:
        decoded = answer.json()
    except ValueError:
        return None
    return decoded["accessToken"]


def send_user_telemetry_to_dashboard(metrics: Any, session_key: str, *, timeout: float = TIMEOUT) -> requests.Response:
    """Send one event or a list of them; fails with HTTPError unless the answer is 200 or 201."""
    answer = _post(_base_url() + "/api/activities", metrics, session_key, timeout)
    if answer.status_code in SUCCESSFUL_RESPONSE_CODES:
        return answer
    raise HTTPError(answer)


def send_error_to_dashboard(error_data: Any, session_key: str, *, timeout: float = TIMEOUT) -> requests.Response:
    """Send one error report; the answer's status is not examined."""
    return _post(_base_url() + "/api/daemon_errors", error_data, session_key, timeout)
